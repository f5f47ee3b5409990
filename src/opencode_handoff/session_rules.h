#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The checks a hand-off request must pass before anything is asked of the home.
namespace opencode_handoff {

enum class Launch {
    Desktop, // the OpenCode desktop application
    Cli, // the command-line tool in a terminal
};

inline constexpr std::string_view desktop_prefix = "/settings/native-open-opencode-desktop/";
inline constexpr std::string_view cli_prefix = "/settings/native-open-opencode/";

struct PathMatch {
    Launch launch;
    std::string rest; // "<session id>/<native session id>", not yet split
};

// The launch a reserved path asks for and what follows its prefix; none for any other path.
std::optional<PathMatch> match_opencode_path(std::string_view path);

// A lowercase canonical UUID: 36 characters, '-' at 8, 13, 18 and 23, else 0-9 and a-f.
bool is_uuid(std::string_view text);

// "ses_" and 1 to 124 ASCII letters or digits.
bool is_native_session_id(std::string_view text);

// 64 hexadecimal digits of either case.
bool is_owner_key(std::string_view text);

// The owner key stored at `path`, trimmed; none when the file is missing or holds no valid key.
std::optional<std::string> read_owner_key(std::filesystem::path const& path);

// The pairs of a form-encoded query, decoded ('+' is a space, %XX a byte), in order. A pair
// without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// True when the first pair named `key` has `value` and no later pair is named `key`; a query
// without such a pair gives `when_absent`.
bool query_param_matches(
    std::optional<std::string> const& query, std::string_view key, std::string_view value, bool when_absent);

// Exactly one pair named `key`, and its value is `value`.
bool query_has_single(std::optional<std::string> const& query, std::string_view key, std::string_view value);

// The session's working folder as the home named it, when it is really
// <data>/home/.parvel/personal-opencode/<32 hex>/sessions/<session id>/chat, an existing folder
// reached without leaving the data folder through a link. Canonical; blocks on the disk.
std::optional<std::filesystem::path> opencode_session_dir(
    std::filesystem::path const& data_dir, std::string_view session_id, std::filesystem::path const& named_dir);

}
