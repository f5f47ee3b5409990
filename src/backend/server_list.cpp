/*
 * Keeps the list of opened home origins in servers.json under the configuration folder. Reading
 * runs parse_server_list and then reduces every entry to an origin, dropping repeats and any
 * current value that is not among the results. Writing renders the list and hands it to
 * write_record_file. One process-wide mutex serializes saves and the load-change-save cycle of
 * update_server_list, while plain loads take no lock. add_server_address and remove_server_address
 * only edit a list in memory, so callers save it themselves or run them inside update_server_list.
 */
#include "backend/server_list.h"

#include "backend/texts.h"
#include "support/home_origin.h"
#include "support/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace backend {

namespace {

// A function-local static, so the mutex is built on first use and shared by every caller in the
// process, whatever config_dir they pass.
std::mutex& server_list_lock()
{
    static std::mutex lock;
    return lock;
}

std::filesystem::path servers_record_path(std::filesystem::path const& config_dir)
{
    return config_dir / std::string(server_list_file_name);
}

// Any read or parse failure yields an empty list, not an error. Two stored entries that reduce to
// the same origin keep only the first one's position.
ServerList load_servers_unlocked(std::filesystem::path const& config_dir)
{
    auto text = read_record_file(servers_record_path(config_dir));
    if (!text)
        return {};
    auto stored = parse_server_list(*text);
    if (!stored)
        return {};
    ServerList list;
    for (auto const& entry : stored->servers) {
        auto origin = support::normalize_origin(entry);
        if (origin && std::find(list.servers.begin(), list.servers.end(), *origin) == list.servers.end())
            list.servers.push_back(std::move(*origin));
    }
    // current is reduced too and kept only when it equals one of the kept servers, so a current
    // that was dropped or never listed comes back as none.
    if (stored->current) {
        auto origin = support::normalize_origin(*stored->current);
        if (origin && std::find(list.servers.begin(), list.servers.end(), *origin) != list.servers.end())
            list.current = std::move(origin);
    }
    return list;
}

Result<void> save_servers_unlocked(std::filesystem::path const& config_dir, ServerList const& list)
{
    return write_record_file(servers_record_path(config_dir), render_server_list(list));
}

}

std::optional<ServerList> parse_server_list(std::string_view text)
{
    auto parsed = support::parse_json_strict(text);
    if (parsed.is_error() || !parsed.value().is_object())
        return std::nullopt;
    auto const& object = parsed.value();
    ServerList list;
    // A null current is treated like a missing one; any other non-text value rejects the whole
    // file.
    if (auto current = object.find("current"); current != object.end() && !current->is_null()) {
        if (!current->is_string())
            return std::nullopt;
        list.current = current->get<std::string>();
    }
    auto servers = object.find("servers");
    if (servers == object.end() || !servers->is_array())
        return std::nullopt;
    for (auto const& entry : *servers) {
        if (!entry.is_string())
            return std::nullopt;
        list.servers.push_back(entry.get<std::string>());
    }
    return list;
}

std::string render_server_list(ServerList const& list)
{
    nlohmann::ordered_json object;
    object["current"] = list.current ? nlohmann::ordered_json(*list.current) : nlohmann::ordered_json(nullptr);
    object["servers"] = nlohmann::ordered_json::array();
    for (auto const& server : list.servers)
        object["servers"].push_back(server);
    // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing, so
    // rendering does not fail on bad bytes.
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ServerList load_server_list(std::filesystem::path const& config_dir)
{
    // Saves replace the file by a rename, so a plain read needs no lock.
    return load_servers_unlocked(config_dir);
}

Result<void> save_server_list(std::filesystem::path const& config_dir, ServerList const& list)
{
    std::lock_guard guard(server_list_lock());
    return save_servers_unlocked(config_dir, list);
}

Result<ServerList> update_server_list(
    std::filesystem::path const& config_dir, std::function<Result<Change>(ServerList&)> const& change)
{
    std::lock_guard guard(server_list_lock());
    auto list = load_servers_unlocked(config_dir);
    // TRY returns early when change fails, so nothing is saved then; only Change::Save writes, and
    // the lock is held across load, change and write.
    if (TRY(change(list)) == Change::Save)
        TRY(save_servers_unlocked(config_dir, list));
    return list;
}

Result<void> add_server_address(ServerList& list, std::string_view address)
{
    auto origin = support::normalize_origin(address);
    if (!origin)
        return Error::make(ErrorCode::Refused, std::string(texts::address_not_allowed));
    if (std::find(list.servers.begin(), list.servers.end(), *origin) == list.servers.end()) {
        // The cap applies only to a new origin; re-adding a saved one still succeeds when 50 are
        // stored.
        if (list.servers.size() >= max_saved_servers)
            return Error::make(ErrorCode::Refused, std::string(texts::too_many_servers));
        list.servers.push_back(*origin);
    }
    // Set even when the origin was already present, which is how re-adding selects an existing
    // entry.
    list.current = std::move(origin);
    return {};
}

void remove_server_address(ServerList& list, std::string_view address)
{
    auto origin = support::normalize_origin(address);
    if (!origin)
        return;
    std::erase(list.servers, *origin);
    // origin is engaged here, so a current of none never matches and stays none.
    if (list.current == origin)
        list.current.reset();
}

}
