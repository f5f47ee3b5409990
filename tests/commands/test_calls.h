#pragma once

#include "commands/dispatcher.h"
#include "platform/command_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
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

// Hands a call to `dispatcher`, which must take it and answer it before returning (bodies that
// run inline, tasks run on the spot), and answers what the page would have been answered.
inline platform::Answer answer_at_once(
    Dispatcher& dispatcher, std::string const& name, platform::Json args, platform::CallingWindow from)
{
    // Shared with the responder, which a faulty dispatcher might keep past this call.
    auto answer = std::make_shared<std::optional<platform::Answer>>();
    auto call = call_answering_to(
        name, std::move(args), std::move(from), [answer](platform::Answer a) { *answer = std::move(a); });
    EXPECT_TRUE(dispatcher.invoke(call)) << name;
    EXPECT_TRUE(answer->has_value()) << name << " was not answered at once";
    return answer->value_or(platform::Answer {});
}

}
