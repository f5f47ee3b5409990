/*
 * Checks what the rollout service sends before it is acted on: token syntax, the status header of
 * a check that offers no release, release version syntax, and the release manifest with its
 * package address. check_release_manifest validates the manifest's shape and, through
 * check_release_url, that its package address names its own version. manifest_release then reads
 * the same fields with `at` and relies on that check having passed. The status enums have text
 * forms, and the header parser recognizes four of those texts.
 */
#include "gray_update/rollout_rules.h"

#include "gray_update/texts.h"
#include "gray_update/wire_constants.h"
#include "support/curl_url.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdint>
#include <vector>

namespace gray_update {

namespace {

bool is_token_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Length bounds are inclusive: with a minimum of 32, a 31-character token fails and a 32-character
// one of letters passes.
bool is_token_text(std::string_view text, std::size_t min, std::size_t max)
{
    if (text.size() < min || text.size() > max)
        return false;
    for (char c : text) {
        if (!is_token_character(c))
            return false;
    }
    return true;
}

// Keeps empty parts and returns at least one: "a..b" gives "a", "", "b"; "" gives one empty part;
// "/x" gives "" then "x", and check_release_url relies on that leading empty segment.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Manifest refusals are InvalidData with the eligibility failure text; the detail names the field
// that failed.
Error manifest_refused(std::string detail)
{
    return Error::make(ErrorCode::InvalidData, std::string(texts::eligibility_failed), std::move(detail));
}

std::string ascii_lower(std::string text)
{
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return text;
}

}

// The VERIFY after the switch is reached only by a value that is none of the enumerators.
std::string_view rollout_status_text(RolloutStatus status)
{
    switch (status) {
    case RolloutStatus::AwaitingAssignment:
        return "awaiting_assignment";
    case RolloutStatus::Paused:
        return "paused";
    case RolloutStatus::UpToDate:
        return "up_to_date";
    case RolloutStatus::Unavailable:
        return "unavailable";
    case RolloutStatus::NoUpdate:
        return "no_update";
    case RolloutStatus::EnrollmentInvalid:
        return "enrollment_invalid";
    case RolloutStatus::Declined:
        return "declined";
    case RolloutStatus::Installing:
        return "installing";
    }
    VERIFY(false);
}

std::string_view report_status_text(ReportStatus status)
{
    switch (status) {
    case ReportStatus::Installing:
        return "installing";
    case ReportStatus::Failed:
        return "failed";
    case ReportStatus::Declined:
        return "declined";
    }
    VERIFY(false);
}

bool is_valid_rollout_token(std::string_view token)
{
    return is_token_text(token, 32, 256);
}

// The value must match exactly and in lower case after header_values trimmed blanks: "Paused"
// gives NoUpdate, and so does a second copy of the header even with the same value.
RolloutStatus rollout_status_from_header(RolloutReply const& reply)
{
    auto values = header_values(reply, "x-parvel-rollout-status");
    if (values.size() != 1)
        return RolloutStatus::NoUpdate;
    auto const& value = values.front();
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c > 126))
            return RolloutStatus::NoUpdate;
    }
    if (value == "awaiting_assignment")
        return RolloutStatus::AwaitingAssignment;
    if (value == "paused")
        return RolloutStatus::Paused;
    if (value == "up_to_date")
        return RolloutStatus::UpToDate;
    if (value == "unavailable")
        return RolloutStatus::Unavailable;
    return RolloutStatus::NoUpdate;
}

bool is_release_version(std::string_view version)
{
    auto parts = split(version, '.');
    if (parts.size() != 3)
        return false;
    for (auto part : parts) {
        if (part.empty() || (part.size() > 1 && part.front() == '0'))
            return false;
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (error != std::errc() || end != part.data() + part.size())
            return false;
    }
    return true;
}

bool check_release_url(std::string_view url, std::string_view host, std::string_view version, std::string_view suffix)
{
    // A "?" or "#" anywhere starts a query or a fragment, even an empty one.
    if (url.find_first_of("?#") != std::string_view::npos)
        return false;
    // libcurl's URL API parses the address; a string it rejects fails here.
    support::CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return false;
    auto scheme = support::url_part(parsed.get(), CURLUPART_SCHEME);
    auto parsed_host = support::url_part(parsed.get(), CURLUPART_HOST);
    auto port = support::url_part(parsed.get(), CURLUPART_PORT);
    // Only the parsed host is lower-cased before the exact comparison, so "HOST" matches a
    // lower-case `host`, but `host` itself must already be lower case to match.
    if (scheme != "https" || !parsed_host || ascii_lower(*parsed_host) != host)
        return false;
    // An explicit port must be "443".
    if (port && *port != "443")
        return false;
    if (support::url_part(parsed.get(), CURLUPART_USER) || support::url_part(parsed.get(), CURLUPART_PASSWORD))
        return false;
    auto path = support::url_part(parsed.get(), CURLUPART_PATH);
    if (!path)
        return false;
    // A path like "/api/desktop-rollout/download/<id>/Parvel_1.2.3_<suffix>" splits into six
    // segments, the first empty from the leading slash; a trailing slash or an extra directory
    // changes the count and fails, and the id must be 16 to 256 token characters.
    auto segments = split(*path, '/');
    std::string const file_name = "Parvel_" + std::string(version) + "_" + std::string(suffix);
    return segments.size() == 6 && segments[0].empty() && segments[1] == "api" && segments[2] == "desktop-rollout"
        && segments[3] == "download" && is_token_text(segments[4], 16, 256) && segments[5] == file_name;
}

// Checks in order and stops at the first failure; the package address is checked against the
// manifest's own version, so it cannot point at another release's file. The platforms object must
// hold exactly one key, this platform's, and url and signature may appear only inside that entry.
Result<void> check_release_manifest(nlohmann::json const& manifest, std::string_view host)
{
    if (!manifest.is_object())
        return manifest_refused("manifest is not an object");
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()
        || !is_release_version(version->get_ref<std::string const&>()))
        return manifest_refused("manifest version");
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object() || platforms->size() != 1
        || !platforms->contains(platform_name()))
        return manifest_refused("manifest platforms");
    // The key is known present from the contains check above.
    auto const& entry = (*platforms)[std::string(platform_name())];
    if (!entry.is_object())
        return manifest_refused("manifest platform entry");
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string()
        || !check_release_url(
            url->get_ref<std::string const&>(), host, version->get_ref<std::string const&>(), package_suffix()))
        return manifest_refused("manifest package address");
    auto signature = entry.find("signature");
    if (signature == entry.end() || !signature->is_string() || signature->get_ref<std::string const&>().empty())
        return manifest_refused("manifest signature");
    if (manifest.contains("url") || manifest.contains("signature"))
        return manifest_refused("manifest top-level url or signature");
    return {};
}

// `at` and `get` throw on a missing key or a wrong type, so this must only see a manifest that
// passed check_release_manifest.
ManifestRelease manifest_release(nlohmann::json const& manifest)
{
    auto const& entry = manifest.at("platforms").at(std::string(platform_name()));
    return { manifest.at("version").get<std::string>(), entry.at("url").get<std::string>(),
        entry.at("signature").get<std::string>() };
}

}
