/*
 * Fetches and reads the stable channel's release manifest. check_stable_channel expands each
 * endpoint template and requests it with a 1 MiB body limit and the manifest deadline. It parses
 * the first usable 2xx reply with parse_manifest and offers the release only when its semantic
 * version is newer than the running one. string_member and invalid give every malformed manifest
 * the same check_failed text.
 */
#include "stable_update/stable_manifest.h"

#include "stable_update/texts.h"
#include "support/json.h"

namespace stable_update {

namespace {

// 1 << 20 bytes, 1 MiB, for the manifest body only.
constexpr std::uint64_t manifest_limit = 1 << 20;

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Error invalid(std::string detail)
{
    return Error::make(ErrorCode::InvalidData, std::string(texts::check_failed), std::move(detail));
}

Result<std::string> string_member(nlohmann::json const& object, char const* name)
{
    auto found = object.find(name);
    // A missing, non-string or empty member is refused alike.
    if (found == object.end() || !found->is_string() || found->get<std::string>().empty())
        return invalid(std::string("manifest member ") + name);
    return found->get<std::string>();
}

}

std::string expand_endpoint(
    std::string_view endpoint, std::string_view current_version, UpdaterSettings const& settings)
{
    std::string url(endpoint);
    // Every occurrence is replaced; placeholders not listed here stay in the URL as written.
    replace_all(url, "{{current_version}}", current_version);
    replace_all(url, "{{target}}", settings.target);
    replace_all(url, "{{arch}}", settings.arch);
    replace_all(url, "{{bundle_type}}", bundle_type);
    return url;
}

Result<ManifestRelease> parse_manifest(std::string_view body, std::string_view target)
{
    auto json = TRY(support::parse_json_bounded(body));
    if (!json.is_object())
        return invalid("manifest is not an object");
    ManifestRelease release;
    release.version = TRY(string_member(json, "version"));
    auto platforms = json.find("platforms");
    // Without "platforms", url and signature come from the top level; with it, the target's entry
    // must exist, with no fallback to the top level.
    nlohmann::json const* source = &json;
    if (platforms != json.end()) {
        if (!platforms->is_object())
            return invalid("platforms is not an object");
        auto entry = platforms->find(std::string(target));
        if (entry == platforms->end() || !entry->is_object())
            return invalid("no entry for " + std::string(target));
        source = &*entry;
    }
    release.url = TRY(string_member(*source, "url"));
    release.signature = TRY(string_member(*source, "signature"));
    return release;
}

CheckOutcome check_stable_channel(
    UpdaterSettings const& settings, support::semver::Version const& current, std::string_view current_text)
{
    HttpSettings http = settings.http;
    // A copy, so the limit and deadline apply to this request and not to the package download.
    http.body_limit = manifest_limit;
    http.whole_request = settings.manifest_deadline;
    for (auto const& endpoint : settings.endpoints) {
        auto reply = https_get(
            { .url = expand_endpoint(endpoint, current_text, settings), .headers = { "Accept: application/json" } },
            http);
        // A 404 from the first endpoint and a 200 from the second gives the second's manifest.
        if (reply.is_error() || reply.value().status < 200 || reply.value().status > 299)
            continue;
        // 204 ends the check; later endpoints are not asked.
        if (reply.value().status == 204)
            return NoUpdate { NoUpdateKind::Stable };
        // A malformed body in a 2xx reply fails the whole check instead of trying the next
        // endpoint.
        auto manifest = parse_manifest(reply.value().body, settings.target);
        if (manifest.is_error())
            return CheckFailed { std::string(texts::check_failed) };
        auto version = support::semver::parse(manifest.value().version);
        if (version.is_error())
            return CheckFailed { std::string(texts::check_failed) };
        // Equal and older versions both count as no update, so nothing older is ever offered.
        if (support::semver::compare(version.value(), current) != std::weak_ordering::greater)
            return NoUpdate { NoUpdateKind::Stable };
        auto& found = manifest.value();
        // The version text is passed on as the manifest wrote it, not rebuilt from the parsed
        // value.
        return Release { .version = found.version,
            .package_url = found.url,
            .signature = found.signature,
            .channel = Channel::Stable,
            .rollout_token = {} };
    }
    // Reached when every endpoint failed or the list is empty.
    return CheckFailed { std::string(texts::check_failed) };
}

}
