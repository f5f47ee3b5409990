#pragma once

#include "platform/blocking_pool.h"
#include "platform/capabilities.h"
#include "platform/command_call.h"
#include "platform/main_queue.h"
#include "platform/responder.h"
#include "platform/types.h"
#include "platform/workers.h"
#include "support/result.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

// How often a window is loaded again by itself after its web process ended, within
// PlatformLimits::web_process_reload_period.
inline constexpr std::size_t web_process_reloads_per_minute = 3;

// Who sent a bridge message: the window's poster, or something without the window's token.
enum class BridgeSender {
    TopFrame,
    SubFrame,
};

// A bridge message's text, kept in the buffer it was read into: handed to the thread that reads
// it without a copy. Any thread may release it.
struct MessageText {
    std::shared_ptr<char const> bytes; // owns them, with the means to free them
    std::size_t size = 0;

    static MessageText of(std::string text);
    std::string_view view() const { return { bytes.get(), size }; }
};

// Limits of the platform's shared rules; tests shrink them.
struct PlatformLimits {
    // Threads of the blocking pool, and how many tasks of one window may run on it at once.
    std::size_t blocking_threads = 32;
    std::size_t blocking_tasks_per_window = 8;
    // Threads that read the bridge's messages; each window's messages are read one at a time.
    std::size_t reading_threads = 4;
    // The time in which a window is loaded again at most web_process_reloads_per_minute times
    // by itself after its web process ended.
    std::chrono::milliseconds web_process_reload_period = std::chrono::minutes(1);
};

// The document-start scripts of a window's top frame.
struct WindowScripts {
    std::vector<std::string> page; // in the page's world: the bridge's half first, then the window's
    std::string bridge; // in bridge_world (bridge_script.h): the bridge's poster
};

// The application on the desktop: windows by label, each with a web view; the command bridge
// and events; menus, dialogs, the system opener; main-thread dispatch and the blocking pool.
//
// Threads. The thread that creates the platform is the main thread; it calls run(), and the
// loop calls every handler there. Unless a method says "any thread", call it on the main
// thread (checked: a call from another thread stops the program). From other threads use
// post_to_main / post_to_main_and_wait, the blocking dialogs, emit/emit_to, add_capability,
// open_url/reveal_path, exit and the blocking pool.
//
// Windows are found only by label; a method given a label with no window answers an error
// (ErrorCode::NotFound, texts::window_not_found).
class Platform {
public:
    virtual ~Platform();
    Platform(Platform const&) = delete;
    Platform& operator=(Platform const&) = delete;

    // --- threads -----------------------------------------------------------------------------
    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread; } // any thread
    void assert_main_thread() const;
    void assert_may_block() const; // stops the program on the main thread

    // Any thread. Always queues, even on the main thread, so nothing re-enters its caller.
    void post_to_main(std::function<void()> task);

    // Any thread. On the main thread runs `fn` inline. Elsewhere waits at most `limit` for the main
    // thread to run it; after TimedOut the task may still run later, so capture by value.
    template<typename Fn>
    auto post_to_main_and_wait(Fn fn, std::chrono::milliseconds limit = std::chrono::seconds(30))
        -> Result<std::invoke_result_t<Fn&>>;

    BlockingPool& blocking_pool() { return *m_pool; } // any thread
    Workers& workers() { return m_workers; } // any thread

    // Periodic work: runs `tick` on the main thread every `interval`, the first time one interval
    // from now, until it answers false or the loop ends. `tick` must not block: it hands what
    // blocks to the blocking pool. Any thread.
    void repeat_on_main(std::chrono::milliseconds interval, std::function<bool()> tick);

    // --- the application ---------------------------------------------------------------------
    // Runs the event loop until exit(); returns the exit code. The ready handler runs once when
    // the loop starts; the Exit run event is delivered after the loop has ended.
    int run();
    void exit(int code); // any thread; the loop ends soon after

    void set_ready_handler(std::function<Result<void>()>);
    void set_run_event_handler(RunEventHandler);
    void set_command_handler(CommandHandler);
    // Before the first window: the reader sees every call before the handler (command_call.h).
    void set_command_reader(CommandReader);
    void set_close_request_handler(CloseRequestHandler);
    void set_menu_handler(MenuHandler);
    // The application's menu bar: one submenu of items and separators; choosing an item calls
    // the menu handler with its id.
    void set_app_menu(Submenu);

    // --- windows ----------------------------------------------------------------------------
    Result<void> create_window(WindowOptions);
    bool has_window(std::string const& label) const;
    std::vector<std::string> window_labels() const;
    bool has_visible_window() const;
    Result<bool> is_window_visible(std::string const& label) const;
    // The window of the application the person is using (the one last focused) when it is
    // visible; a dialog that nobody's window asked for belongs to it.
    std::optional<std::string> focused_window() const;
    // Showing, focusing or unminimising a window is what a person asked for: a window left blank
    // because its web process ended too often (on_web_process_ended) loads its page again first.
    Result<void> show_window(std::string const& label);
    Result<void> hide_window(std::string const& label);
    Result<void> focus_window(std::string const& label);
    Result<void> unminimize_window(std::string const& label);
    // As if the user closed it: the close request handler may keep the window.
    Result<void> close_window(std::string const& label);
    Result<void> destroy_window(std::string const& label);
    Result<void> set_window_title(std::string const& label, std::string const& title);
    Result<void> set_window_size(std::string const& label, Size);
    Result<void> set_window_min_size(std::string const& label, Size);
    Result<void> center_window(std::string const& label);
    Result<std::string> window_url(std::string const& label) const;
    Result<void> navigate(std::string const& label, std::string const& url);
    // Runs `script` in the top frame's page; its result is not collected.
    Result<void> evaluate_script(std::string const& label, std::string const& script);

    // --- events and grants (any thread) -------------------------------------------------------
    // Hands `payload` to the listeners of `event` in every window (emit) or in one (emit_to),
    // where the window's page is granted listening.
    void emit(std::string event, Json payload);
    void emit_to(std::string label, std::string event, Json payload);
    Result<void> add_capability(Capability);
    CapabilityRegistry const& capabilities() const { return m_capabilities; }

    // --- dialogs -------------------------------------------------------------------------------
    // Blocking forms: any thread but the main one; the dialog runs on the main thread and the
    // caller waits for the user. Once the loop has ended nobody can answer: a dialog still open
    // then, and one asked for later, ends unanswered at once (Confirmation::Unanswered,
    // MessageEnd::Unanswered, FileChoice::unanswered), never as the person's refusal.
    Confirmation confirm_dialog(ConfirmDialog);
    MessageEnd message_dialog(MessageDialog);
    FileChoice file_dialog(FileDialog);
    // Main-thread forms: the answer comes to the callback, on the main thread.
    void show_confirm_dialog(ConfirmDialog, std::function<void(bool)>);
    void show_message_dialog(MessageDialog, std::function<void()>);
    void show_file_dialog(FileDialog, std::function<void(std::optional<std::filesystem::path>)>);

    // --- system opener (any thread) -----------------------------------------------------------
    Result<void> open_url(std::string const& url); // the default handler of the URL
    Result<void> reveal_path(std::filesystem::path const& path); // shows it in the file manager

protected:
    Platform(std::shared_ptr<MainQueue> main_queue, PlatformLimits limits);
    // Derived destructors call this first: stops the pool while the derived object still exists.
    void shut_down();
    std::shared_ptr<MainQueue> const& main_queue() const { return m_main_queue; }

    // What the implementation reports, on the main thread.
    void on_ready();
    void on_run_event(RunEvent const&);
    void on_menu(std::string const& id);
    CloseVerdict on_close_request(std::string const& label);
    // A window that goes, or whose top frame starts showing a new document (PageLoadStage::Started)
    // or whose web process ended, drops the page's calls that have not started (drop_page_calls).
    void on_window_destroyed(std::string const& label);
    NavigationVerdict on_navigation(std::string const& label, NavigationRequest const&);
    void on_page_load(std::string const& label, PageLoad const&);
    // The window's web process ended without being asked to (it crashed or was killed): the
    // window loads its last shown page again, or the page it was created with, at most
    // web_process_reloads_per_minute times a web_process_reload_period, so a page that ends its
    // process at once cannot keep it reloading. Past that the window stays blank until a person
    // shows, focuses or unminimises it, or the application loads a page in it.
    void on_web_process_ended(std::string const& label);
    std::optional<std::filesystem::path> on_download(
        std::string const& label, std::string const& url, std::string_view proposed_name);
    // One message of the bridge's poster (bridge_script.h), as text. Only the window it came from
    // and the address it shows are taken here; the message is read off the main thread, each
    // window's messages one at a time in the order they came, and the call then goes on here. A
    // message that names a call of the window's poster is answered exactly once, through
    // do_answer_call, unless the window has gone by then, or its page has gone before the message
    // was read; any other is dropped unread.
    void on_bridge_message(std::string const& label, MessageText message_text);
    // Waits at most `limit` until every message given so far has been read and the rest of its
    // call posted to the main thread; answers whether that happened. Not on a reading thread.
    bool wait_until_messages_read(std::chrono::milliseconds limit);
    // The token a window's top frame carries (the bridge's poster holds it).
    std::string const& window_token(std::string const& label) const;

private:
    struct WindowRecord {
        std::string token;
        unsigned long long serial = 0; // tells this window from a later one of the same label
        unsigned long long document = 0; // tells the page shown from the pages before it
        NavigationFilter navigation_filter;
        DownloadHandler download_handler;
        PageLoadHandler page_load_handler;
        bool closable = true;
        std::multiset<std::pair<std::string, long long>> listeners; // (event, page's listener id)
        std::string shown_url; // the last page that started to show, else the first address
        std::deque<std::chrono::steady_clock::time_point> reloads; // after its web process ended
        bool blank = false; // its web process ended and it was not loaded again
    };

    // The blocking dialogs' waits, which the loop's end ends unanswered.
    struct DialogWaits;
    template<typename Answer>
    Answer wait_for_dialog(Answer unanswered, std::function<void(std::function<void(Answer)>)> show);
    void end_dialog_waits();

    // What a message's reader needs, taken on the main thread when it came.
    struct Incoming {
        std::string label;
        std::string token;
        unsigned long long serial = 0;
        unsigned long long document = 0;
        std::string url;
        MessageText text;
    };
    void deliver_event(std::optional<std::string> const& label, std::string const& event, Json const& payload);
    // On a reading thread.
    void read_message(Incoming const&);
    // On the main thread: whether the page a message came from is still the window's.
    bool is_shown(std::string const& label, unsigned long long serial, unsigned long long document) const;
    // On the main thread: a command call the reader left to the command handler, and the other
    // kinds of call.
    void handle_command_call(CommandCall&);
    void handle_bridge_call(std::string const& label, Json message, Responder);
    // The window shows a new page, or none: its calls that have not started are dropped, with
    // one line for the lot that names `why`.
    void drop_page_calls(std::string const& label, std::string_view why);
    void answer_call(std::string const& label, unsigned long long serial, std::string const& call, Answer const&);
    // A window left blank by on_web_process_ended loads its page again; others are left alone.
    void load_blank_window(std::string const& label);
    Result<void> require_window(std::string const& label) const;

    // The implementation's side; called on the main thread with a label that has a window.
    virtual int do_run() = 0;
    virtual void do_exit(int code) = 0;
    virtual void do_set_app_menu(Submenu const&) = 0;
    virtual void do_start_timer(std::chrono::milliseconds interval, std::function<bool()> tick) = 0;
    virtual Result<void> do_create_window(WindowOptions const&, WindowScripts const&) = 0;
    virtual bool do_is_visible(std::string const& label) const = 0;
    virtual std::optional<std::string> do_focused_window() const = 0; // a label that has a window
    virtual Result<void> do_show(std::string const& label) = 0;
    virtual Result<void> do_hide(std::string const& label) = 0;
    virtual Result<void> do_focus(std::string const& label) = 0;
    virtual Result<void> do_unminimize(std::string const& label) = 0;
    virtual void do_request_close(std::string const& label) = 0; // reports through on_close_request
    virtual void do_destroy(std::string const& label) = 0; // reports through on_window_destroyed
    virtual Result<void> do_set_title(std::string const& label, std::string const& title) = 0;
    virtual Result<void> do_set_size(std::string const& label, Size) = 0;
    virtual Result<void> do_set_min_size(std::string const& label, Size) = 0;
    virtual Result<void> do_center(std::string const& label) = 0;
    virtual std::string do_url(std::string const& label) const = 0;
    virtual Result<void> do_navigate(std::string const& label, std::string const& url) = 0;
    virtual Result<void> do_evaluate_script(std::string const& label, std::string const& script) = 0;
    virtual void do_deliver_event(std::string const& label, std::string const& event, Json const& payload) = 0;
    // Hands `reply_text` to the call `call_id` of the window's bridge (bridge_answer_script).
    virtual void do_answer_call(std::string const& label, std::string const& call_id, std::string const& reply_text)
        = 0;
    virtual void do_start_dragging(std::string const& label) = 0;
    virtual void do_toggle_maximize(std::string const& label) = 0;
    virtual void do_show_confirm(ConfirmDialog const&, std::function<void(bool)>) = 0;
    virtual void do_show_message(MessageDialog const&, std::function<void()>) = 0;
    virtual void do_show_file_dialog(FileDialog const&, std::function<void(std::optional<std::filesystem::path>)>) = 0;
    virtual Result<void> do_open_url(std::string const& url) = 0;
    virtual Result<void> do_reveal_path(std::filesystem::path const& path) = 0;

    std::thread::id m_main_thread;
    PlatformLimits m_limits;
    std::shared_ptr<MainQueue> m_main_queue;
    std::unique_ptr<BlockingPool> m_pool;
    std::shared_ptr<DialogWaits> m_dialog_waits;
    // The bridge's readers: one lane a window, one message of it at a time.
    std::unique_ptr<BlockingPool> m_readers;
    Workers m_workers;
    CapabilityRegistry m_capabilities;
    std::map<std::string, WindowRecord> m_windows;
    unsigned long long m_next_window_serial = 1;
    bool m_ready = false;
    std::function<Result<void>()> m_ready_handler;
    RunEventHandler m_run_event_handler;
    CommandHandler m_command_handler;
    CommandReader m_command_reader; // set before the first message, then only read
    CloseRequestHandler m_close_request_handler;
    MenuHandler m_menu_handler;
};

template<typename Fn>
auto Platform::post_to_main_and_wait(Fn fn, std::chrono::milliseconds limit) -> Result<std::invoke_result_t<Fn&>>
{
    using Value = std::invoke_result_t<Fn&>;
    if (is_main_thread()) {
        if constexpr (std::is_void_v<Value>) {
            fn();
            return {};
        } else {
            return fn();
        }
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>> value;
    };
    // Tells the waiter when the queue drops the task without running it.
    struct Guard {
        std::shared_ptr<Waiter> waiter;
        ~Guard()
        {
            if (!waiter)
                return;
            std::lock_guard lock(waiter->mutex);
            if (!waiter->finished) {
                waiter->abandoned = true;
                waiter->done.notify_all();
            }
        }
    };
    auto waiter = std::make_shared<Waiter>();
    auto guard = std::make_shared<Guard>();
    guard->waiter = waiter;
    post_to_main([fn = std::move(fn), waiter, guard]() mutable {
        if constexpr (std::is_void_v<Value>) {
            fn();
            std::lock_guard lock(waiter->mutex);
            waiter->value.emplace(true);
            waiter->finished = true;
        } else {
            auto value = fn();
            std::lock_guard lock(waiter->mutex);
            waiter->value.emplace(std::move(value));
            waiter->finished = true;
        }
        waiter->done.notify_all();
    });
    guard.reset();
    std::unique_lock lock(waiter->mutex);
    if (!waiter->done.wait_for(lock, limit, [&] { return waiter->finished || waiter->abandoned; }))
        return Error::make(ErrorCode::TimedOut, std::string(texts::main_thread_timed_out), "post_to_main_and_wait");
    if (!waiter->finished)
        return Error::make(ErrorCode::Cancelled, std::string(texts::main_thread_gone), "main queue closed");
    if constexpr (std::is_void_v<Value>)
        return {};
    else
        return std::move(*waiter->value);
}

}
