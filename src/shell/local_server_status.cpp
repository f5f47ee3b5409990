/*
 * Builds the status object that pages read for the local server, from the resolved folders, the
 * recorded local state, the backups folder and the current phase. list_backups filters each folder
 * entry through backup_entry_of and sorts the kept ones; display_path turns each path into UTF-8
 * text; next_erased_folder names the folder an erase would use now. A missing tailnet hook reads
 * as down and a missing resources hook as not bundled.
 */
#include "shell/local_server_status.h"

#include "backend/local_state.h"
#include "config/app_context.h"
#include "support/utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace shell {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<BackupEntry> backup_entry_of(fs::directory_entry const& entry)
{
    auto const name = entry.path().filename().string();
    // The name is checked before stat, so entries that are not archives cost no system call.
    if (!name.starts_with("parvel-") || !name.ends_with(".tar.gz"))
        return std::nullopt;
    struct stat info {};
    // stat follows symbolic links: a link to a regular archive is listed, a dangling link or a
    // folder is not.
    if (::stat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // Times at or before the epoch are left out, so every listed `at` is above zero.
    if (info.st_mtim.tv_sec < 0 || (info.st_mtim.tv_sec == 0 && info.st_mtim.tv_nsec == 0))
        return std::nullopt;
    // Seconds and nanoseconds become milliseconds: tv_sec 5 with tv_nsec 250000000 gives 5250.
    auto const ms = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
    return BackupEntry { .at = ms, .path = display_path(entry.path()) };
}

bool exists_no_follow(fs::path const& path)
{
    std::error_code error;
    // A dangling symbolic link still counts as taken, so an erase never picks its name; an error
    // reading the entry counts as free.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

bool runtime_is_bundled(ShellServices& services)
{
    if (!services.resources_dir)
        return false;
    auto resources = services.resources_dir();
    if (resources.is_error())
        return false;
    std::error_code error;
    return fs::is_regular_file(resources.value() / "runtime" / "lumaqcode-runtime", error);
}

Json optional_text(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json system_name()
{
    char const* user = std::getenv("USER");
    // An unset USER or one that is not valid UTF-8 gives null, since the status must be JSON text.
    if (!user || !support::utf8::is_valid(user))
        return nullptr;
    return user;
}

bool tailnet_down(ShellServices& services)
{
    if (!services.hooks.tailscale_state)
        return true;
    auto report = services.hooks.tailscale_state();
    auto state = report.is_object() ? report.find("state") : report.end();
    // Anything but an object whose `state` is the string "on" counts as down.
    return !(report.is_object() && state != report.end() && state->is_string() && *state == "on");
}

}

std::string display_path(fs::path const& path)
{
    auto const& bytes = path.native();
    // A valid UTF-8 path is returned unchanged; otherwise the loop relies on decode_next moving
    // `offset` past each sequence it reads.
    if (support::utf8::is_valid(bytes))
        return bytes;
    std::string text;
    for (std::size_t offset = 0; offset < bytes.size();)
        support::utf8::append(text, support::utf8::decode_next(bytes, offset));
    return text;
}

std::vector<BackupEntry> list_backups(fs::path const& data_dir)
{
    std::vector<BackupEntry> entries;
    std::error_code error;
    // The error-code overloads make a missing folder, or a failing step of the walk, end the
    // listing instead of throwing.
    fs::directory_iterator it(data_dir / "backups", error);
    if (error)
        return entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (auto entry = backup_entry_of(*it))
            entries.push_back(std::move(*entry));
    }
    // Stable sort, newest first: times 10, 30, 10 in folder order give 30 and then the two 10s in
    // their original order.
    std::stable_sort(entries.begin(), entries.end(), [](BackupEntry const& a, BackupEntry const& b) { return a.at > b.at; });
    return entries;
}

fs::path next_erased_folder(fs::path const& data_dir, std::uint64_t now_ms)
{
    // Whole seconds name the folder: now_ms 5250 gives "erased-5", then "erased-5-2", "erased-5-3"
    // while earlier ones exist.
    auto const base = "erased-" + std::to_string(now_ms / 1000);
    auto candidate = data_dir / base;
    for (int n = 2; exists_no_follow(candidate); ++n)
        candidate = data_dir / (base + "-" + std::to_string(n));
    return candidate;
}

Json build_local_server_status(ShellServices& services)
{
    auto dirs = services.app_dirs();
    if (dirs.is_error())
        return Json::object();
    auto const& data_dir = dirs.value().data_dir;
    auto const state = backend::load_local_state(dirs.value().config_dir, data_dir);
    auto const phase = services.state.phase();

    Json files = Json::array();
    for (auto const& entry : list_backups(data_dir))
        files.push_back(Json { { "at", entry.at }, { "path", entry.path } });

    // nlohmann::json keeps object keys sorted by their bytes, as the pages expect.
    Json status = Json::object();
    status["awake"] = false;
    status["backTo"] = nullptr;
    status["backups"] = Json {
        { "copyTo", optional_text(state.copy_to) },
        { "files", std::move(files) },
        { "nightly", state.nightly },
        { "problem", nullptr },
    };
    status["bundled"] = runtime_is_bundled(services);
    status["claim"] = nullptr;
    status["dir"] = display_path(data_dir);
    status["erased"] = optional_text(state.erased);
    // An erase target is shown only for an installed home; the clock is read fresh on each build.
    status["eraseTo"] = state.installed ? Json(display_path(next_erased_folder(data_dir, services.clock.now_ms()))) : Json(nullptr);
    status["held"] = state.held;
    status["heldUntil"] = state.held_until ? Json(*state.held_until) : Json(nullptr);
    status["installed"] = state.installed ? "app" : "none";
    status["owner"] = state.installed;
    status["phase"] = phase;
    status["publicUrl"] = optional_text(state.public_url);
    status["reach"] = state.public_url.has_value();
    status["run"] = state.run;
    status["serving"] = false;
    status["systemName"] = system_name();
    status["tailnetDown"] = state.public_url ? tailnet_down(services) : false;
    // The address is given only while the phase is exactly "running", so a stale recorded URL is
    // never shown.
    status["url"] = phase == "running" ? optional_text(state.url) : Json(nullptr);
    status["usage"] = false;
    status["version"] = services.app.version_text();
    return status;
}

}
