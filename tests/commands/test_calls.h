#pragma once

#include "platform/command_call.h"

#include <functional>
#include <memory>
#include <string>

namespace commands::testing {

// Runs a posted task at once on the posting thread, so an answer arrives inside resolve or reject.
class InlineQueue final : public platform::MainQueue {
public:
    void post(std::function<void()> task) override { task(); }
};

// A call whose answer is handed to `got` as soon as it is given, on the answering thread.
inline platform::CommandCall call_answering_to(
    std::string name, platform::Json args, platform::CallingWindow from, std::function<void(platform::Answer)> got)
{
    platform::Responder responder(std::make_shared<InlineQueue>(), name, std::move(got));
    return platform::CommandCall { std::move(name), std::move(args), std::move(from), std::move(responder) };
}

}
