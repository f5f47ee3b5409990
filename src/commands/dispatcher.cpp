#include "commands/dispatcher.h"

#include "commands/texts.h"
#include "support/log.h"

#include <atomic>
#include <exception>
#include <memory>
#include <set>

namespace commands {

namespace {

std::atomic<std::uint64_t> s_next_task_number { 1 };

platform::Answer answer_of(Result<nlohmann::json> result)
{
    if (result.is_error())
        return { false, result.error().user_text };
    return { true, result.release_value() };
}

void give(platform::Responder& responder, platform::Answer answer)
{
    if (answer.ok)
        responder.resolve(std::move(answer.value));
    else
        responder.reject(std::move(answer.value));
}

void refuse(platform::Responder& responder, Error const& error)
{
    responder.reject(error.user_text);
}

std::atomic<bool>* flag_of(BusyFlags& flags, BusyFlag flag)
{
    switch (flag) {
    case BusyFlag::None:
        return nullptr;
    case BusyFlag::Install:
        return &flags.install_busy;
    case BusyFlag::Reach:
        return &flags.reach_busy;
    case BusyFlag::Restore:
        return &flags.restore_busy;
    }
    return nullptr;
}

// Carries an asynchronous call to its end on the pool. Whatever happens to the task, the call
// is answered once and the busy flag released, the flag first.
class PendingTask {
public:
    PendingTask(std::string command, BlockingWork work, platform::Responder responder, std::atomic<bool>* busy,
        std::optional<std::string> failure_text)
        : m_command(std::move(command))
        , m_work(std::move(work))
        , m_responder(std::move(responder))
        , m_busy(busy)
        , m_failure_text(std::move(failure_text))
        , m_number(s_next_task_number.fetch_add(1))
    {
    }
    PendingTask(PendingTask const&) = delete;
    PendingTask& operator=(PendingTask const&) = delete;

    // A task dropped before it ran (its page or window went, or the application exits) answers
    // the command's fixed text; the platform tells of a window's dropped calls in one line.
    ~PendingTask()
    {
        if (m_responder.is_pending())
            finish({ false, m_failure_text.value_or(std::string(texts::task_not_done)) });
    }

    void run()
    {
        platform::Answer answer;
        try {
            answer = answer_of(m_work());
        } catch (std::exception const& fault) {
            answer = failed_task_answer(Error::make(ErrorCode::Failed, {}, fault.what()));
        } catch (...) {
            answer = failed_task_answer(Error::make(ErrorCode::Failed, {}, "unknown exception"));
        }
        finish(std::move(answer));
    }

private:
    // The page gets a fixed text; what happened goes to the log.
    platform::Answer failed_task_answer(Error const& what) const
    {
        support::log_error(m_command + " (task " + std::to_string(m_number) + ")", what);
        return { false, m_failure_text.value_or(std::string(texts::task_not_done)) };
    }

    void finish(platform::Answer answer)
    {
        if (m_busy)
            m_busy->store(false);
        give(m_responder, std::move(answer));
    }

    std::string m_command;
    BlockingWork m_work;
    platform::Responder m_responder;
    std::atomic<bool>* m_busy;
    std::optional<std::string> m_failure_text;
    std::uint64_t m_number;
};

}

Dispatcher::Dispatcher(std::vector<CommandDefinition> table, BusyFlags& busy, BlockingRunner run_blocking)
    : m_table(std::move(table))
    , m_busy(busy)
    , m_run_blocking(std::move(run_blocking))
{
    std::set<std::string> seen;
    for (auto const& spec : m_table) {
        VERIFY(seen.insert(spec.name).second);
        VERIFY(static_cast<bool>(spec.check));
        VERIFY(static_cast<bool>(spec.sync_body) != static_cast<bool>(spec.async_prepare));
        VERIFY(spec.busy == BusyFlag::None || spec.is_async());
    }
}

CommandDefinition const* Dispatcher::find(std::string_view name) const
{
    for (auto const& spec : m_table) {
        if (spec.name == name)
            return &spec;
    }
    return nullptr;
}

std::vector<std::string> Dispatcher::names() const
{
    std::vector<std::string> names;
    for (auto const& spec : m_table)
        names.push_back(spec.name);
    return names;
}

std::function<void()> Dispatcher::read(platform::CommandCall& call) const
{
    auto const* spec = find(call.name);
    if (!spec)
        return {};
    // The arguments first, in the table's order: a call whose arguments cannot be read gets the
    // argument error whichever window it comes from; the window check comes next.
    auto args = read_arguments(spec->name, spec->args, call.args);
    if (args.is_error()) {
        refuse(call.responder, args.error());
        return {};
    }
    if (auto checked = spec->check(call.window); checked.is_error()) {
        refuse(call.responder, checked.error());
        return {};
    }
    // A std::function is copied: what it holds is shared, and the responder answers once.
    auto responder = std::make_shared<platform::Responder>(std::move(call.responder));
    auto arguments = std::make_shared<Arguments const>(args.release_value());
    // Run on the main thread while the dispatcher lives: the platform's reader owns it.
    return [this, spec, window = call.window, arguments, responder] { run(*spec, window, *arguments, *responder); };
}

bool Dispatcher::invoke(platform::CommandCall& call)
{
    if (!find(call.name))
        return false;
    if (auto rest = read(call))
        rest();
    return true;
}

void Dispatcher::run(CommandDefinition const& spec, CallingWindow const& window, Arguments const& args,
    platform::Responder& responder) const
{
    if (spec.is_async()) {
        run_async(spec, window, args, responder);
        return;
    }
    give(responder, answer_of(spec.sync_body(CommandInput { window, args })));
}

void Dispatcher::run_async(CommandDefinition const& spec, CallingWindow const& window, Arguments const& args,
    platform::Responder& responder) const
{
    auto* busy = flag_of(m_busy, spec.busy);
    if (busy) {
        if (busy->exchange(true)) {
            responder.reject(std::string(texts::busy));
            return;
        }
        if (spec.busy == BusyFlag::Install)
            m_busy.install_cancel.store(false);
    }
    auto work = spec.async_prepare(CommandInput { window, args });
    if (work.is_error()) {
        if (busy)
            busy->store(false);
        refuse(responder, work.error());
        return;
    }
    auto task = std::make_shared<PendingTask>(
        spec.name, work.release_value(), std::move(responder), busy, spec.task_failure_text);
    m_run_blocking(window.label, [task = std::move(task)] { task->run(); });
}

}
