#pragma once

#include "support/result.h"

#include <filesystem>
#include <functional>
#include <string_view>
#include <unistd.h>

namespace support {

// Makes `path` a real directory with permission bits exactly 0700, creating it and every
// missing parent (each 0700) when it cannot be examined. A symbolic link, even to a
// directory, or any other non-directory is refused and left alone. Blocks on the disk.
Result<void> ensure_private_dir(std::filesystem::path const& path);

// Creates `path` and every missing parent with mode 0700; folders that exist (or links to
// folders) are left as they are, and anything else in a folder's place fails. For the
// application's own folders, which hold the owner's records. Blocks on the disk.
Result<void> create_private_dirs(std::filesystem::path const& path);

struct PrivateWriteOptions {
    // Both return 0 on success and -1 with errno set, as fsync does; tests replace them.
    std::function<int(int fd)> sync_file = [](int fd) { return ::fsync(fd); };
    std::function<int(int fd)> sync_directory = [](int fd) { return ::fsync(fd); };
};

// Replaces `target` as a whole with `bytes`, as a 0600 file inside a private parent
// directory: a fresh ".<id>.tmp" beside the target is written, synced and renamed over it,
// then the directory is synced. A crash leaves the old file or the new one, never a mix.
// Any failure before the rename removes the temporary file and leaves the old content.
// Once the rename is done the save counts as done: a failing directory sync then only
// weakens durability across a power cut and is not reported, so callers keep in memory
// what is really on disk. Blocks on fsync: call it off the main thread.
Result<void> write_private_atomic(
    std::filesystem::path const& target, std::string_view bytes, PrivateWriteOptions const& options = {});

}
