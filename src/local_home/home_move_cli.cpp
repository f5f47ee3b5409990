/*
 * Runs the home runtime as a one-shot child for the move workers and turns its output into either
 * a JSON answer or a failure a dialog can show. run_home_move_cli chooses the program with
 * move_command and spawns it in the home folder with only standard output piped. It reads that
 * pipe to its end through read_last_json_line under one deadline, waits for the exit within what
 * is left of that deadline, and then hands the last JSON line to move_answer. Every failure leaves
 * as ErrorCode::Failed with a user text, and the underlying detail is kept.
 */
#include "local_home/home_move_cli.h"

#include "backend/record_file.h"
#include "backend/runtime_command.h"
#include "local_home/texts.h"
#include "support/json.h"
#include "support/line_reader.h"
#include "support/private_storage.h"
#include "support/process.h"
#include "support/utf8.h"

#include <chrono>

namespace local_home {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Every error built in this file has code Failed: `text` is what a dialog shows and `detail` holds
// the technical reason.
Error failure(std::string_view text, std::string detail = {})
{
    return Error::make(ErrorCode::Failed, std::string(text), std::move(detail));
}

// The program and the environment changes of step "which runtime": packaged, else development.
Result<support::SpawnOptions> move_command(Services& services, support::AppDirs const& dirs)
{
    // The resources folder is reached through a callable that may be empty; without it this fails
    // outright and the development route is not tried.
    if (!services.resources_dir)
        return failure(texts::no_local_service, "no resources folder");
    auto resources = services.resources_dir();
    if (resources.is_error())
        return failure(resources.error().user_text, resources.error().detail);

    support::SpawnOptions options;
    auto& environment = options.environment;
    auto const packaged = resources.value() / "runtime" / "lumaqcode-runtime";
    std::error_code error;
    // An error from the check counts as "not a regular file" and falls through to the development
    // interpreter.
    if (fs::is_regular_file(packaged, error)) {
        options.argv = { packaged.string() };
        environment.remove("PARVEL_DESKTOP_MODEL_SETTINGS_FILE");
        environment.remove("PYTHONPATH");
    } else {
        auto text = backend::read_record_file(dirs.config_dir / "backend.json");
        if (!text)
            return failure(texts::no_local_service, "no packaged runtime and no backend.json");
        auto parsed = backend::parse_backend_json(*text);
        if (parsed.is_error())
            return failure(parsed.error().user_text, parsed.error().detail);
        // In development, the interpreter named in backend.json runs the module src.runtime_entry
        // with the source tree on PYTHONPATH; run_home_move_cli appends the subcommand after these
        // three.
        options.argv = { parsed.value().python.string(), "-m", "src.runtime_entry" };
        environment.set("PYTHONPATH", parsed.value().source.string());
    }
    // Both routes keep the interpreter away from per-user site packages and from an inherited
    // PYTHONHOME.
    environment.set("PYTHONNOUSERSITE", "1");
    environment.remove("PYTHONHOME");
    return options;
}

}

Result<std::optional<Json>> read_last_json_line(
    int fd, std::chrono::steady_clock::time_point deadline, std::size_t line_limit)
{
    support::LineReader lines(fd, line_limit);
    std::optional<Json> last;
    for (;;) {
        auto line = lines.next(deadline);
        // No line means either the output ended, which answers the last JSON seen (possibly none),
        // or the deadline came first.
        if (!line) {
            if (lines.has_ended())
                return last;
            return Error::make(ErrorCode::TimedOut, {}, "still running at the time limit");
        }
        // An overlong line is dropped like one that does not parse, so an earlier answer survives
        // it.
        if (line->end == support::Line::End::Cut)
            continue;
        std::string_view text = line->text;
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        if (support::utf8::trim_white_space(text).empty())
            continue;
        // Lines that fail to parse are ignored, and only a parsed line replaces `last`, so log
        // text printed after the answer does not hide it.
        if (auto parsed = support::parse_json_bounded(support::utf8::replace_malformed(text)); !parsed.is_error())
            last = parsed.release_value();
    }
}

Result<Json> move_answer(std::optional<Json> const& line)
{
    if (!line)
        return failure(texts::move_no_result, "no line of the runtime's output is JSON");
    // For example, {"ok":true,...} is returned whole and {"ok":false,"error":"x"} fails with text
    // x; {"ok":1}, an array or a bare string falls through to move_not_done.
    if (line->is_object()) {
        if (auto ok = line->find("ok"); ok != line->end() && ok->is_boolean() && ok->get<bool>())
            return *line;
        if (auto error = line->find("error"); error != line->end() && error->is_string())
            return failure(error->get<std::string>(), "the runtime answered an error");
    }
    // The dump uses the replace handler so invalid UTF-8 in the answer cannot throw while the
    // detail is built.
    return failure(texts::move_not_done, "answer " + line->dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<Json> run_home_move_cli(Services& services, std::vector<std::string> const& arguments)
{
    auto dirs = services.app_dirs();
    if (dirs.is_error())
        return failure(dirs.error().user_text, dirs.error().detail);
    auto const home = dirs.value().data_dir / "home";
    // The home folder must exist before the spawn because it becomes the child's working
    // directory.
    if (auto made = support::create_private_dirs(home); made.is_error())
        return failure(texts::move_not_done, made.error().detail);

    auto options = TRY(move_command(services, dirs.value()));
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.working_directory = home;
    options.stdin_spec = support::StdioMode::Null;
    options.stdout_spec = support::StdioMode::Pipe;
    // Nobody reads what it says there; /dev/null never fills up the way an unread pipe would.
    options.stderr_spec = support::StdioMode::Null;
    auto child = support::Child::spawn(std::move(options));
    if (child.is_error())
        return failure(texts::move_runtime_not_run(child.error().user_text), child.error().detail);

    auto output = child.value().take_stdout();
    // This single deadline bounds both reading the output and waiting for the exit.
    auto const deadline = std::chrono::steady_clock::now() + services.program_limits.move;
    auto last = read_last_json_line(output.get(), deadline);
    // Leaving here kills and reaps a program that still runs.
    if (last.is_error())
        return failure(texts::move_no_result, last.error().detail);
    output.reset();
    // The wait gets the remaining time rounded up to whole milliseconds.
    auto status = child.value().wait_for(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // Only a wait that reports the program still running fails here; a failed wait or a nonzero
    // exit still lets the answer line decide.
    if (!status.is_error() && !status.value())
        return failure(texts::move_no_result, "still running at the time limit");
    return move_answer(last.value());
}

}
