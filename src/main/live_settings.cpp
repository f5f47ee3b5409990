/*
 * Resolves the settings and places the application uses. Each resolver takes the field of the
 * registered LiveSettings when it is set, and otherwise derives a default from the environment,
 * the identifier or the standard places. live_settings is the one lookup every resolver goes
 * through, so a test that registers its own settings redirects them all. The downloads folder
 * follows the desktop's user-dirs.dirs file, which download_dir_from_user_dirs parses, and falls
 * back to ~/Downloads.
 */
#include "main/live_settings.h"

#include "main/resources_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace app {

namespace {

std::optional<std::filesystem::path> home_folder()
{
    // Only an absolute HOME counts. An unset, empty or relative one gives no home, so downloads
    // get no folder and the OpenCode launch gets no home.
    char const* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        return std::nullopt;
    return std::filesystem::path(home);
}

}

LiveSettings const& live_settings(AppHandle const& app)
{
    // A function-local static, so the reference returned when nothing is registered outlives every
    // caller.
    static LiveSettings const defaults;
    if (auto* registered = app.states().find<LiveSettings>())
        return *registered;
    return defaults;
}

Result<support::AppDirs> resolve_app_dirs(AppHandle const& app)
{
    if (auto const& dirs = live_settings(app).app_dirs)
        return *dirs;
    return support::app_dirs(app.context().identifier());
}

Result<std::filesystem::path> resolve_resources_dir(AppHandle const& app)
{
    if (auto const& dir = live_settings(app).resources_dir)
        return *dir;
    return resources_dir();
}

std::optional<std::filesystem::path> download_dir_from_user_dirs(
    std::string_view text, std::filesystem::path const& home)
{
    std::istringstream lines { std::string(text) };
    std::string line;
    while (std::getline(lines, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        std::string_view rest = std::string_view(line).substr(start);
        if (!rest.starts_with("XDG_DOWNLOAD_DIR"))
            continue;
        // Drops the 16 characters of the key. A longer key such as XDG_DOWNLOAD_DIRX then fails
        // the =" check below.
        rest.remove_prefix(16);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (!rest.starts_with("=\""))
            continue;
        rest.remove_prefix(2);
        auto close = rest.find('"');
        if (close == std::string_view::npos)
            continue;
        std::string value;
        // A backslash takes the next character as it is, so \$ gives $. A backslash just before
        // the closing quote is kept.
        for (std::size_t i = 0; i < close; ++i) {
            if (rest[i] == '\\' && i + 1 < close)
                ++i;
            value += rest[i];
        }
        std::filesystem::path path;
        // "$HOME/Downloads" becomes home/Downloads, "$HOMEx" moves on to the next line, and
        // "$HOME" or "$HOME/" ends the search with none.
        if (value.starts_with("$HOME")) {
            auto tail = std::string_view(value).substr(5);
            if (!tail.empty() && tail.front() != '/')
                continue;
            while (!tail.empty() && tail.front() == '/')
                tail.remove_prefix(1);
            if (tail.empty())
                return std::nullopt; // the home folder itself is no downloads folder
            path = home / tail;
        } else if (value.starts_with('/')) {
            path = value;
        } else {
            continue;
        }
        // The first usable line wins, and a value such as "$HOME/a/../dl" comes back as home/dl.
        return path.lexically_normal();
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> resolve_downloads_dir(AppHandle const& app)
{
    if (auto const& dir = live_settings(app).downloads_dir)
        return *dir;
    auto home = home_folder();
    if (!home)
        return std::nullopt;
    std::filesystem::path config = *home / ".config";
    // XDG_CONFIG_HOME replaces ~/.config only when it is absolute.
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    if (std::ifstream in(config / "user-dirs.dirs"); in) {
        std::ostringstream text;
        text << in.rdbuf();
        // When the file gives none, including "$HOME" alone, this falls through to ~/Downloads.
        if (auto named = download_dir_from_user_dirs(text.str(), *home))
            return named;
    }
    return *home / "Downloads";
}

opencode_handoff::CliLaunch resolve_opencode_cli(AppHandle const& app)
{
    if (auto const& cli = live_settings(app).opencode_cli)
        return *cli;
    return opencode_handoff::CliLaunch::standard(home_folder());
}

}
