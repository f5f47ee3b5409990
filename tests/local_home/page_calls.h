#pragma once

#include "platform/headless/headless_platform.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace local_home::testing {

// Page commands called as a page's script calls them, through the headless platform's bridge,
// each awaited within `limit` while the main queue is pumped. Only the platform's address is kept
// here, so a fixture may hand over a platform it has yet to make.
class PageCalls {
public:
    using Json = nlohmann::json;

    PageCalls(platform::HeadlessPlatform& platform, std::chrono::milliseconds limit)
        : m_platform(platform)
        , m_limit(limit)
    {
    }

    // Calls `command` from the page in `label` and waits for its answer.
    platform::HeadlessPlatform::PageAnswer call(
        std::string const& label, std::string const& command, Json args = Json::object())
    {
        return call_within(m_limit, label, command, std::move(args));
    }
    // call() for work sized to take a while, which a loaded machine may take longer over.
    platform::HeadlessPlatform::PageAnswer call_within(std::chrono::milliseconds limit, std::string const& label,
        std::string const& command, Json args = Json::object())
    {
        auto answer = m_platform.page_invoke(label, command, std::move(args));
        EXPECT_TRUE(m_platform.pump_until([&] { return answer->done; }, limit)) << command;
        return *answer;
    }
    // Answer of a call that should succeed.
    Json ok(std::string const& label, std::string const& command, Json args = Json::object())
    {
        auto answer = call(label, command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
        return answer.value;
    }
    // Error text of a call that should fail.
    Json failure(std::string const& label, std::string const& command, Json args = Json::object())
    {
        auto answer = call(label, command, std::move(args));
        EXPECT_FALSE(answer.ok) << command << ": " << answer.value;
        return answer.value;
    }

private:
    platform::HeadlessPlatform& m_platform;
    std::chrono::milliseconds m_limit;
};

}
