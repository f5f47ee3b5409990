/*
 * Derives this build's target names from compile-time processor macros and validates the
 * configuration's updater section into UpdaterSettings. Every rejection carries the same
 * unavailable text with a detail naming the field, so a bad entry never yields partial settings.
 */
#include "stable_update/updater_settings.h"

#include "stable_update/texts.h"

namespace stable_update {

// Chosen at compile time; a build for any other processor fails to compile.
std::string_view build_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#else
#error "unknown processor for the update target"
#endif
}

std::string build_target()
{
    return "linux-" + std::string(build_arch());
}

std::string package_file_name(std::string_view version)
{
    // For version "1.2.0" on x86_64 this gives "parvel-desktop-1.2.0-linux-x86_64.tar.gz".
    return "parvel-desktop-" + std::string(version) + "-" + build_target() + "." + std::string(bundle_type);
}

Result<UpdaterSettings> read_updater_settings(nlohmann::json const* section)
{
    auto unavailable = [](std::string detail) {
        return Error::make(ErrorCode::Unsupported, std::string(texts::updater_unavailable), std::move(detail));
    };
    // A null pointer and a non-object section both fail the same way.
    if (!section || !section->is_object())
        return unavailable("no updater section");
    UpdaterSettings settings;
    auto endpoints = section->find("endpoints");
    if (endpoints == section->end() || !endpoints->is_array() || endpoints->empty())
        return unavailable("updater endpoints");
    // Endpoints keep their order; a single non-string or non-https entry fails the whole section.
    for (auto const& endpoint : *endpoints) {
        if (!endpoint.is_string() || !endpoint.get<std::string>().starts_with("https://"))
            return unavailable("updater endpoint is not an https URL");
        settings.endpoints.push_back(endpoint.get<std::string>());
    }
    auto key = section->find("pubkey");
    if (key == section->end() || !key->is_string() || key->get<std::string>().empty())
        return unavailable("updater pubkey");
    settings.public_key = key->get<std::string>();
    // Optional: absent keeps the default true; present but not a boolean fails.
    auto signed_version = section->find("requireSignedVersion");
    if (signed_version != section->end()) {
        if (!signed_version->is_boolean())
            return unavailable("requireSignedVersion");
        settings.require_signed_version = signed_version->get<bool>();
    }
    // Optional; when present it replaces the system store for every request made with these
    // settings.
    auto ca_file = section->find("caFile");
    if (ca_file != section->end()) {
        if (!ca_file->is_string())
            return unavailable("caFile");
        settings.http.ca_file = ca_file->get<std::string>();
    }
    return settings;
}

}
