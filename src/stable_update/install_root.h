#pragma once

#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

// The application's install root (the folder holding bin/ and resources/) and its replacement.
namespace stable_update {

// The executable every install root holds, relative to it.
inline constexpr std::string_view root_executable = "bin/parvel-desktop-dev";

// <root>/bin/<program> from /proc/self/exe. Ask once, before anything can move the root.
Result<std::filesystem::path> find_install_root();

// Whether this user may replace the root: write access to it and to the folder that holds it.
// A system package's root fails here, before anything is downloaded.
Result<void> check_root_replaceable(std::filesystem::path const& root);

// Where the swap has got to, for tests that kill the installation there.
enum class SwapStep {
    Staged, // the new tree checked, the root untouched
    OldRootAside, // the rename fallback only: the old root moved into the staging folder
    NewRootIn, // the new tree at the root path, the staging folder not yet removed
};

struct InstallOptions {
    std::uint64_t unpacked_bytes_limit = 2ull << 30;
    std::uint64_t entries_limit = 100000;
    bool allow_exchange = true; // tests turn it off to take the rename fallback
    std::function<void(SwapStep)> on_step {}; // tests only
};

// Removes what earlier installations left behind (remove_stale_staging_folders), unpacks
// `package` into a private staging folder beside `root`, checks the new tree (its executable
// present and executable, every program built for this machine), then swaps it in: renameat2
// exchange where the file system has it, else two renames covered by a SwapGuardian. On every
// failure the installed root is left as it was and the staging folder is removed. Killed at any
// point, the root path holds the old tree or the new one (the guardian may take a moment to put
// the old one back) and at most a staging folder stays, for the next installation to remove.
// Blocks: call it from the pool.
Result<void> install_package(std::string_view package, std::filesystem::path const& root, InstallOptions const& = {});

}
