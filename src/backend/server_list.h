#pragma once

#include "backend/record_file.h"
#include "support/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// The home addresses the user has opened (servers.json in the configuration folder): origins
// oldest first without repeats, and the one chosen last.
struct ServerList {
    std::optional<std::string> current;
    std::vector<std::string> servers;

    bool operator==(ServerList const&) const = default;
};

inline constexpr std::string_view server_list_file_name = "servers.json";
inline constexpr std::size_t max_saved_servers = 50;

// Strict reading of the stored shape: `servers` must be an array of texts, `current` a text,
// null or missing; other keys are ignored. The entries are not yet reduced to origins.
std::optional<ServerList> parse_server_list(std::string_view text);

// `current` then `servers`, two-space indentation, no line break at the end.
std::string render_server_list(ServerList const& list);

// Never fails: a missing, unreadable or invalid file gives an empty list. Entries are reduced
// to origins (those that do not reduce and repeats are dropped, the first kept); `current`
// survives only when it reduces to an origin of the result.
ServerList load_server_list(std::filesystem::path const& config_dir);

// Writes the whole list under the list's process-wide lock.
Result<void> save_server_list(std::filesystem::path const& config_dir, ServerList const& list);

// Load, change and save under one process-wide lock; see update_local_state.
Result<ServerList> update_server_list(
    std::filesystem::path const& config_dir, std::function<Result<Change>(ServerList&)> const& change);

// Adds the origin of `address` (or only marks an existing one current) and makes it current.
// A new origin is refused while 50 are saved.
Result<void> add_server_address(ServerList& list, std::string_view address);

// Removes every entry equal to the origin of `address` and clears `current` when it was that
// origin; an address that does not reduce changes nothing.
void remove_server_address(ServerList& list, std::string_view address);

}
