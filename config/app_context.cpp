#include "config/app_context.h"

namespace config {

std::string_view AppContextOptions::built_in_identifier()
{
    return PARVEL_BUNDLE_IDENTIFIER;
}

nlohmann::json const* AppContext::plugin(std::string_view name) const
{
    auto found = m_plugins.find(name);
    return found == m_plugins.end() ? nullptr : &*found;
}

AppContext build_app_context(AppContextOptions options)
{
    AppContext context;
    context.m_identifier = std::move(options.identifier);
    // The build's own version text is a plain MAJOR.MINOR.PATCH, so it always parses.
    auto version = support::semver::parse(PARVEL_VERSION_TEXT);
    VERIFY(!version.is_error());
    context.m_version = version.release_value();
    context.m_version_text = PARVEL_VERSION_TEXT;
    context.m_plugins = {
        { "updater",
            {
                // Tried in this order: object storage first, then the latest release download.
                { "endpoints", { PARVEL_UPDATE_ENDPOINT_PRIMARY, PARVEL_UPDATE_ENDPOINT_RELEASES } },
                { "pubkey", updater_public_key },
                // Refuse updates whose signature names no version or another one.
                { "requireSignedVersion", true },
            } },
    };
    for (std::string_view base : { "$CONFIG", "$DATA", "$LOCALDATA" })
        context.m_local_file_scope.push_back(std::string(base) + "/" + context.m_identifier + "/desktop-home");
    context.m_assets = options.assets;
    return context;
}

}
