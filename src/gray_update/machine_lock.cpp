/*
 * Takes the exclusive, non-waiting lock that serialises machine-key creation, first making the
 * canary folder with private permissions if it is missing.
 */
#include "gray_update/machine_lock.h"

#include "gray_update/texts.h"
#include "support/private_storage.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace gray_update {

Result<MachineLock> lock_machine_dir(std::filesystem::path const& seed_marker)
{
    auto fail = [](std::string detail) {
        return Error::make(ErrorCode::Busy, std::string(texts::credentials_unusable), std::move(detail));
    };
    auto folder = seed_marker.parent_path();
    if (folder.empty())
        return fail("no canary folder");
    if (auto made = support::ensure_private_dir(folder); made.is_error())
        return fail("canary folder: " + made.error().detail);
    auto path = folder / "machine.lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return fail("open " + path.string());
    int taken;
    // flock is retried only when a signal interrupts it. EWOULDBLOCK means another open file holds
    // the lock, and every failure here carries ErrorCode::Busy.
    do {
        taken = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    if (taken != 0)
        return fail(errno == EWOULDBLOCK ? "machine lock held elsewhere" : "flock " + path.string());
    // The descriptor moves into the lock object, so the lock lasts exactly as long as that object.
    return MachineLock(std::move(fd));
}

}
