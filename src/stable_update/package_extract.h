#pragma once

#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace stable_update {

struct ExtractLimits {
    std::uint64_t total_bytes = 2ull << 30; // the unpacked files together
    std::uint64_t entries = 100000;
};

// Unpacks a gzip tar held in memory into `staging` (an empty private folder), entry by entry,
// refusing the whole package at the first entry that check_archive_entry refuses or that goes
// over a limit, and at the end when its links together fail link_through_link; then syncs every
// file and folder. Answers the folder that became the package's
// one top-level folder inside `staging`. On failure `staging` may hold a partial tree, for the
// caller to remove. Blocks: call it from the pool.
Result<std::filesystem::path> extract_package(
    std::string_view package, std::filesystem::path const& staging, ExtractLimits const& = {});

}
