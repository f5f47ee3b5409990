#include "local_home/home_status.h"

#include "backend/local_state.h"
#include "config/app_context.h"
#include "local_home/backup_copy_problem.h"
#include "local_home/backup_list.h"
#include "platform/platform.h"
#include "support/home_origin.h"
#include "support/utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace local_home {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool exists_no_follow(fs::path const& path)
{
    std::error_code error;
    // symlink_status makes a dangling link count as taken, while an error reading the entry counts
    // as free.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

Json optional_text(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json system_name()
{
    // Null when USER is unset or is not valid UTF-8, so the status holds only valid text.
    char const* user = std::getenv("USER");
    if (!user || !support::utf8::is_valid(user))
        return nullptr;
    return user;
}

bool ask_tailnet_down(Services& services)
{
    auto report = services.hooks.tailscale_state();
    auto state = report.is_object() ? report.find("state") : report.end();
    // Anything but an object whose "state" is the string "on" counts as down, a malformed report
    // included.
    return !(report.is_object() && state != report.end() && state->is_string() && *state == "on");
}

// The tool may take seconds, so the status answers the last known state and asks again on a
// thread of its own, one question at a time; a changed answer goes to every window.
bool tailnet_down(Services& services)
{
    bool const last_known = services.state.tailnet_down.load();
    // exchange(true) lets only the caller that flips the flag start a worker; every other caller
    // just gets the cached answer.
    if (!services.state.tailnet_check_busy.exchange(true)) {
        services.platform.workers().start(std::string(tailnet_check_worker_name), [&services] {
            bool const down = ask_tailnet_down(services);
            bool const changed = services.state.tailnet_down.exchange(down) != down;
            // Busy is cleared before the emit, so building that status starts another check while
            // a public URL is set.
            services.state.tailnet_check_busy.store(false);
            if (changed)
                services.platform.emit("local-server://status", build_local_home_status(services));
        });
    }
    return last_known;
}

}

bool runtime_is_bundled(Services& services)
{
    if (!services.resources_dir)
        return false;
    auto resources = services.resources_dir();
    if (resources.is_error())
        return false;
    std::error_code error;
    return fs::is_regular_file(resources.value() / "runtime" / "lumaqcode-runtime", error);
}

fs::path next_erased_folder(fs::path const& data_dir, std::uint64_t now_ms)
{
    // For example, now_ms 5000 gives erased-5, then erased-5-2, erased-5-3 and so on while each
    // name exists.
    auto const base = "erased-" + std::to_string(now_ms / 1000);
    auto candidate = data_dir / base;
    for (int n = 2; exists_no_follow(candidate); ++n)
        candidate = data_dir / (base + "-" + std::to_string(n));
    return candidate;
}

Json build_local_home_status(Services& services)
{
    auto dirs = services.app_dirs();
    // Without app folders the status is an empty object.
    if (dirs.is_error())
        return Json::object();
    auto const& data_dir = dirs.value().data_dir;
    auto const state = backend::load_local_state(dirs.value().config_dir, data_dir);
    auto const reading = services.state.read_phase_for_status();
    auto const& phase = reading.phase;

    Json files = Json::array();
    for (auto const& entry : backup_files(data_dir))
        files.push_back(Json { { "at", entry.at }, { "path", display_text(entry.path) } });

    // nlohmann::json keeps object keys sorted by their bytes, as the pages expect.
    Json status = Json::object();
    status["awake"] = false;
    status["backTo"] = nullptr;
    status["backups"] = Json {
        { "copyTo", optional_text(state.copy_to) },
        { "files", std::move(files) },
        { "nightly", state.nightly },
        { "problem", optional_text(backup_copy_problem(data_dir, state.copy_to)) },
    };
    status["bundled"] = runtime_is_bundled(services);
    status["claim"] = nullptr;
    status["dir"] = display_text(data_dir);
    status["erased"] = optional_text(state.erased);
    // A failure text appears only while the phase is "failing" and the text is not empty.
    status["failure"] = phase == "failing" && !reading.failure.empty() ? Json(reading.failure) : Json(nullptr);
    // Shows where an erase would move the home at this moment, and only for an installed home.
    status["eraseTo"]
        = state.installed ? Json(display_text(next_erased_folder(data_dir, services.clock.now_ms()))) : Json(nullptr);
    status["held"] = state.held;
    status["heldUntil"] = state.held_until ? Json(*state.held_until) : Json(nullptr);
    status["installed"] = state.installed ? "app" : "none";
    // The address the home is saved under, also while it does not run, so pages can tell it apart.
    auto const origin = state.installed && state.url ? support::normalize_origin(*state.url) : std::nullopt;
    status["localOrigin"] = optional_text(origin);
    status["owner"] = state.installed;
    status["phase"] = phase;
    status["publicUrl"] = optional_text(state.public_url);
    status["reach"] = state.public_url.has_value();
    status["run"] = state.run;
    status["sequence"] = reading.sequence;
    status["serving"] = false;
    status["systemName"] = system_name();
    // The tailnet is asked about only while a public URL is set; otherwise the field is false and
    // no check starts.
    status["tailnetDown"] = state.public_url ? tailnet_down(services) : false;
    // The URL appears only while running, whereas localOrigin stays set while the home is stopped.
    status["url"] = phase == "running" ? optional_text(state.url) : Json(nullptr);
    status["usage"] = false;
    status["version"] = services.app.version_text();
    return status;
}

}
