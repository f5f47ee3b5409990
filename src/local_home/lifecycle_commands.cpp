#include "local_home/lifecycle_commands.h"

#include "backend/backend_state.h"
#include "backend/local_state.h"
#include "backend/server_list.h"
#include "commands/texts.h"
#include "local_home/backup_list.h"
#include "local_home/client_windows.h"
#include "local_home/hold_timer.h"
#include "local_home/home_lifecycle.h"
#include "local_home/home_phase.h"
#include "local_home/home_status.h"
#include "local_home/texts.h"
#include "platform/platform.h"
#include "support/home_origin.h"
#include "support/private_storage.h"
#include "support/url_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

namespace local_home {

using commands::BlockingWork;
using commands::CommandBodies;
using commands::CommandInput;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint64_t max_hold_minutes = 1440;
constexpr int max_erased_suffix = 1000;

Error file_error(std::error_code const& error, fs::path const& path)
{
    return Error::make(ErrorCode::Io, std::string(texts::erase_incomplete), path.string() + ": " + error.message());
}

// Makes a new "erased-" folder: never one that exists already, so an earlier erase's owner
// key is never overwritten by a later one in the same second.
Result<fs::path> create_erased_folder(fs::path const& data_dir, std::uint64_t now_ms)
{
    if (auto made = support::create_private_dirs(data_dir); made.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::erase_incomplete), made.error().detail);
    auto const base = "erased-" + std::to_string(now_ms / 1000);
    for (int n = 1; n <= max_erased_suffix; ++n) {
        auto folder = data_dir / (n == 1 ? base : base + "-" + std::to_string(n));
        if (::mkdir(folder.c_str(), 0700) == 0)
            return folder;
        if (errno != EEXIST)
            return file_error(std::error_code(errno, std::generic_category()), folder);
    }
    return file_error(std::make_error_code(std::errc::file_exists), data_dir / base);
}

constexpr char const* erased_entries[] = { "home", "owner-key", "backend.port" };

bool is_present_no_follow(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Puts the entries `moved` back from `folder` into the data folder and removes the folder, which
// is left in place when anything of the home is still in it.
void move_back(fs::path const& data_dir, fs::path const& folder, std::vector<char const*> const& moved)
{
    std::error_code ignored;
    for (auto const* name : moved)
        fs::rename(folder / name, data_dir / name, ignored);
    fs::remove(folder, ignored);
}

// Moves each entry that exists into `folder` under its own name and answers what it moved. On a
// failure the entries already moved go back and the folder is removed, so the home stays whole
// where it was.
Result<std::vector<char const*>> move_into(fs::path const& data_dir, fs::path const& folder)
{
    std::vector<char const*> moved;
    for (auto const* name : erased_entries) {
        std::error_code error;
        auto const from = data_dir / name;
        if (!is_present_no_follow(from))
            continue;
        fs::rename(from, folder / name, error);
        if (error) {
            move_back(data_dir, folder, moved);
            return file_error(error, from);
        }
        moved.push_back(name);
    }
    return moved;
}

// Every address under which this computer's home may be saved: its recorded address, the same
// port under each loopback name (choosing any of them opens this home), and its published address.
std::vector<std::string> saved_addresses_of_home(backend::LocalState const& recorded)
{
    std::vector<std::string> addresses;
    if (recorded.url) {
        addresses.push_back(*recorded.url);
        auto const origin = support::normalize_origin(*recorded.url);
        auto const parts
            = origin && support::is_loopback_http_origin(*origin) ? support::parse_url(*origin) : std::nullopt;
        if (parts && parts->port) {
            for (auto const* host : { "127.0.0.1", "localhost", "[::1]" })
                addresses.push_back(std::string("http://") + host + ":" + *parts->port);
        }
    }
    if (recorded.public_url)
        addresses.push_back(*recorded.public_url);
    return addresses;
}

// Puts the `addresses` removed from the saved homes back where they were in `before` (and the
// current home when it was one of them), keeping whatever else changed in the list meanwhile.
void restore_saved_homes(
    backend::ServerList& list, backend::ServerList const& before, std::vector<std::string> const& addresses)
{
    std::vector<std::string> origins;
    for (auto const& address : addresses) {
        if (auto origin = support::normalize_origin(address))
            origins.push_back(std::move(*origin));
    }
    auto const removed
        = [&](std::string const& origin) { return std::find(origins.begin(), origins.end(), origin) != origins.end(); };
    for (std::size_t at = 0; at < before.servers.size(); ++at) {
        auto const& origin = before.servers[at];
        if (!removed(origin) || std::find(list.servers.begin(), list.servers.end(), origin) != list.servers.end())
            continue;
        auto const place = std::min(at, list.servers.size());
        list.servers.insert(list.servers.begin() + static_cast<std::ptrdiff_t>(place), origin);
    }
    if (before.current && removed(*before.current) && !list.current)
        list.current = before.current;
}

void close_live_window(platform::Platform& platform)
{
    if (!platform.has_window("live"))
        return;
    if (platform.destroy_window("live").is_error())
        (void)platform.hide_window("live");
}

Result<void> bring_welcome_forward(Services& services)
{
    auto& platform = services.platform;
    if (!platform.has_window("welcome"))
        return show_shell_window(services, "welcome");
    (void)platform.unminimize_window("welcome");
    TRY(platform.show_window("welcome"));
    return platform.focus_window("welcome");
}

}

Result<void> start_local_home(Services& services)
{
    auto dirs = TRY(services.app_dirs());
    TRY(backend::update_local_state(
        dirs.config_dir, dirs.data_dir, [](backend::LocalState& state) -> Result<backend::Change> {
            if (!state.installed)
                return Error::make(ErrorCode::NotFound, std::string(texts::not_set_up));
            state.run = true;
            state.held = false;
            state.held_until.reset();
            return backend::Change::Save;
        }));
    request_start(services);
    return {};
}

Result<void> hold_or_forget_local_home(Services& services, bool forget, std::optional<std::uint64_t> minutes)
{
    auto dirs = TRY(services.app_dirs());
    std::optional<std::uint64_t> timed_end;
    if (!forget && minutes)
        timed_end = services.clock.now_ms() + std::min(*minutes, max_hold_minutes) * 60'000;
    TRY(stop_local_home(services, [&]() -> Result<void> {
        TRY(backend::update_local_state(
            dirs.config_dir, dirs.data_dir, [&](backend::LocalState& state) -> Result<backend::Change> {
                if (forget) {
                    state.run = false;
                    state.held = false;
                } else {
                    state.held = true;
                }
                state.held_until = timed_end;
                return backend::Change::Save;
            }));
        return {};
    }));
    if (timed_end)
        spawn_hold_timer(services, *timed_end);
    return {};
}

Result<std::string> erase_local_home(Services& services)
{
    if (services.state.install_busy.load())
        return Error::make(ErrorCode::Busy, std::string(commands::texts::busy), "an installation runs");
    auto gate = TRY(hold_lifecycle_exclusion(services));

    auto dirs = TRY(services.app_dirs());
    auto const recorded = backend::load_local_state(dirs.config_dir, dirs.data_dir);
    bool const was_running = services.backend.running_home_port().has_value();
    StartRequest restart;
    {
        // A start asked for before the erase and waiting for the gate must not bring a home
        // back on the folder the erase takes away.
        std::lock_guard lifecycle(services.state.lifecycle_mutex);
        services.state.count_home_stop();
        services.backend.stop_home();
        restart = services.state.start_request();
    }
    // The next home must not be advertised at this one's address.
    services.hooks.withdraw_publication();

    // A home that could not be moved aside is still this computer's: it runs again as before.
    auto const keep_home = [&](Error error) -> Error {
        if (was_running)
            set_local_home_phase(services, "stopped");
        gate.unlock();
        if (was_running)
            request_start(services, restart);
        return error;
    };
    bool const has_home = is_present_no_follow(dirs.data_dir / "home");
    bool const has_data = std::any_of(std::begin(erased_entries), std::end(erased_entries),
        [&](char const* name) { return is_present_no_follow(dirs.data_dir / name); });
    std::optional<fs::path> erased;
    std::vector<char const*> moved;
    if (has_data) {
        auto made = create_erased_folder(dirs.data_dir, services.clock.now_ms());
        if (made.is_error())
            return keep_home(made.release_error());
        auto moving = move_into(dirs.data_dir, made.value());
        if (moving.is_error())
            return keep_home(moving.release_error());
        erased = made.release_value();
        moved = moving.release_value();
    }
    std::optional<std::string> const erased_text = erased ? std::optional(display_text(*erased)) : std::nullopt;

    // Only a finished erase leaves the home aside: until both records say so, a failure puts the
    // home back, where the unchanged record and the next start find it.
    auto const put_back = [&](Error error) -> Error {
        if (erased)
            move_back(dirs.data_dir, *erased, moved);
        return keep_home(std::move(error));
    };
    std::optional<backend::ServerList> list_before;
    auto const saved_addresses = saved_addresses_of_home(recorded);
    auto listed
        = backend::update_server_list(dirs.config_dir, [&](backend::ServerList& list) -> Result<backend::Change> {
              list_before = list;
              for (auto const& address : saved_addresses)
                  backend::remove_server_address(list, address);
              return backend::Change::Save;
          });
    if (listed.is_error())
        return put_back(listed.release_error());
    backend::LocalState fresh;
    // The record keeps pointing at the folder that holds an erased home: an erase that found no
    // home leaves an earlier pointer in place.
    fresh.erased = has_home || !recorded.erased ? erased_text : recorded.erased;
    if (auto saved = backend::save_local_state(dirs.config_dir, fresh); saved.is_error()) {
        // The saved homes name this computer's home again; best effort, like the move back.
        if (list_before) {
            (void)backend::update_server_list(
                dirs.config_dir, [&](backend::ServerList& list) -> Result<backend::Change> {
                    restore_saved_homes(list, *list_before, saved_addresses);
                    return backend::Change::Save;
                });
        }
        return put_back(saved.release_error());
    }

    services.hooks.set_live_address("", 0);
    set_local_home_phase(services, "off");
    // The home's folder and records are settled: a connect flow asked for meanwhile may go on.
    gate.unlock();

    services.hooks.leave_owner_welcome();
    // The erase runs on the blocking pool; the windows are the main thread's.
    auto shown = services.platform.post_to_main_and_wait([&services]() -> Result<void> {
        close_live_window(services.platform);
        return bring_welcome_forward(services);
    });
    if (shown.is_error())
        return shown.release_error();
    TRY(shown.release_value());
    return erased_text.value_or(fresh.erased.value_or(""));
}

void add_lifecycle_commands(CommandBodies& bodies, Services& services)
{
    auto& s = services;
    bodies.sync["local_server_status"]
        = [&s](CommandInput const&) -> Result<Json> { return build_local_home_status(s); };
    bodies.sync["local_server_start"] = [&s](CommandInput const&) -> Result<Json> {
        TRY(start_local_home(s));
        return Json(nullptr);
    };
    bodies.sync["local_server_stop"] = [&s](CommandInput const& in) -> Result<Json> {
        TRY(hold_or_forget_local_home(s, in.args.flag("forget"), in.args.optional_count("minutes")));
        return Json(nullptr);
    };
    bodies.async["local_server_erase"] = [&s](CommandInput const&) -> Result<BlockingWork> {
        return BlockingWork([&s]() -> Result<Json> { return Json(TRY(erase_local_home(s))); });
    };
    bodies.sync["local_server_restart"] = [&s](CommandInput const&) -> Result<Json> {
        request_start(s);
        return Json(nullptr);
    };
}

}
