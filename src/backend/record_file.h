#pragma once

#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace backend {

// Whether a load-change-save writes the changed record back.
enum class Change { Save, Keep };

// Reads a small record file whole; none when it is missing or unreadable.
std::optional<std::string> read_record_file(std::filesystem::path const& path);

// Replaces `path` with `bytes`: the folder is created with its parents, the bytes go to a
// fresh uniquely named temporary file beside it, which is synced and then renamed over the
// target, so a reader sees the old record or the new one and two writers never share a
// temporary file. The file gets the default permissions. Blocks on fsync.
Result<void> write_record_file(std::filesystem::path const& path, std::string_view bytes);

}
