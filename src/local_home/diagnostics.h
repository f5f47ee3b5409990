#pragma once

#include "local_home/services.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_home {

// One tool or program the home can use, as the report shows it.
struct EnvironmentCheck {
    std::string name;
    std::optional<std::string> found; // where it was found
    std::string use;
    std::string hint;
};

// Where the report looks. Tests point these at their own folders.
struct DiagnosticsEnvironment {
    std::optional<std::string> browser_path; // PARVEL_BROWSER_PATH
    std::optional<std::filesystem::path> home; // HOME
    std::vector<std::filesystem::path> browser_files; // the usual browser programs, in order

    static DiagnosticsEnvironment current();
};

// The five checks in report order: browser, git, claude, opencode, tailscale. Only looks at
// files; runs nothing.
std::vector<EnvironmentCheck> environment_checks(DiagnosticsEnvironment const&);

// "✓ name：path" or "✗ name：没有找到（use要用；hint）", one line per check.
std::vector<std::string> format_check_lines(std::vector<EnvironmentCheck> const&);

// The first `<folder>/<name>` that is a regular file (links followed), folders in order.
std::optional<std::filesystem::path> first_existing_file(
    std::vector<std::filesystem::path> const& folders, std::string_view name);

// The last `count` lines of the log, in file order, joined with line feeds; a carriage return
// before a line feed is dropped. Only the end of a large file is read. A missing, unreadable
// or non-UTF-8 log gives an empty text.
std::string log_tail(std::filesystem::path const& log, std::size_t count = 40);

// This machine's architecture as the pages name it ("x86_64", "aarch64", ...).
std::string machine_architecture();

// The body of local_server_diagnostics: a plain-text report for support.
Result<std::string> diagnostics_report(Services&, DiagnosticsEnvironment const& = DiagnosticsEnvironment::current());

}
