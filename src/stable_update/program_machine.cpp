/*
 * Checks that every executable file of an unpacked update either is not ELF or is an ELF program
 * for the processor, word size and byte order this binary was built for. check_programs_run_here
 * walks the tree without following links and reads the first twenty bytes of each regular file
 * that has any execute bit. It hands those bytes to runs_on_this_machine, which compares them with
 * compile-time constants. The first file that cannot be opened, cannot be read or is foreign ends
 * the walk with an error.
 */
#include "stable_update/program_machine.h"

#include "stable_update/texts.h"
#include "support/unique_fd.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace stable_update {

namespace {

constexpr unsigned char build_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char build_byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
// Any other processor stops the build, so no build runs without the machine check.
constexpr std::uint16_t build_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t build_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t build_machine = EM_386;
#else
#error "unknown processor for the update's machine check"
#endif

// e_ident, e_type and e_machine: the same offsets in both classes.
constexpr std::size_t head_size = EI_NIDENT + 4;

// Refused rather than Io, so a package for the wrong machine is told apart from a read failure.
Error foreign(std::filesystem::path const& file)
{
    return Error::make(ErrorCode::Refused, std::string(texts::install_step_failed),
        "not a program for this machine: " + file.string());
}

}

bool runs_on_this_machine(std::string_view head)
{
    // No ELF magic, or fewer bytes than the magic, passes: a file holding only "#!/bin/sh" returns
    // true.
    if (head.size() < SELFMAG || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0)
        return true;
    // ELF magic with fewer than 16 + 4 bytes leaves e_machine unread, so the file is refused.
    if (head.size() < head_size)
        return false;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
    if (byte(EI_CLASS) != build_class || byte(EI_DATA) != build_byte_order)
        return false;
    // e_machine follows the 2-byte e_type, at offset 18 in both classes.
    std::size_t const at = EI_NIDENT + 2;
    // The file's byte order equals the build's by now; little-endian bytes 0x34, 0x12 give 0x1234.
    std::uint16_t const machine
        = build_byte_order == ELFDATA2LSB ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
    return machine == build_machine;
}

Result<void> check_programs_run_here(std::filesystem::path const& tree)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // increment(error) instead of ++ ends the loop through `error` rather than by an exception.
    for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end; it.increment(error)) {
        // symlink_status judges a link itself, so links are skipped and never followed.
        auto status = it->symlink_status(error);
        if (error)
            break;
        if (!fs::is_regular_file(status)
            || (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec))
                == fs::perms::none)
            continue;
        // O_NOFOLLOW makes the open fail, and the check with it, if the entry is a link by then.
        UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.is_valid())
            return Error::make(ErrorCode::Io, std::string(texts::install_step_failed), "open " + it->path().string());
        char head[head_size];
        // A file shorter than head_size yields fewer bytes; `got` bounds the view, so it is judged
        // on what it holds.
        auto got = ::pread(fd.get(), head, sizeof head, 0);
        if (got < 0)
            return Error::make(ErrorCode::Io, std::string(texts::install_step_failed), "read " + it->path().string());
        if (!runs_on_this_machine(std::string_view(head, static_cast<std::size_t>(got))))
            return foreign(it->path());
    }
    // Set by the iterator or by symlink_status; either ends the check as an Io error.
    if (error)
        return Error::make(ErrorCode::Io, std::string(texts::install_step_failed), "walk: " + error.message());
    return {};
}

}
