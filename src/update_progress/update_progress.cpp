/*
 * Tracks one update's progress from any thread and mirrors it into a hidden, non-closable window
 * that is handled only on the main thread. start posts make_window to the main thread. On each
 * finished load, on_page_load marks the page ready, sends the current snapshot and shows the
 * window. report_bytes and set_phase change the snapshot under the mutex and, once the page is
 * ready, hand a script to push, which posts it to the main thread. Main-thread tasks reach the
 * tracker only through weak pointers or a copied label and platform pointer, and the destructor
 * posts the window's destruction.
 */
#include "update_progress/update_progress.h"

#include "platform/app_url.h"
#include "update_progress/texts.h"

#include <atomic>

namespace update_progress {

namespace {

// A process-wide counter, so each tracker's window label gets its own number; fetch_add keeps
// concurrent starts from drawing the same one.
std::atomic<std::uint64_t> s_next_label { 0 };

}

bool is_progress_page_url(std::string_view url)
{
    // Our own page URL has no user, port, query or fragment: anything added to it differs.
    return url == platform::app_page_url(progress_page);
}

platform::NavigationVerdict keep_to_progress_page(std::string const&, platform::NavigationRequest const& request)
{
    // Every other navigation is cancelled, including the progress page URL with anything appended.
    if (request.url == "about:blank" || is_progress_page_url(request.url))
        return platform::NavigationVerdict::Allow;
    return platform::NavigationVerdict::Cancel;
}

UpdateProgress::UpdateProgress(
    platform::Platform& platform, std::string label, std::string version, ProgressOptions options)
    : m_platform(&platform)
    , m_label(std::move(label))
    , m_options(options)
    , m_snapshot {
        .version = std::move(version), .phase = UpdatePhase::Downloading, .received = 0, .total = std::nullopt
    }
{
}

std::shared_ptr<UpdateProgress> UpdateProgress::start(
    platform::Platform& platform, std::string version, ProgressOptions options)
{
    auto label = "update-progress-" + std::to_string(s_next_label.fetch_add(1));
    std::shared_ptr<UpdateProgress> tracker(new UpdateProgress(platform, label, std::move(version), options));
    // The first script is built before any report can arrive, so the window's document starts with
    // the initial snapshot.
    auto first_script = progress_script(tracker->m_snapshot);
    std::weak_ptr<UpdateProgress> weak = tracker;
    // Only a weak pointer goes to the main thread, so a tracker released before the task runs is
    // not kept alive, and no window is made.
    platform.post_to_main([&platform, label, first_script, weak] { make_window(platform, label, first_script, weak); });
    return tracker;
}

UpdateProgress::~UpdateProgress()
{
    auto* platform = m_platform;
    // The task copies the platform pointer and label because the tracker is gone when it runs;
    // has_window covers a window that was never made or failed to be created.
    platform->post_to_main([platform, label = m_label] {
        if (platform->has_window(label))
            (void)platform->destroy_window(label);
    });
}

void UpdateProgress::make_window(
    platform::Platform& platform, std::string label, std::string first_script, std::weak_ptr<UpdateProgress> weak)
{
    if (weak.expired())
        return;
    platform::WindowOptions options {
        .label = label,
        .url = platform::app_page_url(progress_page),
        .title = std::string(texts::window_title),
        .size = { 480, 282 },
        .min_size = platform::Size { 350, 245 },
        .centered = true,
        .document_start_scripts = {},
        .navigation_filter = keep_to_progress_page,
        .download_handler = {},
        .page_load_handler = [weak, &platform](std::string const& label,
                                 platform::PageLoad const& load) { on_page_load(weak, platform, label, load); },
        .frame = platform::WindowFrame::System,
        .visible = false,
        .closable = false,
    };
    // As a document start script, the snapshot is on the page before its first load event.
    if (!first_script.empty())
        options.document_start_scripts.push_back(std::move(first_script));
    // Without a window the update goes on; nobody is told.
    if (platform.create_window(std::move(options)).is_error())
        return;
    // The tracker may be released while create_window runs; the window just made is then destroyed
    // here.
    if (weak.expired())
        (void)platform.destroy_window(label);
}

void UpdateProgress::on_page_load(std::weak_ptr<UpdateProgress> const& weak, platform::Platform& platform,
    std::string const& label, platform::PageLoad const& load)
{
    auto tracker = weak.lock();
    if (!tracker || !is_progress_page_url(load.url))
        return;
    std::string script;
    {
        std::lock_guard lock(tracker->m_mutex);
        // Any stage other than Finished, such as a new load starting, clears readiness, so pushes
        // pause until the page has loaded again.
        tracker->m_ready = load.stage == platform::PageLoadStage::Finished;
        if (!tracker->m_ready)
            return;
        // The script is built under the lock but evaluated after the lock is released, so the
        // platform calls never run while the tracker's mutex is held.
        script = progress_script(tracker->m_snapshot);
    }
    if (!script.empty())
        (void)platform.evaluate_script(label, script);
    (void)platform.show_window(label);
}

void UpdateProgress::push(std::string script) const
{
    if (script.empty())
        return;
    auto* platform = m_platform;
    platform->post_to_main([platform, label = m_label, script = std::move(script)] {
        if (platform->has_window(label))
            (void)platform->evaluate_script(label, script);
    });
}

void UpdateProgress::report_bytes(std::uint64_t received, bool has_total, std::uint64_t total)
{
    std::string script;
    {
        std::lock_guard lock(m_mutex);
        if (m_snapshot.phase != UpdatePhase::Downloading)
            return;
        m_snapshot.received = std::max(m_snapshot.received, received);
        // A total of 0 counts as unknown. A remembered total is shown only while it is not below
        // received: a total of 100 followed by 150 received shows no total, and a total reappears
        // when a later report gives 200.
        if (has_total && total != 0)
            m_total_given = total;
        if (m_total_given && *m_total_given >= m_snapshot.received)
            m_snapshot.total = m_total_given;
        else
            m_snapshot.total.reset();
        auto now = std::chrono::steady_clock::now();
        // Reports that are skipped still update the snapshot, so the next push or page load
        // carries them. The first push after the page is ready goes at once because m_last_push is
        // empty, and a page that is not ready leaves m_last_push unset.
        if (!m_ready || (m_last_push && now - *m_last_push < m_options.push_interval))
            return;
        m_last_push = now;
        script = progress_script(m_snapshot);
    }
    push(std::move(script));
}

void UpdateProgress::set_phase(UpdatePhase phase)
{
    std::string script;
    {
        std::lock_guard lock(m_mutex);
        // Equal or earlier phases are ignored; a phase change skips the push interval.
        if (phase <= m_snapshot.phase)
            return;
        m_snapshot.phase = phase;
        if (!m_ready)
            return;
        script = progress_script(m_snapshot);
    }
    push(std::move(script));
}

Snapshot UpdateProgress::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_snapshot;
}

}
