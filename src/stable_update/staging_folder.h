#pragma once

#include "support/result.h"
#include "support/unique_fd.h"

#include <filesystem>
#include <utility>

namespace stable_update {

// The private folder ".<root name>-update-XXXXXX" beside the root in which one installation
// unpacks its package. It is locked (flock) as long as the installation runs, and removed
// when the object goes unless keep() was called.
class StagingFolder {
public:
    static Result<StagingFolder> create(std::filesystem::path const& root);

    StagingFolder(StagingFolder&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
        , m_lock(std::move(other.m_lock))
    {
    }
    StagingFolder& operator=(StagingFolder&&) = delete;
    StagingFolder(StagingFolder const&) = delete;
    StagingFolder& operator=(StagingFolder const&) = delete;
    ~StagingFolder();

    std::filesystem::path const& path() const { return m_path; }
    int lock_fd() const { return m_lock.get(); }
    // It holds the only copy of the old root: leave it.
    void keep() { m_path.clear(); }

private:
    StagingFolder(std::filesystem::path path, UniqueFd lock)
        : m_path(std::move(path))
        , m_lock(std::move(lock))
    {
    }
    std::filesystem::path m_path;
    UniqueFd m_lock;
};

// Removes the staging folders of `root` that installations killed before their end left
// behind: folders (not links) beside the root named exactly as StagingFolder names them, owned
// by this user and locked by no running installation. Nothing else is touched; failures are
// ignored. Blocks: call it from the pool.
void remove_stale_staging_folders(std::filesystem::path const& root);

}
