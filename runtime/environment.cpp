/*
 * Compares the runtime's environment against per-mode rules and records each difference as a
 * violation. current_environment() turns environ into a sorted name-to-value map.
 * environment_problems() dispatches on context.mode to a checker that appends one message per
 * problem to a shared vector. Modes without rules yield no problems. record_start() logs the start
 * event with the full environment, then records each problem found.
 */
#include "runtime/environment.h"

#include "runtime/ids.h"

#include <unistd.h>

#include <filesystem>
#include <set>

extern char** environ;

namespace runtime {

namespace {

// The empty string does not count, so an empty PARVEL_SUPERVISOR_PID is reported.
bool is_decimal(std::string const& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Model-related names are exempt from the server's unknown PARVEL_ name check; PARVEL_MODEL as a
// prefix also covers every PARVEL_MODEL_ name.
bool is_model_key(std::string const& name)
{
    static std::set<std::string> const exact
        = { "LLM_MODEL_BALANCED", "LLM_MODEL_POWERFUL", "LLM_MODEL_CHEAP", "DEFAULT_MODEL" };
    return name.starts_with("OPENAI_") || name.starts_with("PARVEL_MODEL") || name.starts_with("PARVEL_LLM_")
        || exact.contains(name);
}

// Connector, folder settings and restore children start from a cleared environment.
void check_cleared(RunContext const& context, Environment const& env, std::vector<std::string>& problems)
{
    // Every name other than these two is unexpected, except for the PYTHONPATH and display
    // exceptions below; both names must also have exactly these values.
    Environment expected = { { "PATH", "/usr/bin:/bin:/usr/sbin:/sbin" }, { "PYTHONNOUSERSITE", "1" } };
    for (auto const& [name, value] : env) {
        if (name == "PYTHONPATH" && context.development_form)
            continue;
        // A connector that may start the capture helper keeps the way to the X server.
        if ((name == "DISPLAY" || name == "XAUTHORITY") && context.mode == "computer-connector")
            continue;
        auto wanted = expected.find(name);
        if (wanted == expected.end())
            problems.push_back("unexpected environment variable " + name);
        else if (wanted->second != value)
            problems.push_back("environment variable " + name + " is \"" + value + "\"");
    }
    // Extra and wrong values are found by the first loop; this loop catches names that are absent.
    for (auto const& [name, value] : expected)
        if (!env.contains(name))
            problems.push_back("missing environment variable " + name);
    if (context.development_form && !env.contains("PYTHONPATH"))
        problems.push_back("missing environment variable PYTHONPATH");
}

void check_server(RunContext const& context, Environment const& env, std::vector<std::string>& problems)
{
    // require reports a missing name or a value differing from the given one; an empty expected
    // value, as for PARVEL_IM, still requires the name to be present.
    auto require = [&](char const* name, std::string const& value) {
        auto found = env.find(name);
        if (found == env.end())
            problems.push_back(std::string("missing environment variable ") + name);
        else if (found->second != value)
            problems.push_back(std::string("environment variable ") + name + " is \"" + found->second + "\"");
    };
    auto forbid = [&](char const* name) {
        if (env.contains(name))
            problems.push_back(std::string("unexpected environment variable ") + name);
    };
    require("PYTHONNOUSERSITE", "1");
    require("PARVEL_WORKSPACE_SCOPE", "general");
    require("PARVEL_ENABLE_BROWSER_CONTROL", "0");
    require("PARVEL_IM", "");
    require("PARVEL_CRON", "0");
    require("PARVEL_HEARTBEAT", "0");
    // The token must be present and pass is_lower_hex with length 64.
    if (auto token = env.find("PARVEL_API_TOKEN"); token == env.end() || !is_lower_hex(token->second, 64))
        problems.push_back("PARVEL_API_TOKEN is not 64 lowercase hexadecimal characters");
    if (auto pid = env.find("PARVEL_SUPERVISOR_PID"); pid == env.end() || !is_decimal(pid->second))
        problems.push_back("PARVEL_SUPERVISOR_PID is not a process identifier");
    if (auto ui = env.find("PARVEL_APP_UI_DIR"); ui == env.end()) {
        problems.push_back("missing environment variable PARVEL_APP_UI_DIR");
    } else {
        std::error_code ignored;
        // Only the presence of index.html as a regular file under the directory is checked; an
        // error from the filesystem counts as absent.
        if (!std::filesystem::is_regular_file(std::filesystem::path(ui->second) / "index.html", ignored))
            problems.push_back("PARVEL_APP_UI_DIR holds no index.html");
    }
    if (auto url = env.find("PARVEL_PUBLIC_URL"); url != env.end() && !url->second.starts_with("https://"))
        problems.push_back("PARVEL_PUBLIC_URL is not an https address");
    // Development form runs from source with PYTHONPATH and no bundle variables; otherwise the
    // bundle markers are required and the Python path variables are forbidden.
    if (context.development_form) {
        forbid("PARVEL_BUNDLED_DESKTOP");
        forbid("PARVEL_BUNDLED_DESKTOP_VERSION");
        forbid("PARVEL_DESKTOP_MODEL_SETTINGS_FILE");
        if (!env.contains("PYTHONPATH"))
            problems.push_back("missing environment variable PYTHONPATH");
    } else {
        require("PARVEL_BUNDLED_DESKTOP", "1");
        if (auto version = env.find("PARVEL_BUNDLED_DESKTOP_VERSION"); version == env.end() || version->second.empty())
            problems.push_back("missing environment variable PARVEL_BUNDLED_DESKTOP_VERSION");
        forbid("PYTHONPATH");
        forbid("PYTHONHOME");
        if (auto file = env.find("PARVEL_DESKTOP_MODEL_SETTINGS_FILE");
            file != env.end() && !file->second.starts_with("/"))
            problems.push_back("PARVEL_DESKTOP_MODEL_SETTINGS_FILE is not absolute");
    }
    // Any PARVEL_ name outside this list and outside is_model_key is reported. PARVEL_TURN_DIGEST
    // is allowed but its value is not checked.
    static std::set<std::string> const known = { "PARVEL_WORKSPACE_SCOPE", "PARVEL_ENABLE_BROWSER_CONTROL",
        "PARVEL_APP_UI_DIR", "PARVEL_API_TOKEN", "PARVEL_SUPERVISOR_PID", "PARVEL_IM", "PARVEL_CRON",
        "PARVEL_HEARTBEAT", "PARVEL_BUNDLED_DESKTOP", "PARVEL_BUNDLED_DESKTOP_VERSION",
        "PARVEL_DESKTOP_MODEL_SETTINGS_FILE", "PARVEL_PUBLIC_URL", "PARVEL_TURN_DIGEST" };
    for (auto const& [name, value] : env)
        if (name.starts_with("PARVEL_") && !known.contains(name) && !is_model_key(name))
            problems.push_back("unexpected environment variable " + name);
}

// Home import and export only constrain the Python variables; every other name is accepted.
void check_move(RunContext const& context, Environment const& env, std::vector<std::string>& problems)
{
    if (env.contains("PYTHONHOME"))
        problems.push_back("unexpected environment variable PYTHONHOME");
    if (auto value = env.find("PYTHONNOUSERSITE"); value == env.end() || value->second != "1")
        problems.push_back("PYTHONNOUSERSITE is not 1");
    if (context.development_form) {
        if (!env.contains("PYTHONPATH"))
            problems.push_back("missing environment variable PYTHONPATH");
    } else {
        if (env.contains("PYTHONPATH"))
            problems.push_back("unexpected environment variable PYTHONPATH");
        if (env.contains("PARVEL_DESKTOP_MODEL_SETTINGS_FILE"))
            problems.push_back("unexpected environment variable PARVEL_DESKTOP_MODEL_SETTINGS_FILE");
    }
}

}

Environment current_environment()
{
    Environment env;
    // An entry without '=' is kept with an empty value. Because emplace keeps the first entry, a
    // later duplicate name is ignored.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals == std::string::npos)
            env.emplace(text, "");
        else
            env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return env;
}

std::optional<std::string> env_value(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::vector<std::string> environment_problems(RunContext const& context, Environment const& env)
{
    std::vector<std::string> problems;
    auto const& mode = context.mode;
    // Each branch applies one mode's rules. Any mode not named here returns an empty list.
    if (mode == "computer-connector" || mode == "computer-folder-settings" || mode == "desktop-home-restore") {
        check_cleared(context, env, problems);
    } else if (mode == "model-capabilities") {
        // Model capabilities allows only HOME and PATH, with PATH fixed to exactly /usr/bin:/bin.
        for (auto const& [name, value] : env)
            if (name != "HOME" && name != "PATH")
                problems.push_back("unexpected environment variable " + name);
        if (auto path = env.find("PATH"); path == env.end() || path->second != "/usr/bin:/bin")
            problems.push_back("PATH is not /usr/bin:/bin");
        if (!env.contains("HOME"))
            problems.push_back("missing environment variable HOME");
    } else if (mode == "server") {
        check_server(context, env, problems);
    } else if (mode == "home-import" || mode == "home-export") {
        check_move(context, env, problems);
    } else if (mode == "tailscale") {
        if (auto value = env.find("TAILSCALE_BE_CLI"); value == env.end() || value->second != "1")
            problems.push_back("TAILSCALE_BE_CLI is not 1");
    }
    return problems;
}

void record_start(RunContext const& context)
{
    std::error_code ignored;
    Json argv = Json::array({ context.program });
    // Development form is started through the interpreter, so the logged argv adds the module
    // arguments before the runtime's own.
    if (context.development_form) {
        argv.push_back("-m");
        argv.push_back("src.runtime_entry");
    }
    for (auto const& arg : context.args)
        argv.push_back(arg);
    Environment env = current_environment();
    record(context,
        { { "event", "start" }, { "argv", argv }, { "cwd", std::filesystem::current_path(ignored).string() },
            { "env", env } });
    for (auto const& problem : environment_problems(context, env))
        record_violation(context, problem);
}

}
