/*
 * Hands one page call's answer to the main thread. resolve and reject both go through answer,
 * which takes the delivery function out of the responder and posts it, with the answer, on the
 * queue. Destruction and move assignment first answer a still-pending responder with an error that
 * names its command.
 */
#include "platform/responder.h"

#include "platform/texts.h"
#include "support/result.h"

namespace platform {

Responder::Responder(std::shared_ptr<MainQueue> queue, std::string command, Deliver deliver)
    : m_queue(std::move(queue))
    , m_command(std::move(command))
    , m_deliver(std::move(deliver))
{
}

Responder::~Responder()
{
    if (is_pending())
        answer({ false, std::string(texts::command_dropped(m_command)) });
}

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        if (is_pending())
            answer({ false, std::string(texts::command_dropped(m_command)) });
        m_queue = std::move(other.m_queue);
        m_command = std::move(other.m_command);
        m_deliver = std::move(other.m_deliver);
    }
    return *this;
}

void Responder::resolve(Json value)
{
    answer({ true, std::move(value) });
}

void Responder::reject(Json error)
{
    answer({ false, std::move(error) });
}

void Responder::answer(Answer answer)
{
    VERIFY(is_pending());
    auto deliver = std::move(m_deliver);
    // A moved-from std::function is left in an unspecified state, so it is cleared outright;
    // is_pending then answers false.
    m_deliver = nullptr;
    // The delivery function may hold WebKit references: it is run, and released, on the main thread.
    m_queue->post([deliver = std::move(deliver), answer = std::move(answer)]() mutable { deliver(std::move(answer)); });
}

}
