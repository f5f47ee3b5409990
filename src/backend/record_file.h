#pragma once

#include "support/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace backend {

// Whether a load-change-save writes the changed record back.
enum class Change { Save, Keep };

// Records are small; a larger file counts as unreadable.
inline constexpr std::size_t record_size_limit = 1 << 20;

// Reads a small record file whole; none when it is missing or unreadable, a symbolic link, not
// a regular file (a FIFO is not waited for) or longer than record_size_limit.
std::optional<std::string> read_record_file(std::filesystem::path const& path);

// Replaces `path` with `bytes`: the folder is created with its parents (0700), the bytes go to a
// fresh uniquely named temporary file beside it, which is synced and then renamed over the
// target, so a reader sees the old record or the new one and two writers never share a
// temporary file. The file is readable by its owner only. Blocks on fsync.
Result<void> write_record_file(std::filesystem::path const& path, std::string_view bytes);

}
