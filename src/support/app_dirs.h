#pragma once

#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// Where the application keeps its records (configuration) and the local home (data).
struct AppDirs {
    std::filesystem::path config_dir; // $XDG_CONFIG_HOME/<identifier>, default ~/.config/<identifier>
    std::filesystem::path data_dir; // $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>
};

// The inputs of the resolution, so tests need not change the process environment.
struct AppDirsEnvironment {
    std::optional<std::string> home {}; // $HOME
    std::optional<std::string> xdg_config_home {}; // $XDG_CONFIG_HOME
    std::optional<std::string> xdg_data_home {}; // $XDG_DATA_HOME
    std::optional<std::string> passwd_home {}; // the home folder in the user database

    // Reads the process environment and the user database entry of the real user.
    static AppDirsEnvironment current();
};

// Resolves both folders for `identifier` (from the application context) without touching
// the disk: nothing is created or examined. An empty or relative XDG value is ignored, as
// the XDG base-directory rules ask; the home folder is $HOME when absolute, else the user
// database's. The configuration folder is resolved first; without a usable home folder the
// first resolution that needs one fails. Safe on any thread.
Result<AppDirs> app_dirs(
    std::string_view identifier, AppDirsEnvironment const& environment = AppDirsEnvironment::current());

// Creates both folders with mode 0700 (missing parents too), and narrows a folder that an
// earlier version made readable by others to 0700: they hold the owner's name, e-mail and key.
// A symbolic link in a folder's place is left alone and reported. Blocks on the disk.
Result<void> make_app_dirs_private(AppDirs const& dirs);

}
