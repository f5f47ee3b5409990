/*
 * Finds the running program's install root and replaces it with a package's unpacked tree.
 * install_package checks that the root can be replaced, clears stale staging folders, unpacks into
 * a new staging folder beside the root, checks the tree and gives it the old root's permissions,
 * then swaps it in. The swap is a single renameat2 exchange where available, else two renames
 * watched by a SwapGuardian. The root's parent folder is synced last so the swapped entry reaches
 * the disk.
 */
#include "stable_update/install_root.h"

#include "stable_update/package_extract.h"
#include "stable_update/program_machine.h"
#include "stable_update/staging_folder.h"
#include "stable_update/swap_guardian.h"
#include "stable_update/texts.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace stable_update {

namespace {

Error install_error(std::string detail)
{
    return Error::make(ErrorCode::Io, std::string(texts::install_step_failed), std::move(detail));
}

// lstat rather than stat, so a symbolic link standing in for the executable or for the top folder
// fails the check; the executable also needs the owner's execute bit.
Result<void> check_new_tree(std::filesystem::path const& tree)
{
    auto executable = tree / root_executable;
    struct stat info { };
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return install_error("the package holds no executable " + std::string(root_executable));
    if (::lstat(tree.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return install_error("the package's top entry is not a folder");
    // A program for another processor would fail every start of the install after the swap.
    return check_programs_run_here(tree);
}

Result<void> sync_folder(std::filesystem::path const& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return install_error("open " + folder.string());
    ::fsync(fd);
    ::close(fd);
    return {};
}

}

// Two parent_path steps above the executable: /opt/app/bin/prog gives /opt/app.
Result<std::filesystem::path> find_install_root()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return install_error("readlink /proc/self/exe: " + error.message());
    return executable.parent_path().parent_path();
}

Result<void> check_root_replaceable(std::filesystem::path const& root)
{
    // A relative or parentless root is refused before access() runs; the parent needs write and
    // search rights because every swap changes an entry in it.
    if (root.empty() || !root.is_absolute() || !root.has_parent_path())
        return install_error("no install root");
    if (::access(root.c_str(), W_OK) != 0 || ::access(root.parent_path().c_str(), W_OK | X_OK) != 0)
        return install_error("install root not writable: " + root.string());
    return {};
}

Result<void> install_package(std::string_view package, std::filesystem::path const& root, InstallOptions const& options)
{
    TRY(check_root_replaceable(root));
    auto step = [&](SwapStep reached) {
        if (options.on_step)
            options.on_step(reached);
    };
    // The staging folder is created beside the root, in the same parent, so the renames below
    // never cross a file system.
    remove_stale_staging_folders(root);
    auto staging = TRY(StagingFolder::create(root));

    auto tree = TRY(extract_package(
        package, staging.path(), { .total_bytes = options.unpacked_bytes_limit, .entries = options.entries_limit }));
    TRY(check_new_tree(tree));

    // The new root keeps the old root's permissions, whatever the package said of its folder.
    struct stat old_root { };
    if (::stat(root.c_str(), &old_root) != 0)
        return install_error("stat root");
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits
    // of st_mode.
    if (::chmod(tree.c_str(), old_root.st_mode & 07777) != 0)
        return install_error("chmod new root");

    step(SwapStep::Staged);
    bool swapped = false;
    if (options.allow_exchange) {
        if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0)
            swapped = true;
        else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return install_error("renameat2 exchange: " + std::string(std::strerror(errno)));
    }
    if (!swapped) {
        // No atomic exchange here: move the old root aside, the new one in, and back on failure.
        // Between the two renames the root path is empty; the guardian puts the old root back
        // should this process be killed there.
        auto aside = staging.path() / ".previous";
        auto guardian = TRY(SwapGuardian::start(aside, root, staging.lock_fd()));
        if (::rename(root.c_str(), aside.c_str()) != 0)
            return install_error("rename root aside: " + std::string(std::strerror(errno)));
        step(SwapStep::OldRootAside);
        if (::rename(tree.c_str(), root.c_str()) != 0) {
            int saved = errno;
            // The new tree could not take the root path, so the old root is moved back. If that
            // also fails, keep() stops the staging folder from being removed, because it now holds
            // the only copy of the old tree.
            if (::rename(aside.c_str(), root.c_str()) != 0) {
                staging.keep();
                return install_error("could not put the old root back from " + aside.string());
            }
            return install_error("rename new root: " + std::string(std::strerror(saved)));
        }
    }
    step(SwapStep::NewRootIn);
    // Runs after either swap path, so that the parent's changed entries are flushed before success
    // is reported.
    TRY(sync_folder(root.parent_path()));
    return {};
}

}
