#pragma once

#include <glib-object.h>

#include <utility>

namespace platform {

// One reference to a GObject, released when the owner goes. It is made by saying what the caller
// got: `adopt` takes over a reference that was handed over (transfer full), `retain` takes one of
// its own on an object it was only lent (transfer none), `sink` takes the floating reference of a
// new GInitiallyUnowned (a widget nobody holds yet). Move-only; `release()` hands the reference on.
// Like the objects it holds, a GRef belongs to the main thread.
template<typename T> class GRef {
public:
    GRef() = default;

    [[nodiscard]] static GRef adopt(T* object) { return GRef(object); }
    [[nodiscard]] static GRef retain(T* object)
    {
        return GRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
    }
    [[nodiscard]] static GRef sink(T* object)
    {
        return GRef(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
    }

    ~GRef() { reset(); }

    GRef(GRef&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    GRef& operator=(GRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    GRef(GRef const&) = delete;
    GRef& operator=(GRef const&) = delete;

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    // Gives up the reference without releasing it: the caller owns it now.
    [[nodiscard]] T* release() { return std::exchange(m_object, nullptr); }

    void reset()
    {
        if (auto* object = std::exchange(m_object, nullptr))
            g_object_unref(object);
    }

private:
    explicit GRef(T* object)
        : m_object(object)
    {
    }

    T* m_object = nullptr;
};

}
