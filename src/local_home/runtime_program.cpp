/*
 * Finds the home runtime and builds the command line for a one-shot run of it. locate_home_runtime
 * prefers the packaged executable in the resources folder and otherwise reads backend.json for a
 * development interpreter and source folder. runtime_program_command turns that location into
 * spawn options.
 */
#include "local_home/runtime_program.h"

#include "backend/record_file.h"
#include "backend/runtime_command.h"
#include "local_home/texts.h"

namespace local_home {

namespace fs = std::filesystem;

Result<RuntimeLocation> locate_home_runtime(
    std::function<Result<fs::path>()> const& resources_dir, std::function<Result<fs::path>()> const& config_dir)
{
    // An unset resources function gets its own failure instead of being called empty.
    if (!resources_dir)
        return Error::make(ErrorCode::NotFound, std::string(texts::runtime_resources_missing), "no resources folder");
    auto resources = resources_dir();
    if (resources.is_error())
        return Error::make(
            ErrorCode::NotFound, std::string(texts::runtime_resources_missing), resources.error().detail);
    auto const packaged = resources.value() / "runtime" / "lumaqcode-runtime";
    std::error_code error;
    // An error while checking the packaged path counts as absent, and the configuration folder is
    // consulted only then.
    if (fs::is_regular_file(packaged, error))
        return RuntimeLocation { .program = packaged, .source = std::nullopt };

    auto config = config_dir();
    if (config.is_error())
        return Error::make(ErrorCode::NotFound, std::string(texts::runtime_config_missing), config.error().detail);
    auto text = backend::read_record_file(config.value() / "backend.json");
    if (!text)
        return Error::make(
            ErrorCode::NotFound, std::string(texts::runtime_not_packaged), "no packaged runtime and no backend.json");
    auto parsed = backend::parse_backend_json(*text);
    if (parsed.is_error())
        return Error::make(
            ErrorCode::InvalidData, std::string(texts::runtime_dev_config_invalid), parsed.error().user_text);
    // In development the program is the interpreter and source is set, which makes
    // runtime_program_command add the module arguments.
    return RuntimeLocation { .program = parsed.value().python, .source = parsed.value().source };
}

support::SpawnOptions runtime_program_command(RuntimeLocation const& location, fs::path const& working_directory,
    std::vector<std::string> const& mode_and_arguments)
{
    std::vector<std::string> argv { location.program.string() };
    auto environment = support::Environment::cleared();
    // The environment starts cleared, so only these variables and PYTHONPATH reach the child.
    environment.set("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
    environment.set("PYTHONNOUSERSITE", "1");
    if (location.source) {
        // Example: with source /s, argv is the interpreter, -m, src.runtime_entry, then the mode
        // and its arguments, with PYTHONPATH=/s.
        argv.insert(argv.end(), { "-m", "src.runtime_entry" });
        environment.set("PYTHONPATH", location.source->string());
    }
    argv.insert(argv.end(), mode_and_arguments.begin(), mode_and_arguments.end());
    return support::SpawnOptions {
        .argv = std::move(argv),
        .working_directory = working_directory,
        .environment = std::move(environment),
        .stdin_spec = support::StdioMode::Null,
        .stdout_spec = support::StdioMode::Pipe,
        .stderr_spec = support::StdioMode::Null,
    };
}

}
