#include "platform/gtk/gobject_ref.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace {

using platform::GRef;

unsigned gobject_refs(GObject* object)
{
    return object->ref_count;
}

TEST(GRef, TakesTheReferenceItWasToldAboutAndReleasesItOnce)
{
    struct Case {
        std::string_view name;
        GType type;
        std::function<GRef<GObject>(GObject*)> make;
        // References once the GRef holds the object, and whether the caller still has one after.
        unsigned held_refs;
        bool caller_keeps_one;
    };
    Case const cases[] = {
        { "adopt takes over the one it was handed", G_TYPE_OBJECT, [](GObject* o) { return GRef<GObject>::adopt(o); },
            1, false },
        { "retain takes one of its own", G_TYPE_OBJECT, [](GObject* o) { return GRef<GObject>::retain(o); }, 2, true },
        { "sink takes the floating one", G_TYPE_INITIALLY_UNOWNED, [](GObject* o) { return GRef<GObject>::sink(o); }, 1,
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto* object = static_cast<GObject*>(g_object_new(c.type, nullptr));
        gpointer alive = object;
        g_object_add_weak_pointer(object, &alive);
        {
            auto ref = c.make(object);
            EXPECT_EQ(ref.get(), object);
            EXPECT_EQ(gobject_refs(object), c.held_refs);
            EXPECT_FALSE(g_object_is_floating(object));
        }
        if (c.caller_keeps_one) {
            ASSERT_NE(alive, nullptr);
            EXPECT_EQ(gobject_refs(object), 1u);
            g_object_unref(object);
        }
        EXPECT_EQ(alive, nullptr) << "the last reference was released";
    }
}

TEST(GRef, MovingAndReleasingHandTheOneReferenceOn)
{
    auto* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
    gpointer alive = object;
    g_object_add_weak_pointer(object, &alive);

    auto first = GRef<GObject>::adopt(object);
    auto second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), object);
    EXPECT_EQ(gobject_refs(object), 1u);

    GRef<GObject> third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(gobject_refs(object), 1u);

    auto* handed = third.release();
    EXPECT_FALSE(third);
    third.reset();
    ASSERT_NE(alive, nullptr) << "release() gave the reference up without dropping it";
    EXPECT_EQ(handed, object);

    // Taking over a new object drops the one held before.
    auto holder = GRef<GObject>::adopt(handed);
    holder = GRef<GObject>::adopt(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
    EXPECT_EQ(alive, nullptr);
}

}
