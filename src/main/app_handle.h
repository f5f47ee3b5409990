#pragma once

#include "config/app_context.h"
#include "main/state_registry.h"
#include "platform/platform.h"

namespace app {

// The application handle handed to handlers, commands and worker threads: the platform, the
// read-only configuration and the managed states. A cheap copy; everything it points to lives
// as long as the process.
class AppHandle {
public:
    AppHandle(platform::Platform& platform, config::AppContext const& context, StateRegistry& states)
        : m_platform(&platform)
        , m_context(&context)
        , m_states(&states)
    {
    }

    platform::Platform& platform() const { return *m_platform; }
    config::AppContext const& context() const { return *m_context; }
    StateRegistry& states() const { return *m_states; }

    template<typename T> T& state() const { return m_states->get<T>(); }

private:
    platform::Platform* m_platform;
    config::AppContext const* m_context;
    StateRegistry* m_states;
};

}
