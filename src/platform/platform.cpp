/*
 * Keeps a record for each window and checks every per-window request against it on the main thread
 * before passing it to the do_ hooks a subclass supplies. A page message comes in through
 * on_bridge_message and is read on a reader pool, off the main thread: the window's token and a
 * call id must lead it, then its envelope is parsed. The work is then posted to the main queue and
 * runs only if the same window and document are still shown; answers go back through answer_call.
 * Worker threads block on dialogs through wait_for_dialog until the main thread answers or
 * end_dialog_waits releases them. A crashed web process reloads the last shown address, unless it
 * has crashed too often.
 */
#include "platform/platform.h"

#include "platform/bridge_script.h"
#include "platform/download_name.h"
#include "platform/texts.h"
#include "support/identifiers.h"
#include "support/json.h"
#include "support/log.h"

#include <limits>

namespace platform {

namespace {

// Builds a NotFound error whose user text comes from texts and whose detail names the missing
// label.
Error window_missing(std::string const& label)
{
    return Error::make(ErrorCode::NotFound, std::string(texts::window_not_found), "no window labelled " + label);
}

// Compact JSON (indent -1) with non-ASCII escaped; invalid UTF-8 in the value is replaced instead
// of making dump throw.
std::string reply_text(bool ok, Json const& value)
{
    return Json { { "ok", ok }, { "value", value } }.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}

// Shared by shared_ptr between the platform and every give closure, so a dialog answered after its
// waiter returned still finds a live mutex.
struct Platform::DialogWaits {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false; // the loop has ended: nobody answers any more
};

// The aliasing constructor makes the pointer point at the characters while owning the string, so
// the text lives as long as any copy of the MessageText.
MessageText MessageText::of(std::string text)
{
    auto owner = std::make_shared<std::string>(std::move(text));
    return { std::shared_ptr<char const>(owner, owner->data()), owner->size() };
}

// The constructing thread becomes the main thread, so the platform must be built on the thread
// that later calls run.
Platform::Platform(std::shared_ptr<MainQueue> main_queue, PlatformLimits limits)
    : m_main_thread(std::this_thread::get_id())
    , m_limits(limits)
    , m_main_queue(std::move(main_queue))
    , m_pool(std::make_unique<BlockingPool>(m_main_queue, limits.blocking_threads, limits.blocking_tasks_per_window))
    , m_dialog_waits(std::make_shared<DialogWaits>())
    , m_readers(std::make_unique<BlockingPool>(m_main_queue, limits.reading_threads, 1))
{
}

Platform::~Platform()
{
    shut_down();
}

// Closing the dialog waits first makes a pool thread blocked in wait_for_dialog return its
// unanswered value, so resetting the pools does not wait on it.
void Platform::shut_down()
{
    // A pool task waiting on a dialog would hold the pool's end.
    end_dialog_waits();
    m_readers.reset();
    m_pool.reset();
}

void Platform::assert_main_thread() const
{
    VERIFY(is_main_thread());
}

// A blocking dialog is shown by a task on the main queue, so waiting for it on the main thread
// would never let that task run.
void Platform::assert_may_block() const
{
    VERIFY(!is_main_thread());
}

void Platform::post_to_main(std::function<void()> task)
{
    m_main_queue->post(std::move(task));
}

// Order matters: the loop ends, dialog waiters are released, the readers get up to five seconds to
// finish, and only then does the handler see Exit.
int Platform::run()
{
    assert_main_thread();
    int code = do_run();
    // Before the exit, which waits for the work that may wait on a dialog.
    end_dialog_waits();
    // Nothing would take a call any more; reading one takes a moment.
    m_readers->close(std::chrono::seconds(5));
    on_run_event(RunEvent { .kind = RunEvent::Kind::Exit });
    return code;
}

// Posted rather than called, so any thread may ask, and the exit comes after the tasks already
// queued.
void Platform::exit(int code)
{
    post_to_main([this, code] { do_exit(code); });
}

// Any thread may start a timer; the timer itself is set up on the main thread when the task runs.
void Platform::repeat_on_main(std::chrono::milliseconds interval, std::function<bool()> tick)
{
    post_to_main([this, interval, tick = std::move(tick)]() mutable { do_start_timer(interval, std::move(tick)); });
}

void Platform::set_ready_handler(std::function<Result<void>()> handler)
{
    assert_main_thread();
    m_ready_handler = std::move(handler);
}

void Platform::set_run_event_handler(RunEventHandler handler)
{
    assert_main_thread();
    m_run_event_handler = std::move(handler);
}

void Platform::set_command_handler(CommandHandler handler)
{
    assert_main_thread();
    m_command_handler = std::move(handler);
}

void Platform::set_command_reader(CommandReader reader)
{
    assert_main_thread();
    // The readers use it without a lock: it is set before anything reaches them.
    VERIFY(m_windows.empty());
    m_command_reader = std::move(reader);
}

void Platform::set_close_request_handler(CloseRequestHandler handler)
{
    assert_main_thread();
    m_close_request_handler = std::move(handler);
}

void Platform::set_menu_handler(MenuHandler handler)
{
    assert_main_thread();
    m_menu_handler = std::move(handler);
}

void Platform::set_app_menu(Submenu menu)
{
    assert_main_thread();
    do_set_app_menu(menu);
}

// Every per-window method below starts here, so each one is main-thread only and returns NotFound
// for an unknown label.
Result<void> Platform::require_window(std::string const& label) const
{
    assert_main_thread();
    if (!m_windows.contains(label))
        return window_missing(label);
    return {};
}

// A duplicate label is refused with Busy; nothing is replaced.
Result<void> Platform::create_window(WindowOptions options)
{
    assert_main_thread();
    if (m_windows.contains(options.label))
        return Error::make(ErrorCode::Busy, std::string(texts::window_exists), "window exists: " + options.label);
    // Each window gets a fresh random token; if none can be made, no record is created.
    auto token = TRY(support::random_hex_key());
    // The page world gets the bridge script first and then the caller's document-start scripts in
    // their given order; the poster, which alone holds the token, runs in the bridge world.
    WindowScripts scripts { .page = { bridge_script(options.label) }, .bridge = bridge_poster_script(token) };
    for (auto const& script : options.document_start_scripts)
        scripts.page.push_back(script);
    // The record is stored before the backend creates the window, so callbacks during creation
    // find it; the serial grows with each creation, so a later window that reuses a label is told
    // apart; document keeps its default.
    m_windows[options.label] = WindowRecord {
        .token = token,
        .serial = m_next_window_serial++,
        .navigation_filter = options.navigation_filter,
        .download_handler = options.download_handler,
        .page_load_handler = options.page_load_handler,
        .closable = options.closable,
        .listeners = {},
        .shown_url = options.url,
        .reloads = {},
        .blank = false,
    };
    auto created = do_create_window(options, scripts);
    // A failed creation leaves no record behind.
    if (created.is_error())
        m_windows.erase(options.label);
    return created;
}

bool Platform::has_window(std::string const& label) const
{
    assert_main_thread();
    return m_windows.contains(label);
}

std::vector<std::string> Platform::window_labels() const
{
    assert_main_thread();
    std::vector<std::string> labels;
    for (auto const& [label, record] : m_windows)
        labels.push_back(label);
    return labels;
}

bool Platform::has_visible_window() const
{
    assert_main_thread();
    for (auto const& [label, record] : m_windows) {
        if (do_is_visible(label))
            return true;
    }
    return false;
}

Result<bool> Platform::is_window_visible(std::string const& label) const
{
    TRY(require_window(label));
    return do_is_visible(label);
}

// A focus the backend reports is dropped when the label is unknown to the platform or the window
// is hidden.
std::optional<std::string> Platform::focused_window() const
{
    assert_main_thread();
    auto label = do_focused_window();
    if (!label || !m_windows.contains(*label) || !do_is_visible(*label))
        return std::nullopt;
    return label;
}

// Showing, focusing and unminimizing first reload a window left blank by repeated crashes; hiding
// does not.
Result<void> Platform::show_window(std::string const& label)
{
    TRY(require_window(label));
    load_blank_window(label);
    return do_show(label);
}

Result<void> Platform::hide_window(std::string const& label)
{
    TRY(require_window(label));
    return do_hide(label);
}

Result<void> Platform::focus_window(std::string const& label)
{
    TRY(require_window(label));
    load_blank_window(label);
    return do_focus(label);
}

Result<void> Platform::unminimize_window(std::string const& label)
{
    TRY(require_window(label));
    load_blank_window(label);
    return do_unminimize(label);
}

// Success means only that the close was asked for; what the backend does with the request is not
// reported back.
Result<void> Platform::close_window(std::string const& label)
{
    TRY(require_window(label));
    do_request_close(label);
    return {};
}

Result<void> Platform::destroy_window(std::string const& label)
{
    TRY(require_window(label));
    do_destroy(label);
    return {};
}

Result<void> Platform::set_window_title(std::string const& label, std::string const& title)
{
    TRY(require_window(label));
    return do_set_title(label, title);
}

Result<void> Platform::set_window_size(std::string const& label, Size size)
{
    TRY(require_window(label));
    return do_set_size(label, size);
}

Result<void> Platform::set_window_min_size(std::string const& label, Size size)
{
    TRY(require_window(label));
    return do_set_min_size(label, size);
}

Result<void> Platform::center_window(std::string const& label)
{
    TRY(require_window(label));
    return do_center(label);
}

Result<std::string> Platform::window_url(std::string const& label) const
{
    TRY(require_window(label));
    return do_url(label);
}

Result<void> Platform::navigate(std::string const& label, std::string const& url)
{
    TRY(require_window(label));
    // Clearing blank keeps a later show from loading shown_url over this navigation.
    m_windows[label].blank = false;
    return do_navigate(label, url);
}

Result<void> Platform::evaluate_script(std::string const& label, std::string const& script)
{
    TRY(require_window(label));
    return do_evaluate_script(label, script);
}

void Platform::emit(std::string event, Json payload)
{
    // The payload sits behind a shared_ptr, so copies of the posted std::function do not copy the
    // JSON; it is delivered on the main thread to the windows that exist then.
    auto shared = std::make_shared<Json>(std::move(payload));
    post_to_main([this, event = std::move(event), shared] { deliver_event(std::nullopt, event, *shared); });
}

void Platform::emit_to(std::string label, std::string event, Json payload)
{
    auto shared = std::make_shared<Json>(std::move(payload));
    post_to_main(
        [this, label = std::move(label), event = std::move(event), shared] { deliver_event(label, event, *shared); });
}

// Sends the event at most once per window, however many listener ids the page registered for it.
void Platform::deliver_event(std::optional<std::string> const& only, std::string const& event, Json const& payload)
{
    for (auto const& [label, record] : m_windows) {
        if (only && *only != label)
            continue;
        // Listeners are ordered (event, id) pairs, and the smallest id finds the first entry for
        // the event: with {("a",3),("b",1)}, event "b" finds ("b",1), while "ab" also lands on
        // ("b",1), which does not match, so that window is skipped.
        auto listening = record.listeners.lower_bound({ event, std::numeric_limits<long long>::min() });
        if (listening == record.listeners.end() || listening->first != event)
            continue;
        // The grant is checked again at delivery: it belongs to the page now shown.
        if (!m_capabilities.allows(label, do_url(label), FrameworkAction::Listen))
            continue;
        do_deliver_event(label, event, payload);
    }
}

Result<void> Platform::add_capability(Capability capability)
{
    return m_capabilities.add(std::move(capability));
}

// Runs on a worker thread and blocks until the main thread answers, the dialog task is dropped, or
// the waits end; in the last two cases it returns `unanswered`.
template<typename Answer>
Answer Platform::wait_for_dialog(Answer unanswered, std::function<void(std::function<void(Answer)>)> show)
{
    assert_may_block();
    auto waits = m_dialog_waits;
    auto answer = std::make_shared<std::optional<Answer>>();
    {
        std::lock_guard lock(waits->mutex);
        // Once the loop has ended, nothing is shown and the caller gets the unanswered value at
        // once.
        if (waits->ended)
            return unanswered;
    }
    // Only the first answer counts; later calls, such as a late answer after the task was dropped,
    // are ignored.
    auto give = [waits, answer](Answer given) {
        {
            std::lock_guard lock(waits->mutex);
            if (!answer->has_value())
                *answer = std::move(given);
        }
        waits->changed.notify_all();
    };
    // Nobody answers a dialog the queue drops without showing it: the queue closes at the end.
    struct Unshown {
        std::function<void()> end;
        bool shown = false;
        ~Unshown()
        {
            if (!shown)
                end();
        }
    };
    // After the reset below, the posted task holds the only reference, so destroying the task
    // without running it fires end() and wakes the waiter.
    auto unshown = std::make_shared<Unshown>();
    unshown->end = [give, unanswered] { give(unanswered); };
    post_to_main([show = std::move(show), give, unshown] {
        unshown->shown = true;
        show(give);
    });
    // Without this reset, the local reference would keep Unshown alive through the wait, and a
    // dropped task would leave the waiter blocked until the waits end.
    unshown.reset();
    std::unique_lock lock(waits->mutex);
    waits->changed.wait(lock, [&] { return answer->has_value() || waits->ended; });
    // A wake caused by the end of the waits, with no answer given, yields `unanswered`.
    return answer->has_value() ? std::move(**answer) : unanswered;
}

// The flag is set under the lock and the notify comes after it; from then on every wait, current
// or later, returns at once.
void Platform::end_dialog_waits()
{
    {
        std::lock_guard lock(m_dialog_waits->mutex);
        m_dialog_waits->ended = true;
    }
    m_dialog_waits->changed.notify_all();
}

Confirmation Platform::confirm_dialog(ConfirmDialog dialog)
{
    // The backend's bool becomes Confirmed or Refused; Unanswered only comes from a dropped task
    // or the loop's end.
    return wait_for_dialog<Confirmation>(
        Confirmation::Unanswered, [this, dialog](std::function<void(Confirmation)> done) {
            do_show_confirm(dialog, [done = std::move(done)](bool confirmed) {
                done(confirmed ? Confirmation::Confirmed : Confirmation::Refused);
            });
        });
}

MessageEnd Platform::message_dialog(MessageDialog dialog)
{
    return wait_for_dialog<MessageEnd>(MessageEnd::Unanswered, [this, dialog](std::function<void(MessageEnd)> done) {
        do_show_message(dialog, [done = std::move(done)] { done(MessageEnd::Closed); });
    });
}

// A cancelled file dialog is still answered, with no path and unanswered false; only a dialog
// nobody answered sets unanswered.
FileChoice Platform::file_dialog(FileDialog dialog)
{
    return wait_for_dialog<FileChoice>(
        FileChoice { .unanswered = true }, [this, dialog](std::function<void(FileChoice)> done) {
            do_show_file_dialog(dialog, [done = std::move(done)](std::optional<std::filesystem::path> path) {
                done(FileChoice { .path = std::move(path) });
            });
        });
}

// Main-thread versions that return at once and report through `done` instead of blocking.
void Platform::show_confirm_dialog(ConfirmDialog dialog, std::function<void(bool)> done)
{
    assert_main_thread();
    do_show_confirm(dialog, std::move(done));
}

void Platform::show_message_dialog(MessageDialog dialog, std::function<void()> done)
{
    assert_main_thread();
    do_show_message(dialog, std::move(done));
}

void Platform::show_file_dialog(FileDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done)
{
    assert_main_thread();
    do_show_file_dialog(dialog, std::move(done));
}

Result<void> Platform::open_url(std::string const& url)
{
    // Runs the opener on the main thread and waits for it: an error from the waiting itself is
    // returned as it is, otherwise the opener's own result.
    auto outcome = post_to_main_and_wait([this, url] { return do_open_url(url); });
    if (outcome.is_error())
        return outcome.release_error();
    return outcome.release_value();
}

Result<void> Platform::reveal_path(std::filesystem::path const& path)
{
    auto outcome = post_to_main_and_wait([this, path] { return do_reveal_path(path); });
    if (outcome.is_error())
        return outcome.release_error();
    return outcome.release_value();
}

// The ready handler runs at most once; if it fails, the failure is logged and the loop exits with
// code 1.
void Platform::on_ready()
{
    if (m_ready)
        return;
    m_ready = true;
    if (!m_ready_handler)
        return;
    auto outcome = m_ready_handler();
    if (outcome.is_error()) {
        support::log_failure(texts::setup_failed_line, outcome.error());
        do_exit(1);
    }
}

void Platform::on_run_event(RunEvent const& event)
{
    if (m_run_event_handler)
        m_run_event_handler(event);
}

void Platform::on_menu(std::string const& id)
{
    if (m_menu_handler)
        m_menu_handler(id);
}

CloseVerdict Platform::on_close_request(std::string const& label)
{
    // A window marked not closable is kept without asking the handler; with no handler, every
    // other request closes.
    if (auto it = m_windows.find(label); it != m_windows.end() && !it->second.closable)
        return CloseVerdict::Keep;
    if (!m_close_request_handler)
        return CloseVerdict::Close;
    return m_close_request_handler(label);
}

void Platform::on_window_destroyed(std::string const& label)
{
    // Erasing the record first makes is_shown and answer_call fail for work still queued from this
    // window.
    m_windows.erase(label);
    // Nobody waits for the answers of its calls that have not started.
    drop_page_calls(label, "the window closed");
}

void Platform::drop_page_calls(std::string const& label, std::string_view why)
{
    // Counts queued calls dropped from both pools; one dropped call logs "1 call dropped before it
    // started: the window closed".
    auto const dropped = m_readers->drop_window(label) + m_pool->drop_window(label);
    if (dropped == 0)
        return;
    support::log_error("window " + label,
        Error::make(ErrorCode::Cancelled, {},
            std::to_string(dropped)
                + (dropped == 1 ? " call dropped before it started: " : " calls dropped before they started: ")
                + std::string(why)));
}

NavigationVerdict Platform::on_navigation(std::string const& label, NavigationRequest const& request)
{
    auto it = m_windows.find(label);
    // With no record or no filter, every navigation is allowed.
    if (it == m_windows.end() || !it->second.navigation_filter)
        return NavigationVerdict::Allow;
    auto verdict = it->second.navigation_filter(label, request);
    // A sub-frame never throws its address to the system browser.
    if (verdict == NavigationVerdict::OpenInBrowser && request.frame != FrameKind::Main)
        return NavigationVerdict::Cancel;
    return verdict;
}

void Platform::on_page_load(std::string const& label, PageLoad const& load)
{
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    // A new document starts without listeners, and with none of the old page's calls waiting:
    // their answers would reach nobody.
    if (load.stage == PageLoadStage::Started) {
        // Raising the document number makes main-thread work already queued for the old page fail
        // is_shown.
        ++it->second.document;
        it->second.listeners.clear();
        it->second.shown_url = load.url;
        it->second.blank = false;
        drop_page_calls(label, "a new page");
    }
    if (it->second.page_load_handler) {
        // The copy keeps the handler alive while it runs, even if it closes the window and
        // destroys the record holding it.
        auto handler = it->second.page_load_handler; // the handler may close the window
        handler(label, load);
    }
}

void Platform::on_web_process_ended(std::string const& label)
{
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    // Reload times form a sliding window: if the period is 60 s and the limit is 3, crashes at 0,
    // 10 and 20 s leave three entries, so a crash at 30 s blanks the window; at 70 s the entries
    // at 0 and 10 are gone and it reloads.
    auto& reloads = it->second.reloads;
    auto now = std::chrono::steady_clock::now();
    while (!reloads.empty() && now - reloads.front() >= m_limits.web_process_reload_period)
        reloads.pop_front();
    // Whether or not it reloads, the old page's listeners and queued calls are discarded, since
    // its document is gone.
    ++it->second.document;
    it->second.listeners.clear();
    drop_page_calls(label, "its web process ended");
    if (reloads.size() >= web_process_reloads_per_minute) {
        support::log_error("window " + label,
            Error::make(
                ErrorCode::Failed, {}, "its web process ended too often; it stays blank until it is shown again"));
        it->second.blank = true;
        return;
    }
    reloads.push_back(now);
    (void)do_navigate(label, it->second.shown_url);
}

void Platform::load_blank_window(std::string const& label)
{
    // Callers have checked the label first, so operator[] finds an existing record here and never
    // makes one.
    auto& record = m_windows[label];
    if (!record.blank)
        return;
    // A person asked for the window: one more try, which the guard above does not count.
    record.blank = false;
    record.listeners.clear();
    (void)do_navigate(label, record.shown_url);
}

std::optional<std::filesystem::path> Platform::on_download(
    std::string const& label, std::string const& url, std::string_view proposed_name)
{
    auto it = m_windows.find(label);
    if (it == m_windows.end() || !it->second.download_handler)
        return std::nullopt;
    auto destination
        = it->second.download_handler(label, DownloadRequest { url, sanitize_download_name(proposed_name) });
    if (!destination || destination->empty())
        return std::nullopt;
    std::error_code error;
    // Anything already at the destination, even a dangling link, refuses the download; an error
    // reading its status gives type none, which refuses it too.
    if (std::filesystem::symlink_status(*destination, error).type() != std::filesystem::file_type::not_found)
        return std::nullopt; // never overwrite, nor follow a link someone left there
    return destination;
}

std::string const& Platform::window_token(std::string const& label) const
{
    auto it = m_windows.find(label);
    // The label must exist; this is only called for windows known to be open.
    VERIFY(it != m_windows.end());
    return it->second.token;
}

void Platform::on_bridge_message(std::string const& label, MessageText message_text)
{
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    auto const& record = it->second;
    // The window check judges the address the window showed when the call came.
    auto incoming = std::make_shared<Incoming const>(
        Incoming { label, record.token, record.serial, record.document, do_url(label), std::move(message_text) });
    m_readers->run_for_window(label, [this, incoming] { read_message(*incoming); });
}

bool Platform::wait_until_messages_read(std::chrono::milliseconds limit)
{
    return m_readers->wait_until_idle(limit);
}

// Runs on a reader thread; only the main queue is used from here.
void Platform::read_message(Incoming const& incoming)
{
    auto const message_text = incoming.text.view();
    // Only the window's poster knows the token, and puts it first, then the call's id: nothing
    // else of a message without them is read, and there is no call to answer.
    auto const head = bridge_message_head(incoming.token);
    if (!message_text.starts_with(head))
        return;
    auto const after_head = message_text.substr(head.size());
    // The id must start with a quote and close within bridge_call_id_limit characters: for
    // ["ab12","kind"...] the closing quote is at 5 and the id is "ab12"; a longer id finds no
    // quote and the message is ignored.
    auto const id_end = after_head.substr(0, bridge_call_id_limit + 2).find('"', 1);
    if (!after_head.starts_with('"') || id_end == std::string_view::npos)
        return;
    auto const call = std::string(after_head.substr(1, id_end - 1));
    // Only lowercase letters, digits and '-' may appear in an id, so it can be sent back as it
    // stands.
    if (call.empty() || call.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
        return;
    auto reply = [this, label = incoming.label, serial = incoming.serial, call](
                     Answer answer) { answer_call(label, serial, call, answer); };
    auto const invalid = std::string(texts::bridge_message_invalid);
    // The size is checked only after the id is read, so an oversized message still gets an answer
    // (a refusal) under its call id.
    if (message_text.size() > bridge_message_limit) {
        Responder(m_main_queue, {}, std::move(reply)).reject(invalid);
        return;
    }
    // The envelope is read with the strict reader's depth limit; the arguments of a command
    // come as text of their own, read below, so a call too deep to read still gets an answer
    // that names its command.
    auto parsed = support::parse_json_strict(message_text);
    if (parsed.is_error() || !parsed.value().is_object()) {
        Responder(m_main_queue, {}, std::move(reply)).reject(invalid);
        return;
    }
    auto message = parsed.release_value();
    auto kind_field = message.find("kind");
    if (kind_field == message.end() || !kind_field->is_string()) {
        Responder(m_main_queue, {}, std::move(reply)).reject(invalid);
        return;
    }
    auto const kind = kind_field->get<std::string>();
    auto name = message.find("name");
    bool named = kind == "invoke" && name != message.end() && name->is_string();
    // Invoke calls are named by their command; every other kind is named by the kind itself.
    Responder responder(m_main_queue, named ? name->get<std::string>() : kind, std::move(reply));
    // What goes on runs on the main thread, unless the page has gone meanwhile; a call dropped
    // there answers through its responder.
    auto on_main = [this, label = incoming.label, serial = incoming.serial, document = incoming.document](
                       std::function<void()> rest) {
        m_main_queue->post([this, label, serial, document, rest = std::move(rest)] {
            if (is_shown(label, serial, document))
                rest();
        });
    };
    if (kind != "invoke") {
        // The message and responder sit behind shared pointers so the task can be a copyable
        // std::function while both are moved, not copied.
        auto shared_message = std::make_shared<Json>(std::move(message));
        auto shared_responder = std::make_shared<Responder>(std::move(responder));
        on_main([this, label = incoming.label, shared_message, shared_responder] {
            handle_bridge_call(label, std::move(*shared_message), std::move(*shared_responder));
        });
        return;
    }
    // An invoke without a text name is refused as invalid.
    if (!named) {
        responder.reject(invalid);
        return;
    }
    // Missing args read as an empty object; an args value that is not text, or text that is not
    // valid JSON, refuses the call and names the command.
    auto args = Json::object();
    if (auto given = message.find("args"); given != message.end()) {
        // Anything but text is refused as empty text would be.
        auto read = support::parse_json_strict(
            given->is_string() ? std::string_view(given->get_ref<std::string const&>()) : std::string_view {});
        if (read.is_error()) {
            responder.reject(texts::arguments_unreadable(name->get<std::string>()));
            return;
        }
        args = read.release_value();
    }
    auto command_call = std::make_shared<CommandCall>(CommandCall {
        .name = name->get<std::string>(),
        .args = std::move(args),
        .window = CallingWindow { incoming.label, incoming.url },
        .responder = std::move(responder),
    });
    std::function<void()> rest;
    // The command reader runs on this reader thread; returning no continuation after answering
    // ends the call, while no continuation and no answer falls through to the main-thread handler.
    if (m_command_reader) {
        rest = m_command_reader(*command_call);
        if (!rest && !command_call->responder.is_pending())
            return;
    }
    if (!rest)
        rest = [this, command_call] { handle_command_call(*command_call); };
    on_main(std::move(rest));
}

// True only for the same window creation (serial) still showing the same document.
bool Platform::is_shown(std::string const& label, unsigned long long serial, unsigned long long document) const
{
    auto it = m_windows.find(label);
    return it != m_windows.end() && it->second.serial == serial && it->second.document == document;
}

void Platform::handle_command_call(CommandCall& call)
{
    // The handler reports whether it took the call; an untaken call still pending is refused as
    // unknown, and a taken one is left to the handler to answer.
    bool handled = m_command_handler && m_command_handler(call);
    if (!handled && call.responder.is_pending())
        call.responder.reject(texts::command_not_found(call.name));
}

void Platform::answer_call(
    std::string const& label, unsigned long long serial, std::string const& call, Answer const& answer)
{
    // A window that has gone, or another one under its label, has nobody waiting for it; a page
    // that has gone from the window is told by its poster (bridge_script.h).
    auto it = m_windows.find(label);
    // Only the window's serial is checked here, not its document.
    if (it == m_windows.end() || it->second.serial != serial)
        return;
    do_answer_call(label, call, reply_text(answer.ok, answer.value));
}

// Runs on the main thread, and each action checks its grant against the address shown now.
void Platform::handle_bridge_call(std::string const& label, Json message, Responder responder)
{
    auto kind = message["kind"].get<std::string>();
    auto url = do_url(label);
    auto text_field = [&](char const* key) -> std::optional<std::string> {
        auto it = message.find(key);
        if (it == message.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };

    // refuse returns void, so `return refuse(kind)` both refuses and leaves.
    auto refuse = [&](std::string_view what) { responder.reject(texts::framework_refused(what)); };
    if (kind == "listen" || kind == "unlisten") {
        auto event = text_field("event");
        auto id = message.find("id");
        // Listen and unlisten need a text event and an integer id, or the message is invalid.
        if (!event || id == message.end() || !id->is_number_integer()) {
            responder.reject(std::string(texts::bridge_message_invalid));
            return;
        }
        bool listen = kind == "listen";
        if (!m_capabilities.allows(label, url, listen ? FrameworkAction::Listen : FrameworkAction::Unlisten))
            return refuse(kind);
        auto& listeners = m_windows[label].listeners;
        std::pair<std::string, long long> entry { *event, id->get<long long>() };
        if (listen) {
            listeners.insert(entry);
        } else if (auto found = listeners.find(entry); found != listeners.end()) {
            listeners.erase(found);
        }
        responder.resolve(nullptr);
        return;
    }
    if (kind == "emit") {
        auto event = text_field("event");
        if (!event) {
            responder.reject(std::string(texts::bridge_message_invalid));
            return;
        }
        if (!m_capabilities.allows(label, url, FrameworkAction::Emit))
            return refuse(kind);
        auto payload = message.find("payload");
        // A missing payload is sent as null; the event goes out through emit, so it reaches
        // windows after this call has finished.
        emit(*event, payload == message.end() ? Json() : std::move(*payload));
        responder.resolve(nullptr);
        return;
    }
    if (kind == "start_dragging") {
        if (!m_capabilities.allows(label, url, FrameworkAction::StartDragging))
            return refuse(kind);
        do_start_dragging(label);
        responder.resolve(nullptr);
        return;
    }
    if (kind == "toggle_maximize") {
        if (!m_capabilities.allows(label, url, FrameworkAction::ToggleMaximize))
            return refuse(kind);
        do_toggle_maximize(label);
        responder.resolve(nullptr);
        return;
    }
    // Any other kind is answered as an unknown command named by its kind.
    responder.reject(texts::command_not_found(kind));
}

}
