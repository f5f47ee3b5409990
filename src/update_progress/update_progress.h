#pragma once

#include "platform/platform.h"
#include "update_progress/update_phase.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace update_progress {

inline constexpr std::string_view progress_page = "update-progress.html";

struct ProgressOptions {
    std::chrono::milliseconds push_interval { 100 }; // at most one byte push per interval
};

// The progress window of an accepted update. The installation flow holds the only strong
// reference; the window's hooks hold weak ones. Releasing the tracker destroys the window (or
// keeps it from ever being made). Reports may come from any thread: they update the snapshot
// under the tracker's lock and hand the page script to the main thread after letting go.
class UpdateProgress : public std::enable_shared_from_this<UpdateProgress> {
public:
    // Makes the tracker {version, downloading, 0, no total} and asks the main thread for its
    // window: "update-progress-<n>", invisible until its page has loaded, not closable.
    static std::shared_ptr<UpdateProgress> start(platform::Platform&, std::string version, ProgressOptions = {});
    ~UpdateProgress();
    UpdateProgress(UpdateProgress const&) = delete;
    UpdateProgress& operator=(UpdateProgress const&) = delete;

    // Downloading only: `received` never goes down; a total counts when given (and not 0) now or
    // before and is not smaller than `received`. Pushed when the page is ready, at most once per
    // push interval.
    void report_bytes(std::uint64_t received, bool has_total, std::uint64_t total);
    // Only a later phase is taken; it is pushed at once when the page is ready.
    void set_phase(UpdatePhase);

    std::string const& label() const { return m_label; }
    Snapshot snapshot() const;

private:
    UpdateProgress(platform::Platform&, std::string label, std::string version, ProgressOptions);
    static void make_window(
        platform::Platform&, std::string label, std::string first_script, std::weak_ptr<UpdateProgress>);
    static void on_page_load(
        std::weak_ptr<UpdateProgress> const&, platform::Platform&, std::string const& label, platform::PageLoad const&);
    void push(std::string script) const;

    platform::Platform* m_platform;
    std::string m_label;
    ProgressOptions m_options;
    mutable std::mutex m_mutex;
    Snapshot m_snapshot;
    std::optional<std::uint64_t> m_total_given; // the last total given, kept while later reports lack one
    std::optional<std::chrono::steady_clock::time_point> m_last_push;
    bool m_ready = false;
};

// The navigation rule of the progress window: exactly "about:blank" or the progress page itself
// (our scheme and host, path "/update-progress.html", nothing else).
bool is_progress_page_url(std::string_view url);
platform::NavigationVerdict keep_to_progress_page(std::string const& label, platform::NavigationRequest const&);

}
