/*
 * Builds what the updater tests feed in and inspect afterwards: base64 and whole-file helpers,
 * minisign keys and signatures made by running the minisign tool, gzip tar packages written entry
 * by entry through libarchive, a release-tool run under a faked machine name, and a sorted text
 * picture of a folder tree for comparing installs. Keys and signatures pass through files in the
 * caller's folder, so make_key must run before sign, and sign answers the base64 of the signature
 * file as a manifest carries it.
 */
#include "stable_update/update_fixtures.h"

#include "stable_update/https_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace update_fixtures {

std::string base64(std::string_view bytes)
{
    // The libsodium length counts a terminating NUL, so 3 bytes get room for 5 characters; the
    // converter writes 4 characters plus the NUL, and the resize below drops it.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::string read_file(std::filesystem::path const& path)
{
    // Opening at the end makes tellg give the size; a file that cannot be opened gives -1, which
    // the max turns into an empty result.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The chmod after the write sets exactly `mode`, whatever the umask was when the file was created.
void write_file(std::filesystem::path const& path, std::string_view bytes, mode_t mode)
{
    // Creating the parent folders first lets callers write into folders that do not exist yet,
    // such as fake-bin below.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
}

TempFolder::TempFolder()
{
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/parvel-update-test-XXXXXX";
    m_path = ::mkdtemp(pattern);
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

TestKey make_key(std::filesystem::path const& folder, std::string const& name)
{
    // The public key text is read only when minisign succeeded; otherwise public_base64 stays
    // empty.
    TestKey key { folder / (name + ".pub"), folder / (name + ".key"), {} };
    if (test_https::run(
            { "minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string() }))
        key.public_base64 = base64(read_file(key.public_file));
    return key;
}

std::string sign(TestKey const& key, std::filesystem::path const& file, std::string const& trusted_comment, bool legacy)
{
    auto signature = file.string() + ".minisig";
    std::vector<std::string> argv { "minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(), "-x",
        signature, "-t", trusted_comment };
    if (legacy)
        argv.push_back("-l");
    // Any earlier signature of the same file is removed first, so the file read back is the one
    // this run wrote.
    std::filesystem::remove(signature);
    if (!test_https::run(argv))
        return {};
    return base64(read_file(signature));
}

std::filesystem::path make_with_release_tool(std::filesystem::path const& tool, std::filesystem::path const& folder,
    std::filesystem::path const& staged, TestKey const& key, std::string const& machine)
{
    // A fake uname placed first on PATH answers `machine` to the tool; when PATH is unset the
    // standard system folders follow it.
    auto const fake = folder / "fake-bin";
    write_file(fake / "uname", "#!/bin/sh\necho " + machine + "\n", 0755);
    auto const out = folder / "out";
    char const* path = std::getenv("PATH");
    if (!test_https::run({ "env", "PATH=" + fake.string() + ":" + (path ? path : "/usr/bin:/bin"), tool.string(),
            staged.string(), "0.3.21", key.secret_file.string(), out.string() }))
        return {};
    // The path is derived, not looked up: with machine "aarch64" it is
    // out/parvel-desktop-0.3.21-linux-aarch64.tar.gz, whether or not that file exists.
    return out / ("parvel-desktop-0.3.21-linux-" + machine + ".tar.gz");
}

std::string make_package(std::vector<Entry> const& entries)
{
    std::string out;
    auto* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // The archive goes straight into `out` through the write callback, which appends each block
    // and reports it fully taken.
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* data, void const* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<char const*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (auto const& item : entries) {
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
        case Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
            break;
        case Kind::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        // A hard link entry carries its target name and no size, so it gets a header only; content
        // is written below for non-empty File entries alone.
        case Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.data.c_str());
            break;
        case Kind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        archive_entry_set_perm(entry, item.mode);
        archive_write_header(writer, entry);
        if (item.kind == Kind::File && !item.data.empty())
            archive_write_data(writer, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

std::vector<Entry> good_tree(std::string const& top, std::string const& marker)
{
    // Directories end in a slash, the symlink target is relative to resources/, and the marker is
    // both the script's output and version.txt's content, so a picture after an install shows
    // which package landed.
    return {
        { top + "/", Kind::Directory, {}, 0755 },
        { top + "/bin/", Kind::Directory, {}, 0755 },
        { top + "/bin/parvel-desktop-dev", Kind::File, "#!/bin/sh\necho " + marker + "\n", 0755 },
        { top + "/resources/", Kind::Directory, {}, 0755 },
        { top + "/resources/version.txt", Kind::File, marker, 0644 },
        { top + "/resources/current", Kind::Symlink, "version.txt", 0777 },
    };
}

std::string tree_picture(std::filesystem::path const& root)
{
    std::vector<std::string> lines;
    std::error_code error;
    // Iteration stops quietly at the first error, so a missing root gives an empty picture.
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // lstat describes a symlink itself, so resources/current shows its link type bits and a
        // size of 11, the length of "version.txt".
        struct stat info { };
        ::lstat(it->path().c_str(), &info);
        std::ostringstream line;
        line << std::filesystem::relative(it->path(), root).string() << " mode=" << std::oct << info.st_mode << std::dec
             << " size=" << info.st_size;
        if (S_ISREG(info.st_mode))
            line << " data=" << read_file(it->path());
        else if (S_ISLNK(info.st_mode))
            line << " link=" << std::filesystem::read_symlink(it->path()).string();
        lines.push_back(line.str());
    }
    // Sorting removes the dependence on iteration order, so pictures of equal trees compare equal.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto const& line : lines)
        out += line + "\n";
    return out;
}

bool no_installation_runs(std::filesystem::path const& root)
{
    // Each folder beside the root is probed for an exclusive lock without blocking; one whose lock
    // is held elsewhere, or that cannot be opened, makes the answer false, and closing the
    // descriptor drops the probe's own lock.
    for (auto const& entry : std::filesystem::directory_iterator(root.parent_path())) {
        if (entry.path() == root || !entry.is_directory())
            continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool const free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!free)
            return false;
    }
    return true;
}

}
