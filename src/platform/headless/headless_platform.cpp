/*
 * Runs the platform with no windowing system, for tests: windows are plain records of their last
 * title, size, URL, visibility and the scripts, events, navigations and answers they were given.
 * Posted tasks gather in a locked queue that `pump` drains on the main thread after running due
 * timers and waiting for page messages to be read. Test calls stand in for the outside world: the
 * `fire_*` methods raise the events a real toolkit would, the `page_*` methods build bridge
 * messages as a page would send them and return an answer that `do_answer_call` later fills, and
 * dialogs are recorded and answered either at once by an answerer or later by `answer_dialog`.
 * Dropping the platform shuts down first and then closes the queue.
 */
#include "platform/headless/headless_platform.h"

#include "platform/bridge_script.h"
#include "platform/texts.h"

#include <condition_variable>
#include <utility>

namespace platform {

// The main queue as a mutex-guarded deque: any thread may post, while only the pumping thread
// takes tasks out or waits on the condition.
class HeadlessPlatform::Queue final : public MainQueue {
public:
    void post(std::function<void()> task) override
    {
        std::lock_guard lock(m_mutex);
        // Once closed, posts are dropped silently, so tasks that arrive during or after teardown
        // never run.
        if (m_closed)
            return;
        m_tasks.push_back(std::move(task));
        m_posted.notify_all();
    }

    std::deque<std::function<void()>> take()
    {
        std::lock_guard lock(m_mutex);
        // Takes every pending task at once; tasks these post land in the emptied deque and run in
        // the pump's next round.
        return std::exchange(m_tasks, {});
    }

    void wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        // Returns as soon as a task is waiting, or when the limit ends, whichever comes first; the
        // predicate guards against spurious wakeups.
        m_posted.wait_for(lock, limit, [&] { return !m_tasks.empty(); });
    }

    void close()
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            dropped.swap(m_tasks);
        }
        // Destroyed outside the lock: a dropped task's captures may post (and be refused).
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_tasks;
    bool m_closed = false;
};

HeadlessPlatform::HeadlessPlatform(PlatformLimits limits)
    : Platform(std::make_shared<Queue>(), limits)
    , m_queue(std::static_pointer_cast<Queue>(main_queue()))
{
}

HeadlessPlatform::~HeadlessPlatform()
{
    // Shutdown comes before closing, so tasks it posts are still accepted; closing then drops
    // anything left and refuses later posts.
    shut_down();
    m_queue->close();
}

std::size_t HeadlessPlatform::pump()
{
    assert_main_thread();
    std::size_t ran = run_due_timers();
    // Repeats until a round finds nothing to run, so chains of tasks posting tasks are drained
    // within one call; the 1000-round cap stops a task that always reposts from hanging the test.
    for (int round = 0; round < 1000; ++round) {
        // What pages have sent is read first, as a web view's messages would be by now.
        (void)wait_until_messages_read(std::chrono::seconds(10));
        auto tasks = m_queue->take();
        if (tasks.empty())
            break;
        for (auto& task : tasks) {
            task();
            ++ran;
        }
    }
    // Counts both timer ticks and tasks, so zero means nothing at all happened.
    return ran;
}

bool HeadlessPlatform::pump_until(std::function<bool()> done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump();
        if (done())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Sleeps at most 20 ms at a time, waking early when a task is posted, so `done` is checked
        // often. With a 50 ms limit and nothing posted, the waits are about 20, 20 and 10 ms
        // before it gives up.
        m_queue->wait(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(20)));
    }
}

HeadlessPlatform::WindowState const* HeadlessPlatform::window(std::string const& label) const
{
    auto it = m_window_states.find(label);
    return it == m_window_states.end() ? nullptr : &it->second;
}

HeadlessPlatform::WindowState* HeadlessPlatform::window(std::string const& label)
{
    auto it = m_window_states.find(label);
    return it == m_window_states.end() ? nullptr : &it->second;
}

void HeadlessPlatform::start()
{
    // Marks the ready stage as run before the callback, so code inside `on_ready` already sees it.
    m_ran_ready = true;
    on_ready();
}

void HeadlessPlatform::fire_run_event(RunEvent const& event)
{
    on_run_event(event);
}

void HeadlessPlatform::fire_menu(std::string const& id)
{
    on_menu(id);
}

void HeadlessPlatform::fire_close_request(std::string const& label)
{
    do_request_close(label);
}

NavigationVerdict HeadlessPlatform::fire_navigation(std::string const& label, NavigationRequest const& request)
{
    auto verdict = on_navigation(label, request);
    // Mirrors the real platform: an `OpenInBrowser` verdict goes through `do_open_url` and is
    // recorded in the opened URLs, and its result is dropped.
    if (verdict == NavigationVerdict::OpenInBrowser)
        (void)do_open_url(request.url);
    // Only an allowed main-frame navigation changes the window's URL; subframes and refused
    // requests leave it as it was.
    if (verdict == NavigationVerdict::Allow && request.frame == FrameKind::Main) {
        if (auto* state = window(label))
            state->url = request.url;
    }
    return verdict;
}

void HeadlessPlatform::fire_page_load(std::string const& label, std::string const& url, PageLoadStage stage)
{
    // The URL is set before the callback, so handlers reading `do_url` see the page that is
    // loading.
    if (auto* state = window(label))
        state->url = url;
    on_page_load(label, PageLoad { url, stage });
}

std::optional<std::filesystem::path> HeadlessPlatform::fire_download(
    std::string const& label, std::string const& url, std::string const& proposed_name)
{
    return on_download(label, url, proposed_name);
}

void HeadlessPlatform::set_minimized(std::string const& label, bool minimized)
{
    if (auto* state = window(label))
        state->minimized = minimized;
}

std::shared_ptr<HeadlessPlatform::PageAnswer> HeadlessPlatform::send_bridge(
    std::string const& label, Json message, BridgeSender sender)
{
    // As the poster writes it: the token, the call's id and the kind first, where the platform
    // looks; without the token, as something else would.
    auto kind = message["kind"].dump();
    message.erase("kind");
    auto rest = message.dump();
    // Call ids are unique per platform and share their counter with `page_raw_message`.
    auto call = "h-" + std::to_string(m_next_call++);
    // The token head is used only for a top-frame sender of a window that exists; otherwise the
    // message starts bare, as one from a frame without the token would.
    bool top = sender == BridgeSender::TopFrame && has_window(label);
    auto sent = (top ? bridge_message_head(window_token(label)) : std::string("{\"call\":")) + Json(call).dump()
        + ",\"kind\":" + kind + (rest == "{}" ? "}" : "," + rest.substr(1));
    return page_text(label, call, sent);
}

std::shared_ptr<HeadlessPlatform::PageAnswer> HeadlessPlatform::page_invoke(
    std::string const& label, std::string const& command, Json args, BridgeSender sender)
{
    // As the page's bridge sends them: the arguments as JSON text inside the message.
    return send_bridge(label,
        Json { { "kind", "invoke" }, { "name", command },
            { "args", args.dump(-1, ' ', false, Json::error_handler_t::replace) } },
        sender);
}

std::shared_ptr<HeadlessPlatform::PageAnswer> HeadlessPlatform::page_listen(
    std::string const& label, std::string const& event, long long id)
{
    return send_bridge(label, Json { { "kind", "listen" }, { "event", event }, { "id", id } }, BridgeSender::TopFrame);
}

std::shared_ptr<HeadlessPlatform::PageAnswer> HeadlessPlatform::page_emit(
    std::string const& label, std::string const& event, Json payload)
{
    return send_bridge(label, Json { { "kind", "emit" }, { "event", event }, { "payload", std::move(payload) } },
        BridgeSender::TopFrame);
}

std::shared_ptr<HeadlessPlatform::PageAnswer> HeadlessPlatform::page_raw_message(
    std::string const& label, std::string const& fields)
{
    auto call = "h-" + std::to_string(m_next_call++);
    // `fields` is spliced in as raw text after the call id, so a test can send malformed or
    // unusual fields exactly as written.
    return page_text(label, call, bridge_message_head(window_token(label)) + Json(call).dump() + "," + fields + "}");
}

std::shared_ptr<HeadlessPlatform::PageAnswer> HeadlessPlatform::page_text(
    std::string const& label, std::string const& call_id, std::string const& text)
{
    auto answer = std::make_shared<PageAnswer>();
    // Registered before the message goes in, so an answer given synchronously inside
    // `on_bridge_message` still finds its waiting entry.
    m_waiting_calls[call_id] = answer;
    on_bridge_message(label, MessageText::of(text));
    return answer;
}

std::shared_ptr<HeadlessPlatform::PageAnswer> HeadlessPlatform::page_framework_call(
    std::string const& label, std::string const& kind, BridgeSender sender)
{
    return send_bridge(label, Json { { "kind", kind } }, sender);
}

void HeadlessPlatform::set_dialog_answerer(DialogAnswerer answerer)
{
    std::lock_guard lock(m_dialog_mutex);
    m_answerer = std::move(answerer);
}

std::vector<HeadlessPlatform::DialogRecord> HeadlessPlatform::dialogs() const
{
    std::lock_guard lock(m_dialog_mutex);
    return m_dialogs;
}

void HeadlessPlatform::record_dialog(
    std::variant<MessageDialog, ConfirmDialog, FileDialog> dialog, std::function<void(DialogAnswer)> done)
{
    std::optional<DialogAnswer> answer;
    {
        std::lock_guard lock(m_dialog_mutex);
        m_dialogs.push_back(DialogRecord { std::move(dialog), false });
        // The answerer runs under the lock with the new record; when it gives an answer, the
        // callback runs after the lock is released, so it may show another dialog without
        // deadlock.
        if (m_answerer)
            answer = m_answerer(m_dialogs.back());
        if (answer)
            m_dialogs.back().answered = true;
        else
            m_waiting_dialogs.emplace_back(m_dialogs.size() - 1, std::move(done));
    }
    if (answer)
        done(*answer);
}

bool HeadlessPlatform::answer_dialog(DialogAnswer answer)
{
    assert_main_thread();
    std::function<void(DialogAnswer)> done;
    {
        std::lock_guard lock(m_dialog_mutex);
        if (m_waiting_dialogs.empty())
            return false;
        // Waiting dialogs are answered oldest first; the callback is moved out and called after
        // unlocking.
        auto [index, callback] = std::move(m_waiting_dialogs.front());
        m_waiting_dialogs.pop_front();
        m_dialogs[index].answered = true;
        done = std::move(callback);
    }
    done(std::move(answer));
    return true;
}

int HeadlessPlatform::do_run()
{
    start();
    // Loops until `do_exit` sets a code, pumping and then napping up to 50 ms unless a task wakes
    // it sooner.
    while (!m_exit_code) {
        pump();
        if (!m_exit_code)
            m_queue->wait(std::chrono::milliseconds(50));
    }
    return *m_exit_code;
}

void HeadlessPlatform::do_exit(int code)
{
    // The first exit code wins; later calls do not change it.
    if (!m_exit_code)
        m_exit_code = code;
}

void HeadlessPlatform::do_set_app_menu(Submenu const& menu)
{
    m_menu = menu;
}

void HeadlessPlatform::do_start_timer(std::chrono::milliseconds interval, std::function<bool()> tick)
{
    // The first tick is due one interval after it is started, never at once.
    m_timers.push_back(Timer { std::chrono::steady_clock::now() + interval, interval, std::move(tick) });
}

std::size_t HeadlessPlatform::run_due_timers()
{
    // A tick may start timers: they wait for the next pump.
    auto const now = std::chrono::steady_clock::now();
    // The list is moved out, so timers started by a tick go into the emptied member and are
    // appended after the kept ones without being checked now.
    auto timers = std::exchange(m_timers, {});
    std::vector<Timer> kept;
    std::size_t ran = 0;
    for (auto& timer : timers) {
        if (timer.due > now) {
            kept.push_back(std::move(timer));
            continue;
        }
        ++ran;
        ++m_timer_ticks;
        // A tick returning false drops its timer. The next due time counts from this pump, not
        // from the old due time, so missed intervals never pile up: a 100 ms timer pumped 250 ms
        // after it started ticks once and is next due at 350 ms.
        if (timer.tick()) {
            timer.due = now + timer.interval;
            kept.push_back(std::move(timer));
        }
    }
    for (auto& started : m_timers)
        kept.push_back(std::move(started));
    m_timers = std::move(kept);
    return ran;
}

Result<void> HeadlessPlatform::do_create_window(WindowOptions const& options, WindowScripts const& scripts)
{
    // Creating a window whose label already exists replaces its whole record.
    m_window_states[options.label] = WindowState {
        .options = options,
        .scripts = scripts.page,
        .bridge_script = scripts.bridge,
        .url = options.url,
        .title = options.title,
        .size = options.size,
        .min_size = options.min_size,
        .visible = options.visible,
        .focused = false,
        .minimized = false,
        .maximized = false,
        .centred = options.centered ? 1 : 0,
        .drags = 0,
        .evaluated_scripts = {},
        .navigations = {},
        .delivered_events = {},
        .answers = 0,
    };
    return {};
}

bool HeadlessPlatform::do_is_visible(std::string const& label) const
{
    return window(label)->visible;
}

std::optional<std::string> HeadlessPlatform::do_focused_window() const
{
    for (auto const& [label, state] : m_window_states) {
        if (state.focused)
            return label;
    }
    return std::nullopt;
}

Result<void> HeadlessPlatform::do_show(std::string const& label)
{
    window(label)->visible = true;
    return {};
}

Result<void> HeadlessPlatform::do_hide(std::string const& label)
{
    window(label)->visible = false;
    // Hiding also drops focus, so a hidden window is never reported as focused.
    window(label)->focused = false;
    return {};
}

Result<void> HeadlessPlatform::do_focus(std::string const& label)
{
    // Focus is exclusive: every other window loses it, and an unknown label leaves none focused.
    for (auto& [other, state] : m_window_states)
        state.focused = other == label;
    return {};
}

Result<void> HeadlessPlatform::do_unminimize(std::string const& label)
{
    window(label)->minimized = false;
    return {};
}

void HeadlessPlatform::do_request_close(std::string const& label)
{
    // A close request for an unknown label is ignored, and the close handler is not asked.
    if (!window(label))
        return;
    if (on_close_request(label) == CloseVerdict::Close)
        do_destroy(label);
}

void HeadlessPlatform::do_destroy(std::string const& label)
{
    // The record is erased before the callback, so handlers already see the window as gone.
    m_window_states.erase(label);
    on_window_destroyed(label);
}

Result<void> HeadlessPlatform::do_set_title(std::string const& label, std::string const& title)
{
    window(label)->title = title;
    return {};
}

Result<void> HeadlessPlatform::do_set_size(std::string const& label, Size size)
{
    window(label)->size = size;
    return {};
}

Result<void> HeadlessPlatform::do_set_min_size(std::string const& label, Size size)
{
    window(label)->min_size = size;
    return {};
}

Result<void> HeadlessPlatform::do_center(std::string const& label)
{
    ++window(label)->centred;
    return {};
}

std::string HeadlessPlatform::do_url(std::string const& label) const
{
    return window(label)->url;
}

Result<void> HeadlessPlatform::do_navigate(std::string const& label, std::string const& url)
{
    window(label)->url = url;
    window(label)->navigations.push_back(url);
    return {};
}

Result<void> HeadlessPlatform::do_evaluate_script(std::string const& label, std::string const& script)
{
    window(label)->evaluated_scripts.push_back(script);
    return {};
}

void HeadlessPlatform::do_deliver_event(std::string const& label, std::string const& event, Json const& payload)
{
    window(label)->delivered_events.emplace_back(event, payload);
}

void HeadlessPlatform::do_answer_call(
    std::string const& label, std::string const& call_id, std::string const& reply_text)
{
    // Every answer counts for the window, even one whose call id has no waiting entry.
    ++window(label)->answers;
    auto waiting = m_waiting_calls.find(call_id);
    if (waiting == m_waiting_calls.end())
        return;
    auto answer = waiting->second.lock();
    // Each entry answers once; the entry is removed even when the test has already dropped its
    // answer and the weak pointer is empty.
    m_waiting_calls.erase(waiting);
    if (!answer)
        return;
    // The reply text is expected to be an object with an `ok` flag and a `value`.
    auto reply = Json::parse(reply_text);
    answer->done = true;
    answer->ok = reply["ok"].get<bool>();
    answer->value = reply["value"];
}

void HeadlessPlatform::do_start_dragging(std::string const& label)
{
    ++window(label)->drags;
}

void HeadlessPlatform::do_toggle_maximize(std::string const& label)
{
    window(label)->maximized = !window(label)->maximized;
}

void HeadlessPlatform::do_show_confirm(ConfirmDialog const& dialog, std::function<void(bool)> done)
{
    record_dialog(dialog, [done = std::move(done)](DialogAnswer answer) { done(answer.confirmed); });
}

void HeadlessPlatform::do_show_message(MessageDialog const& dialog, std::function<void()> done)
{
    record_dialog(dialog, [done = std::move(done)](DialogAnswer) { done(); });
}

void HeadlessPlatform::do_show_file_dialog(
    FileDialog const& dialog, std::function<void(std::optional<std::filesystem::path>)> done)
{
    record_dialog(dialog, [done = std::move(done)](DialogAnswer answer) { done(std::move(answer.path)); });
}

Result<void> HeadlessPlatform::do_open_url(std::string const& url)
{
    // With the failure switch on, the call fails and nothing is recorded; the same switch governs
    // `do_reveal_path`.
    if (m_fail_opener)
        return Error::make(ErrorCode::Failed, std::string(texts::opener_failed), "opener failure injected");
    m_opened_urls.push_back(url);
    return {};
}

Result<void> HeadlessPlatform::do_reveal_path(std::filesystem::path const& path)
{
    if (m_fail_opener)
        return Error::make(ErrorCode::Failed, std::string(texts::opener_failed), "opener failure injected");
    m_revealed_paths.push_back(path);
    return {};
}

}
