/*
 * Creates the application's home folder inside the data folder and, for a new installation, writes
 * a first-run setup marker; setup_resumable later reads that marker back to decide whether setup
 * can go on. create_home_place calls write_marker, which reports through marker_created whether it
 * made the marker file, so a failure undoes only what this run made. Each write is followed by
 * fsync of the file and of every folder that gained an entry, so the new entries survive a crash.
 */
#include "places/home_place.h"
#include "support/json.h"

#include "places/texts.h"
#include "support/fd_io.h"
#include "support/private_storage.h"
#include "support/regular_file.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace places {

namespace {

constexpr std::size_t marker_size_limit = 8192;

// Builds an Io error whose detail names the failed call, the path and the errno text, in the form
// "mkdir <path>: <strerror text>".
Error io_error(std::string_view text, std::string_view call, std::filesystem::path const& path, int error_number)
{
    return Error::make(
        ErrorCode::Io, std::string(text), std::string(call) + " " + path.string() + ": " + std::strerror(error_number));
}

// Syncing the directory itself makes the creation of its entries durable, not only the file
// contents.
Result<void> sync_directory(std::filesystem::path const& path)
{
    UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0)
        return io_error(texts::setup_marker_not_written, "fsync", path, errno);
    return {};
}

Result<std::string> marker_bytes(std::optional<std::string> const& owner_display_name)
{
    // nlohmann keeps object keys in byte order, so "ownerDisplayName" comes before "step".
    nlohmann::json marker = { { "step", "purpose" } };
    if (owner_display_name)
        marker["ownerDisplayName"] = *owner_display_name;
    try {
        return marker.dump();
    } catch (nlohmann::json::exception const& error) {
        return Error::make(ErrorCode::Io, std::string(texts::setup_marker_not_written), error.what());
    }
}

Result<void> write_marker(std::filesystem::path const& data_dir, std::filesystem::path const& home,
    std::optional<std::string> const& owner_display_name, bool& marker_created)
{
    auto parvel_dir = home / ".parvel";
    auto marker_path = home / setup_marker_path;
    // The home was just created by this run, so .parvel is expected to be absent; any existing
    // entry makes this mkdir fail.
    if (::mkdir(parvel_dir.c_str(), 0700) != 0)
        return io_error(texts::setup_marker_not_written, "mkdir", parvel_dir, errno);

    // O_EXCL refuses an existing file or link at this path, so marker_created is set only for a
    // file this call created.
    UniqueFd marker(::open(marker_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!marker)
        return io_error(texts::setup_marker_not_written, "open", marker_path, errno);
    marker_created = true;

    auto bytes = TRY(marker_bytes(owner_display_name));
    if (auto written = support::write_all(marker.get(), bytes); written.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::setup_marker_not_written),
            marker_path.string() + ": " + written.error().detail);
    if (::fsync(marker.get()) != 0)
        return io_error(texts::setup_marker_not_written, "fsync", marker_path, errno);
    // Syncs each folder whose entries changed, innermost first: .parvel gained the marker, home
    // gained .parvel, and the data folder gained home.
    TRY(sync_directory(parvel_dir));
    TRY(sync_directory(home));
    TRY(sync_directory(data_dir));
    return {};
}

bool is_directory_at(std::filesystem::path const& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}

Result<void> create_home_place(
    std::filesystem::path const& data_dir, FreshPlace fresh, std::optional<std::string> const& owner_display_name)
{
    // The home and everything the application makes around it is the owner's alone.
    if (auto made = support::create_private_dirs(data_dir); made.is_error())
        return Error::make(ErrorCode::Io, std::string(texts::data_dir_not_created), made.error().detail);

    auto home = home_folder(data_dir);
    // An existing directory counts as success and gets no marker, whatever fresh says; an existing
    // non-directory is reported as an error.
    if (::mkdir(home.c_str(), 0700) != 0) {
        if (errno == EEXIST && is_directory_at(home))
            return {};
        return io_error(texts::home_folder_not_created, "mkdir", home, errno);
    }
    if (fresh == FreshPlace::No)
        return {};

    bool marker_created = false;
    auto written = write_marker(data_dir, home, owner_display_name, marker_created);
    // The marker is unlinked only if this call created it; rmdir removes .parvel and home only
    // while they are empty, and its errors are ignored.
    if (written.is_error()) {
        // Leave no half-written marker and no empty home behind; clean-up errors change nothing.
        if (marker_created)
            ::unlink((home / setup_marker_path).c_str());
        ::rmdir((home / ".parvel").c_str());
        ::rmdir(home.c_str());
    }
    return written;
}

bool setup_resumable(std::filesystem::path const& home)
{
    auto chosen = home / setup_marker_path;
    struct stat info { };
    // Falls back to the legacy path only when the current marker is absent; any other lstat error
    // keeps the current path, which then fails the check below.
    if (::lstat(chosen.c_str(), &info) != 0 && errno == ENOENT)
        chosen = home / legacy_setup_marker_path;

    // lstat rather than stat, so a symbolic link fails S_ISREG and the answer is false.
    if (::lstat(chosen.c_str(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_size > static_cast<off_t>(marker_size_limit))
        return false;

    // The file may have been swapped for a link or a FIFO since it was examined.
    auto opened = support::open_regular_for_reading(chosen);
    if (opened.is_error())
        return false;
    auto const file = opened.release_value();
    auto bytes = support::read_all(file.get(), marker_size_limit);
    if (bytes.is_error())
        return false;

    auto read = support::parse_json_bounded(bytes.value());
    if (read.is_error() || !read.value().is_object())
        return false;
    auto marker = read.release_value();
    auto text_of = [&](char const* key) -> std::optional<std::string> {
        auto found = marker.find(key);
        if (found == marker.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto step = text_of("step");
    auto mode = text_of("mode");
    if (!step || !mode)
        return false;

    // A team marker also needs a non-blank name and allows the invite step; a personal marker
    // needs no name. Example: mode "personal" with step "invite" gives false.
    if (*mode == "team") {
        auto name = text_of("name");
        bool named = name && !support::utf8::trim_white_space(*name).empty();
        return named
            && (*step == "team" || *step == "model" || *step == "about" || *step == "invite" || *step == "presets");
    }
    if (*mode == "personal")
        return *step == "team" || *step == "model" || *step == "about" || *step == "presets";
    return false;
}

}
