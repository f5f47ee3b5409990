/*
 * Resolves the configuration and data folders from an environment snapshot: an absolute XDG value
 * wins, else an absolute HOME, else the user database's home, with the XDG default path below it.
 * AppDirsEnvironment::current gathers that snapshot from getenv and getpwuid_r, and app_dirs
 * appends the identifier to both bases. Only make_app_dirs_private touches the disk, through
 * ensure_private_dir.
 */
#include "support/app_dirs.h"

#include "support/private_storage.h"
#include "support/storage_texts.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace support {

namespace {

std::optional<std::string> environment_value(char const* name)
{
    if (char const* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

std::optional<std::string> user_database_home()
{
    // sysconf answers -1 when it suggests no size, so 16384 bytes are used instead.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry { };
    struct passwd* found = nullptr;
    // getpwuid_r can return 0 with no entry found, so the result pointer and its home field are
    // checked too.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::filesystem::path> absolute_or_none(std::optional<std::string> const& value)
{
    // Empty and relative values both count as absent: "relative/dir" is ignored just as "" is.
    if (!value || value->empty() || (*value)[0] != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

Result<std::filesystem::path> base_dir(std::optional<std::string> const& xdg_value,
    std::string_view fallback_below_home, AppDirsEnvironment const& environment, std::string_view failure_text)
{
    if (auto xdg = absolute_or_none(xdg_value))
        return *xdg;
    auto home = absolute_or_none(environment.home);
    if (!home)
        home = absolute_or_none(environment.passwd_home);
    if (!home)
        return Error::make(
            ErrorCode::NotFound, std::string(failure_text), "no absolute HOME and no home folder in the user database");
    // With HOME=/home/u and no usable XDG_DATA_HOME, the data base is /home/u/.local/share.
    return *home / fallback_below_home;
}

}

AppDirsEnvironment AppDirsEnvironment::current()
{
    return AppDirsEnvironment {
        .home = environment_value("HOME"),
        .xdg_config_home = environment_value("XDG_CONFIG_HOME"),
        .xdg_data_home = environment_value("XDG_DATA_HOME"),
        .passwd_home = user_database_home(),
    };
}

Result<AppDirs> app_dirs(std::string_view identifier, AppDirsEnvironment const& environment)
{
    // The identifier is built into the application; one that could leave the base folder is a bug.
    VERIFY(!identifier.empty() && identifier != "." && identifier != ".."
        && identifier.find('/') == std::string_view::npos);
    // TRY returns the first failure, so without a home folder the error names the configuration
    // folder.
    auto config_base = TRY(base_dir(environment.xdg_config_home, ".config", environment, texts::config_dir_unresolved));
    auto data_base = TRY(base_dir(environment.xdg_data_home, ".local/share", environment, texts::data_dir_unresolved));
    return AppDirs {
        .config_dir = config_base / identifier,
        .data_dir = data_base / identifier,
    };
}

Result<void> make_app_dirs_private(AppDirs const& dirs)
{
    // The data folder is only attempted after the configuration folder succeeded.
    TRY(ensure_private_dir(dirs.config_dir));
    return ensure_private_dir(dirs.data_dir);
}

}
