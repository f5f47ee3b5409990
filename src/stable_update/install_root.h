#pragma once

#include "support/result.h"

#include <cstdint>
#include <filesystem>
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

struct InstallOptions {
    std::uint64_t unpacked_bytes_limit = 2ull << 30;
    std::uint64_t entries_limit = 100000;
    bool allow_exchange = true; // tests turn it off to take the rename fallback
};

// Unpacks `package` into a private staging folder beside `root`, checks the new tree (its
// executable present and executable), then swaps it in: renameat2 exchange where the file
// system has it, else two renames. On every failure the installed root is left as it was and the
// staging folder is removed. Blocks: call it from the pool.
Result<void> install_package(std::string_view package, std::filesystem::path const& root, InstallOptions const& = {});

}
