#pragma once

// A scripted command handler that stands in for the application behind a page in a real window:
// it answers the page's commands with canned values, holds them until told, and records every
// call, so a test sees exactly what the page sends and decides when its answers come.
#include "platform/command_call.h"
#include "platform/responder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell_client_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One canned reply: resolve with `value`, reject with it, or keep the call unanswered.
struct Reply {
    enum class Kind { Resolve, Reject, Hold };
    Kind kind = Kind::Resolve;
    Json value = nullptr;
    static Reply ok(Json value = nullptr) { return { Kind::Resolve, std::move(value) }; }
    static Reply error(Json value) { return { Kind::Reject, std::move(value) }; }
    static Reply hold() { return { Kind::Hold, nullptr }; }
};

// The application's side of the bridge for these tests. Called on the main thread; read and
// changed by the test's driver thread.
class ScriptedCommands {
public:
    // The reply to every later call of `name` (unset commands resolve with null).
    void set(std::string const& name, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_standing[name] = std::move(reply);
    }
    // The reply to the next call of `name` only.
    void once(std::string const& name, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_once[name].push_back(std::move(reply));
    }
    // Answers every held call of `name`.
    void release(std::string const& name, Reply reply)
    {
        std::vector<platform::Responder> held;
        {
            std::lock_guard lock(m_mutex);
            held = std::move(m_held[name]);
            m_held.erase(name);
        }
        for (auto& responder : held)
            answer(responder, reply);
    }

    bool handle(platform::CommandCall& call)
    {
        Reply reply;
        {
            std::lock_guard lock(m_mutex);
            m_calls.emplace_back(call.name, call.args);
            if (auto queued = m_once.find(call.name); queued != m_once.end() && !queued->second.empty()) {
                reply = std::move(queued->second.front());
                queued->second.pop_front();
            } else if (auto standing = m_standing.find(call.name); standing != m_standing.end()) {
                reply = standing->second;
            }
            if (reply.kind == Reply::Kind::Hold)
                m_held[call.name].push_back(std::move(call.responder));
        }
        m_called.notify_all();
        if (reply.kind != Reply::Kind::Hold)
            answer(call.responder, reply);
        return true;
    }

    std::vector<Json> calls(std::string const& name)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Json> found;
        for (auto const& [called, args] : m_calls) {
            if (called == name)
                found.push_back(args);
        }
        return found;
    }
    std::size_t count(std::string const& name) { return calls(name).size(); }

    // Waits until `first` and `second` have been called equally often.
    bool wait_for_equal_counts(
        std::string const& first, std::string const& second, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(m_mutex);
        return m_called.wait_for(lock, limit, [&] {
            auto counted = [&](std::string const& name) {
                return std::count_if(
                    m_calls.begin(), m_calls.end(), [&](auto const& call) { return call.first == name; });
            };
            return counted(first) == counted(second);
        });
    }

    // Waits until `name` has been called more than `before` times; answers the arguments of the
    // first call after those, or none.
    std::optional<Json> wait_for_call(
        std::string const& name, std::size_t before, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Json> found;
        m_called.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (auto const& [called, args] : m_calls) {
                if (called == name && seen++ == before) {
                    found = args;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    static void answer(platform::Responder& responder, Reply const& reply)
    {
        if (reply.kind == Reply::Kind::Reject)
            responder.reject(reply.value);
        else
            responder.resolve(reply.value);
    }

    std::mutex m_mutex;
    std::condition_variable m_called;
    std::vector<std::pair<std::string, Json>> m_calls;
    std::map<std::string, Reply> m_standing;
    std::map<std::string, std::deque<Reply>> m_once;
    std::map<std::string, std::vector<platform::Responder>> m_held;
};

}
