/*
 * Adapts the platform's blocking pool to BlockingRunner, queuing each task under its calling
 * window's label.
 */
#include "commands/platform_bridge.h"

#include "platform/platform.h"

namespace commands {

BlockingRunner platform_blocking_runner(platform::Platform& platform)
{
    // The platform is captured by reference, so it must outlive the runner.
    return [&platform](std::string const& label, std::function<void()> task) {
        platform.blocking_pool().run_for_window(label, std::move(task));
    };
}

}
