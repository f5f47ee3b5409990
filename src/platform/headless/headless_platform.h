#pragma once

#include "platform/platform.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

// The platform in memory, for tests: it records what the application asked (windows, menus,
// scripts, opened addresses, dialogs) and lets the test play the user and the pages: answer
// dialogs, fire navigations, page loads, downloads, menu choices, close requests, run events
// and page commands. Main-thread work queues until the test pumps it.
namespace platform {

class HeadlessPlatform final : public Platform {
public:
    explicit HeadlessPlatform(PlatformLimits = {});
    ~HeadlessPlatform() override;

    // --- the main queue ------------------------------------------------------------------------
    // Runs the timers that are due and what is queued now (and what those tasks queue), on this
    // thread, once the pages' messages sent so far have been read; returns how many ran. Timers
    // keep the real time.
    std::size_t pump();
    // Pumps until `done` holds or the deadline passes; returns whether it holds.
    bool pump_until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Timers started and not yet ended.
    std::size_t timers() const { return m_timers.size(); }
    // Ticks run so far, of every timer.
    std::size_t timer_ticks() const { return m_timer_ticks; }

    // --- what the application asked ------------------------------------------------------------
    struct WindowState {
        WindowOptions options; // as created (handlers included)
        std::vector<std::string> scripts; // document-start scripts of the page's world, the bridge's first
        std::string bridge_script; // the bridge's poster, in its own world
        std::string url;
        std::string title;
        Size size;
        std::optional<Size> min_size;
        bool visible = true;
        bool focused = false;
        bool minimized = false;
        bool maximized = false;
        int centred = 0;
        int drags = 0;
        std::vector<std::string> evaluated_scripts;
        std::vector<std::string> navigations; // addresses the application loaded in the window
        std::vector<std::pair<std::string, Json>> delivered_events;
        int answers = 0; // answers handed to the page's calls
    };
    WindowState const* window(std::string const& label) const;
    WindowState* window(std::string const& label);
    std::optional<Submenu> const& app_menu() const { return m_menu; }
    std::vector<std::string> const& opened_urls() const { return m_opened_urls; }
    std::vector<std::filesystem::path> const& revealed_paths() const { return m_revealed_paths; }
    std::optional<int> exit_code() const { return m_exit_code; }
    bool ran_ready() const { return m_ran_ready; }

    // --- playing the user and the pages --------------------------------------------------------
    // Runs the ready handler as the loop's start would.
    void start();
    void fire_run_event(RunEvent const&);
    void fire_menu(std::string const& id);
    // The user's close button: the close request handler decides.
    void fire_close_request(std::string const& label);
    // The page navigates; the window's URL follows when a main-frame navigation is allowed.
    NavigationVerdict fire_navigation(std::string const& label, NavigationRequest const&);
    void fire_page_load(std::string const& label, std::string const& url, PageLoadStage);
    // The window's web process crashed or was killed.
    void fire_web_process_ended(std::string const& label) { on_web_process_ended(label); }
    std::optional<std::filesystem::path> fire_download(
        std::string const& label, std::string const& url, std::string const& proposed_name);
    void set_minimized(std::string const& label, bool);

    // A page call through the bridge's poster (or, with SubFrame, a message that lacks the
    // window's token). It is read off this thread and taken, and its answer arrives, when the
    // test pumps; a message that is not answered leaves it not done.
    struct PageAnswer {
        bool done = false;
        bool ok = false;
        Json value;
    };
    std::shared_ptr<PageAnswer> page_invoke(
        std::string const& label, std::string const& command, Json args, BridgeSender = BridgeSender::TopFrame);
    std::shared_ptr<PageAnswer> page_listen(std::string const& label, std::string const& event, long long id = 1);
    std::shared_ptr<PageAnswer> page_emit(std::string const& label, std::string const& event, Json payload);
    // A message as raw text from the poster: `fields` follow the window's token and a call id,
    // as in R"("kind":"invoke","name":"x","args":"{}")".
    std::shared_ptr<PageAnswer> page_raw_message(std::string const& label, std::string const& fields);
    // A message exactly as given, whose answer is awaited under `call_id`, and the token a
    // window's poster puts in its messages.
    std::shared_ptr<PageAnswer> page_text(
        std::string const& label, std::string const& call_id, std::string const& text);
    std::string token_of(std::string const& label) const { return window_token(label); }
    std::shared_ptr<PageAnswer> page_framework_call(
        std::string const& label, std::string const& kind, BridgeSender = BridgeSender::TopFrame);

    // Dialogs: every dialog is recorded; the answerer (if set) answers it at once, otherwise it
    // waits until answer_dialog.
    struct DialogRecord {
        std::variant<MessageDialog, ConfirmDialog, FileDialog> dialog;
        bool answered = false;
    };
    struct DialogAnswer {
        bool confirmed = false;
        std::optional<std::filesystem::path> path {};
    };
    using DialogAnswerer = std::function<std::optional<DialogAnswer>(DialogRecord const&)>;
    void set_dialog_answerer(DialogAnswerer);
    std::vector<DialogRecord> dialogs() const; // any thread
    // Answers the oldest unanswered dialog; false when none waits.
    bool answer_dialog(DialogAnswer);

    // Failures to inject.
    void fail_opener(bool fail) { m_fail_opener = fail; }

private:
    class Queue;
    std::shared_ptr<PageAnswer> send_bridge(std::string const& label, Json message, BridgeSender);
    void record_dialog(std::variant<MessageDialog, ConfirmDialog, FileDialog>, std::function<void(DialogAnswer)>);

    int do_run() override;
    void do_exit(int code) override;
    void do_set_app_menu(Submenu const&) override;
    void do_start_timer(std::chrono::milliseconds interval, std::function<bool()> tick) override;
    std::size_t run_due_timers();
    Result<void> do_create_window(WindowOptions const&, WindowScripts const&) override;
    bool do_is_visible(std::string const& label) const override;
    std::optional<std::string> do_focused_window() const override;
    Result<void> do_show(std::string const& label) override;
    Result<void> do_hide(std::string const& label) override;
    Result<void> do_focus(std::string const& label) override;
    Result<void> do_unminimize(std::string const& label) override;
    void do_request_close(std::string const& label) override;
    void do_destroy(std::string const& label) override;
    Result<void> do_set_title(std::string const& label, std::string const& title) override;
    Result<void> do_set_size(std::string const& label, Size) override;
    Result<void> do_set_min_size(std::string const& label, Size) override;
    Result<void> do_center(std::string const& label) override;
    std::string do_url(std::string const& label) const override;
    Result<void> do_navigate(std::string const& label, std::string const& url) override;
    Result<void> do_evaluate_script(std::string const& label, std::string const& script) override;
    void do_deliver_event(std::string const& label, std::string const& event, Json const& payload) override;
    void do_answer_call(std::string const& label, std::string const& call_id, std::string const& reply_text) override;
    void do_start_dragging(std::string const& label) override;
    void do_toggle_maximize(std::string const& label) override;
    void do_show_confirm(ConfirmDialog const&, std::function<void(bool)>) override;
    void do_show_message(MessageDialog const&, std::function<void()>) override;
    void do_show_file_dialog(FileDialog const&, std::function<void(std::optional<std::filesystem::path>)>) override;
    Result<void> do_open_url(std::string const& url) override;
    Result<void> do_reveal_path(std::filesystem::path const& path) override;

    std::shared_ptr<Queue> m_queue;
    std::map<std::string, WindowState> m_window_states;
    std::optional<Submenu> m_menu;
    std::vector<std::string> m_opened_urls;
    std::vector<std::filesystem::path> m_revealed_paths;
    std::optional<int> m_exit_code;
    bool m_ran_ready = false;

    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds interval;
        std::function<bool()> tick;
    };
    std::vector<Timer> m_timers;
    std::size_t m_timer_ticks = 0;
    bool m_fail_opener = false;
    std::map<std::string, std::weak_ptr<PageAnswer>> m_waiting_calls; // by call id
    unsigned long long m_next_call = 1;

    mutable std::mutex m_dialog_mutex;
    DialogAnswerer m_answerer;
    std::vector<DialogRecord> m_dialogs;
    std::deque<std::pair<std::size_t, std::function<void(DialogAnswer)>>> m_waiting_dialogs;
};

}
