/*
 * Makes and clears the hidden, locked folders beside the install root into which packages unpack.
 * create makes one with mkdtemp and holds an exclusive flock on it for the object's life.
 * remove_stale_staging_folders finds folders with the same name pattern and deletes those whose
 * lock it can take. The destructor removes the folder unless keep cleared its path.
 */
#include "stable_update/staging_folder.h"

#include "stable_update/texts.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace stable_update {

namespace {

std::string name_prefix(std::filesystem::path const& root)
{
    // Root "/opt/app" gives ".app-update-".
    return "." + root.filename().string() + "-update-";
}

// mkdtemp's six letters and digits.
bool is_staging_name(std::string_view name, std::string_view prefix)
{
    // Exactly six letters or digits must follow: ".app-update-a1B2c3" matches,
    // ".app-update-a1B2c3x" does not.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6)
        return false;
    name.remove_prefix(prefix.size());
    return std::all_of(name.begin(), name.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

UniqueFd open_folder(std::filesystem::path const& path)
{
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}

Result<StagingFolder> StagingFolder::create(std::filesystem::path const& root)
{
    // "/opt/app" gives "/opt/.app-update-XXXXXX", which mkdtemp rewrites in place, so `pattern`
    // then holds the real path.
    std::string pattern = (root.parent_path() / name_prefix(root)).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return Error::make(ErrorCode::Io, std::string(texts::install_step_failed),
            "mkdtemp beside the root: " + std::string(std::strerror(errno)));
    auto lock = open_folder(pattern);
    // LOCK_NB fails at once instead of waiting; on failure the new folder is removed so no
    // unlocked one is left, with errno saved before rmdir.
    if (!lock.is_valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        int const saved = errno;
        ::rmdir(pattern.c_str());
        return Error::make(
            ErrorCode::Io, std::string(texts::install_step_failed), "lock " + pattern + ": " + std::strerror(saved));
    }
    return StagingFolder(pattern, std::move(lock));
}

StagingFolder::~StagingFolder()
{
    std::error_code ignored;
    // Empty after a move or keep(), so nothing is removed.
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

void remove_stale_staging_folders(std::filesystem::path const& root)
{
    auto const prefix = name_prefix(root);
    std::error_code error;
    for (std::filesystem::directory_iterator it(root.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        auto const path = it->path();
        if (!is_staging_name(path.filename().string(), prefix))
            continue;
        struct stat info { };
        // lstat keeps links from being followed; folders of other users are skipped.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        auto lock = open_folder(path);
        // A running installation's lock makes flock fail; the descriptor closes at the end of each
        // pass, releasing the lock taken here.
        if (!lock.is_valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

}
