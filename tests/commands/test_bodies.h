#pragma once

#include "commands/command_table.h"

#include <string>
#include <string_view>

namespace commands::testing {

// What a command answers whose body a test left out.
inline std::string no_body_in_this_test(std::string_view command)
{
    return "no body in this test: " + std::string(command);
}

// The table takes a body for each of its commands; a test that needs only some of them gives
// the others one that refuses with no_body_in_this_test, before any blocking part.
inline CommandBodies with_every_body(CommandBodies bodies)
{
    auto const names = command_body_names();
    for (auto const& name : names.sync) {
        if (!bodies.sync.contains(name)) {
            bodies.sync[name] = [text = no_body_in_this_test(name)](CommandInput const&) -> Result<nlohmann::json> {
                return Error::make(ErrorCode::Unsupported, text);
            };
        }
    }
    for (auto const& name : names.async) {
        if (!bodies.async.contains(name)) {
            bodies.async[name] = [text = no_body_in_this_test(name)](CommandInput const&) -> Result<BlockingWork> {
                return Error::make(ErrorCode::Unsupported, text);
            };
        }
    }
    return bodies;
}

}
