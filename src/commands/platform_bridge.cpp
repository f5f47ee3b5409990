#include "commands/platform_bridge.h"

#include "platform/platform.h"

#include <memory>

namespace commands {

bool dispatch_platform_call(Dispatcher& dispatcher, platform::CommandCall& call)
{
    if (!dispatcher.find(call.name))
        return false;
    auto responder = std::make_shared<platform::Responder>(std::move(call.responder));
    CallingWindow window { call.window.label, call.window.url.empty() ? std::nullopt : std::optional<std::string>(call.window.url) };
    return dispatcher.invoke(CommandCall {
        .name = call.name,
        .args = std::move(call.args),
        .window = std::move(window),
        .respond = [responder](CommandAnswer answer) {
            if (answer.is_error)
                responder->reject(std::move(answer.value));
            else
                responder->resolve(std::move(answer.value));
        },
    });
}

BlockingRunner platform_blocking_runner(platform::Platform& platform)
{
    return [&platform](std::function<void()> task) { platform.blocking_pool().run(std::move(task)); };
}

}
