#pragma once

#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace shell_client_test {

using Json = nlohmann::json;

// A loopback listener that takes the answers of scripts evaluated in a page: each POST to
// /answer/<id> is kept under its id. It answers every request at once with 204.
class AnswerServer {
public:
    AnswerServer();
    ~AnswerServer();
    AnswerServer(AnswerServer const&) = delete;
    AnswerServer& operator=(AnswerServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    // The body posted under `id`, once it came, or none after `limit`.
    std::optional<std::string> wait_for(std::string const& id, std::chrono::milliseconds limit);

private:
    void serve(std::stop_token const& stop);
    void serve_one(int fd);

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::map<std::string, std::string> m_answers;
    std::jthread m_thread;
};

// Drives the page of one window from a thread other than the main one: evaluates scripts there
// and waits for their answers, clicks through the DOM, and keeps screenshots of the window.
class PageDriver {
public:
    PageDriver(platform::Platform& platform, std::filesystem::path artifacts)
        : m_platform(platform)
        , m_artifacts(std::move(artifacts))
    {
    }

    // Runs `body`, the body of an async function, in the page of `label`. The answer is the
    // function's value as {"ok": true, "value": ...} or its exception as {"ok": false, "error": ...};
    // none when no answer came within `limit`.
    std::optional<Json> eval(
        std::string const& label, std::string const& body, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The value of `body`, or null with the failure added to the test's record.
    Json value(
        std::string const& label, std::string const& body, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Evaluates the expression `condition` in the page until it is true, or `limit` passes.
    bool wait_until(std::string const& label, std::string const& condition, std::chrono::milliseconds limit);

    // A click on the element of `selector`, as a person's would arrive: false when there is none
    // or it is disabled.
    bool click(std::string const& label, std::string const& selector);

    // A click on the element of `selector` in the window titled `title` (`width` as for
    // screenshot) that reaches the page as a person's would: the pointer moved there and the
    // button pressed through XTest, so the page sees a user activation. The window is raised
    // first; false when the element or the window is not there.
    bool real_click(std::string const& label, std::string const& selector, std::string const& title,
        std::optional<int> width = std::nullopt);

    // As screenshot, for the window of `label`: the window is raised first and the page given two
    // frames to draw itself again, so the picture is not what the window showed before it was covered.
    void fresh_screenshot(std::string const& label, std::string const& title, std::string const& name,
        std::optional<int> width = std::nullopt);

    // The text on the X clipboard (CLIPBOARD, as UTF-8), or none when no owner answers in `limit`.
    static std::optional<std::string> clipboard_text(std::chrono::milliseconds limit);

    // Types `text` into the input of `selector`, announcing it like typing does.
    bool type(std::string const& label, std::string const& selector, std::string const& text);

    // Keeps a PNG of the window titled `title` (owned by this process) as `name`.png; when
    // several windows carry the title, `width` picks the one of that width.
    void screenshot(std::string const& title, std::string const& name, std::optional<int> width = std::nullopt);

private:
    platform::Platform& m_platform;
    std::filesystem::path m_artifacts;
    AnswerServer m_answers;
    int m_next_id = 1;
};

}
