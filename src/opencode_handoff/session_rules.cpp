/*
 * Pure checks of a hand-off request, and the two checks that touch the disk. The pure ones cover
 * path prefixes, UUIDs, native session ids, owner keys and form-encoded queries. The disk checks
 * confirm the session folder the home names and read the owner key. Each answers false or nullopt
 * on any doubt rather than an error, which lets the caller drop the request without a message.
 */
#include "opencode_handoff/session_rules.h"

#include "support/regular_file.h"
#include "support/url_decode.h"

#include <system_error>

namespace opencode_handoff {

namespace {

// Only lowercase is accepted, so an uppercase UUID or folder name fails.
bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool is_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}

std::optional<PathMatch> match_opencode_path(std::string_view path)
{
    // Both branches accept a path equal to the prefix, giving an empty rest; the caller then drops
    // it for lacking a slash. The desktop prefix cannot match a CLI path, because the two differ
    // right after "native-open-opencode".
    if (path.size() > desktop_prefix.size() - 1 && path.starts_with(desktop_prefix))
        return PathMatch { Launch::Desktop, std::string(path.substr(desktop_prefix.size())) };
    if (path.size() >= cli_prefix.size() && path.starts_with(cli_prefix))
        return PathMatch { Launch::Cli, std::string(path.substr(cli_prefix.size())) };
    return std::nullopt;
}

// For example, "123e4567-e89b-12d3-a456-426614174000" passes, and the same text in uppercase
// fails.
bool is_uuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_lower_hex(text[i]))
            return false;
    }
    return true;
}

bool is_native_session_id(std::string_view text)
{
    // 5 to 128 characters in all leaves 1 to 124 after "ses_"; "ses_abc123" passes, while "ses_"
    // and "ses_a-b" fail.
    if (!text.starts_with("ses_") || text.size() < 5 || text.size() > 128)
        return false;
    for (char c : text.substr(4)) {
        if (!is_ascii_alnum(c))
            return false;
    }
    return true;
}

bool is_owner_key(std::string_view text)
{
    // Unlike is_lower_hex, hex_digit_value accepts either case.
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (support::hex_digit_value(c) < 0)
            return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        auto end = query.find('&');
        auto piece = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
        // Empty pieces from "&&" or a trailing "&" are skipped, so "a=1&&b" gives (a,"1") and
        // (b,"").
        if (piece.empty())
            continue;
        // Only the first '=' splits, so "a=b=c" gives (a,"b=c"). Names and values are decoded
        // after splitting, so an encoded "%26" or "%3D" stays inside its piece.
        auto equals = piece.find('=');
        if (equals == std::string_view::npos)
            pairs.emplace_back(support::percent_decode(piece, support::PlusAsSpace::Yes), std::string {});
        else
            pairs.emplace_back(support::percent_decode(piece.substr(0, equals), support::PlusAsSpace::Yes),
                support::percent_decode(piece.substr(equals + 1), support::PlusAsSpace::Yes));
    }
    return pairs;
}

bool query_param_matches(
    std::optional<std::string> const& query, std::string_view key, std::string_view value, bool when_absent)
{
    // A missing query and a query without the key both give when_absent.
    if (!query)
        return when_absent;
    auto pairs = form_pairs(*query);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first != key)
            continue;
        // The first pair with the key decides. A wrong value fails at once, and any later pair
        // with the same key fails too, so "x=1&x=1" is rejected.
        if (pairs[i].second != value)
            return false;
        for (std::size_t j = i + 1; j < pairs.size(); ++j) {
            if (pairs[j].first == key)
                return false;
        }
        return true;
    }
    return when_absent;
}

bool query_has_single(std::optional<std::string> const& query, std::string_view key, std::string_view value)
{
    return query_param_matches(query, key, value, false);
}

std::optional<std::filesystem::path> opencode_session_dir(
    std::filesystem::path const& data_dir, std::string_view session_id, std::filesystem::path const& named_dir)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // canonical fails when the data folder does not exist, and the request is then dropped.
    auto canonical_data = fs::canonical(data_dir, error);
    if (error)
        return std::nullopt;
    // strip returns the parts of named_dir beyond base when base's parts form a prefix of them,
    // skipping base's empty parts from a trailing slash. Base /d with named /d/home/x gives
    // home/x; named /e/home gives none.
    auto strip = [&named_dir](fs::path const& base) -> std::optional<fs::path> {
        auto named = named_dir.begin();
        for (auto const& part : base) {
            if (part.empty())
                continue;
            if (named == named_dir.end() || *named != part)
                return std::nullopt;
            ++named;
        }
        fs::path rest;
        for (; named != named_dir.end(); ++named)
            rest /= *named;
        return rest;
    };
    // The data folder's own spelling is tried first; the canonical spelling covers a home that
    // named the folder by the resolved path of a linked data folder.
    auto rest = strip(data_dir.lexically_normal());
    if (!rest)
        rest = strip(canonical_data);
    if (!rest)
        return std::nullopt;
    std::vector<std::string> parts;
    for (auto const& part : *rest)
        parts.push_back(part.string());
    // Exactly seven parts are required, so "chat" must be the last one. No part can be ".." or a
    // link name outside these fixed shapes.
    if (parts.size() != 7 || parts[0] != "home" || parts[1] != ".parvel" || parts[2] != "personal-opencode"
        || parts[3].size() != 32 || parts[4] != "sessions" || parts[5] != session_id || parts[6] != "chat")
        return std::nullopt;
    for (char c : parts[3]) {
        if (!is_lower_hex(c))
            return std::nullopt;
    }
    // The canonical named folder must equal canonical data plus the rest. A link anywhere along
    // the way that leads elsewhere changes the resolved path and fails this comparison.
    auto canonical_named = fs::canonical(named_dir, error);
    if (error || canonical_named != canonical_data / *rest)
        return std::nullopt;
    // The path must be a directory, so a file named "chat" is rejected.
    if (!fs::is_directory(canonical_named, error))
        return std::nullopt;
    return canonical_named;
}

std::optional<std::string> read_owner_key(std::filesystem::path const& path)
{
    // Never waits: a FIFO in the key's place reads as no key. A key file is 64 characters; the
    // cap only keeps a planted huge file from being read whole.
    constexpr std::size_t key_file_limit = 4096;
    auto read = support::read_regular_file(path, key_file_limit);
    if (read.is_error())
        return std::nullopt;
    auto key = read.release_value();
    // Only ASCII whitespace is trimmed, at both ends, so a trailing newline is accepted. An empty
    // or all-blank file gives none.
    auto const blank = " \t\r\n\v\f";
    auto first = key.find_first_not_of(blank);
    if (first == std::string::npos)
        return std::nullopt;
    // find_last_not_of cannot be npos here, because a non-blank character was found above.
    key = key.substr(first, key.find_last_not_of(blank) - first + 1);
    if (!is_owner_key(key))
        return std::nullopt;
    return key;
}

}
