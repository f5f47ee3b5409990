#pragma once

#include "config/app_config.h"
#include "config/window_icon.h"
#include "support/semver.h"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct AssetEntry; // config/embedded_assets.h

struct AppContextOptions {
    // The bundle identifier; the build's own unless a test asks for another.
    std::string identifier = std::string(built_in_identifier());
    // The embedded asset table; a constant of the program, borrowed for its whole life.
    std::span<AssetEntry const> assets = {};

    static std::string_view built_in_identifier();
};

// The application's built-in configuration and package description: built once at start-up,
// read-only afterwards, so any thread may read it without locking.
class AppContext {
public:
    std::string const& identifier() const { return m_identifier; }
    // Exact, case-sensitive comparison of the whole identifier with "com.lumaq.parvel".
    bool is_production() const { return m_identifier == production_identifier; }

    std::string_view product_name() const { return config::product_name; }
    std::string_view main_binary_name() const { return config::main_binary_name; }
    support::semver::Version const& version() const { return m_version; }
    // The version as written everywhere it is shown or compared as text: "0.3.20".
    std::string const& version_text() const { return m_version_text; }
    std::string_view package_name() const { return config::package_name; }
    std::string_view description() const { return config::package_description; }

    // The plugin section's entry of that name ("updater"), or null when there is none.
    nlohmann::json const* plugin(std::string_view name) const;

    std::string_view content_security_policy() const { return config::content_security_policy; }
    std::span<std::string_view const> icon_files() const { return config::icon_files; }
    WindowIcon default_window_icon() const { return config::default_window_icon(); }

    // The folders named for a local-file protocol ("$CONFIG/<identifier>/desktop-home" and its
    // $DATA and $LOCALDATA forms). The application offers its pages no such protocol, so they
    // grant nothing.
    std::vector<std::string> const& local_file_scope() const { return m_local_file_scope; }

    std::span<AssetEntry const> assets() const { return m_assets; }

private:
    friend AppContext build_app_context(AppContextOptions);
    AppContext() = default;

    std::string m_identifier;
    support::semver::Version m_version;
    std::string m_version_text;
    nlohmann::json m_plugins;
    std::vector<std::string> m_local_file_scope;
    std::span<AssetEntry const> m_assets;
};

// Assembles the complete context from constants; there is no failure path.
AppContext build_app_context(AppContextOptions options = {});

}
