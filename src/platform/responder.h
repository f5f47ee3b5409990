#pragma once

#include "platform/main_queue.h"
#include "platform/types.h"

#include <memory>
#include <string>

namespace platform {

struct Answer {
    bool ok = true;
    Json value; // the result, or the error value (pages expect a string)
};

// The one-shot answer to one page call. Move-only; any thread may answer, exactly once; the
// answer reaches the page through the main thread. A responder destroyed without an answer
// answers the page with an error, so no call is left pending.
class Responder {
public:
    using Deliver = std::function<void(Answer)>; // runs on the main thread

    Responder(std::shared_ptr<MainQueue> queue, std::string command, Deliver deliver);
    ~Responder();
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;

    void resolve(Json value);
    void reject(Json error);
    bool is_pending() const { return static_cast<bool>(m_deliver); }

private:
    void answer(Answer);

    std::shared_ptr<MainQueue> m_queue;
    std::string m_command;
    Deliver m_deliver;
};

}
