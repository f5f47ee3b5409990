#pragma once

#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace places {

// The local home's folder inside the application data folder.
inline std::filesystem::path home_folder(std::filesystem::path const& data_dir)
{
    return data_dir / "home";
}

// Where the first-run setup marker lives in a home folder, and where it used to live.
inline constexpr char setup_marker_path[] = ".parvel/desktop-setup.json";
inline constexpr char legacy_setup_marker_path[] = ".parvel-desktop-setup.json";

enum class FreshPlace {
    No,
    Yes, // a new installation: a newly made home folder gets the first-run setup marker
};

// Creates the data folder (with parents) and its home folder. An existing home folder is
// left untouched whatever `fresh` says. For a fresh place the marker {"ownerDisplayName"?,
// "step":"purpose"} is written (0600) and synced with its folders; if that fails, the marker,
// `.parvel` and the new home folder are removed again so a later installation starts fresh.
// Blocks on the disk.
Result<void> create_home_place(std::filesystem::path const& data_dir, FreshPlace fresh,
    std::optional<std::string> const& owner_display_name = std::nullopt);

// Whether the home's first-run setup in the web interface can go on, judged from its marker
// (a regular file of at most 8192 bytes; a symbolic link does not count). Never fails: any
// problem reads as false.
bool setup_resumable(std::filesystem::path const& home_folder);

}
