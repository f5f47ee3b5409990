/*
 * Runs the runtime's home-move command as a child and turns the last JSON line of its output into
 * an answer. move_command picks the packaged runtime or the interpreter named in backend.json.
 * run_home_move_cli starts it in the home folder and feeds its standard output to a LastJsonLine
 * until end of file or the deadline. move_answer then judges the line that finish returns. Chunks
 * must be fed in order, and finish takes a final line that has no newline.
 */
#include "shell/home_move_cli.h"

#include "backend/record_file.h"
#include "backend/runtime_command.h"
#include "shell/texts.h"
#include "support/json.h"
#include "support/private_storage.h"
#include "support/process.h"
#include "support/utf8.h"
#include "support/wait_readable.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace shell {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Error failure(std::string_view text, std::string detail = {})
{
    return Error::make(ErrorCode::Failed, std::string(text), std::move(detail));
}

// The program and the environment changes of step "which runtime": packaged, else development.
Result<support::SpawnOptions> move_command(ShellServices& services, support::AppDirs const& dirs)
{
    if (!services.resources_dir)
        return failure(texts::no_local_service, "no resources folder");
    auto resources = services.resources_dir();
    if (resources.is_error())
        return failure(resources.error().user_text, resources.error().detail);

    support::SpawnOptions options;
    auto& environment = options.environment;
    auto const packaged = resources.value() / "runtime" / "lumaqcode-runtime";
    std::error_code error;
    // A packaged runtime is used whenever it is a regular file. An error from the check counts as
    // absent and falls back to backend.json.
    if (fs::is_regular_file(packaged, error)) {
        options.argv = { packaged.string() };
        // The packaged program inherits neither this variable nor PYTHONPATH from this process.
        environment.remove("PARVEL_DESKTOP_MODEL_SETTINGS_FILE");
        environment.remove("PYTHONPATH");
    } else {
        auto text = backend::read_record_file(dirs.config_dir / "backend.json");
        if (!text)
            return failure(texts::no_local_service, "no packaged runtime and no backend.json");
        auto parsed = backend::parse_backend_json(*text);
        if (parsed.is_error())
            return failure(parsed.error().user_text, parsed.error().detail);
        options.argv = { parsed.value().python.string(), "-m", "src.runtime_entry" };
        environment.set("PYTHONPATH", parsed.value().source.string());
    }
    // Both branches exclude user site packages and drop PYTHONHOME.
    environment.set("PYTHONNOUSERSITE", "1");
    environment.remove("PYTHONHOME");
    return options;
}

}

void LastJsonLine::feed(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto feed_at = bytes.find('\n');
        auto piece = bytes.substr(0, feed_at);
        // Once a line exceeds m_line_limit it is marked overlong. Its later pieces are dropped
        // until its newline, where it is discarded unparsed and the flag resets for the next line.
        if (!m_overlong && m_partial.size() + piece.size() <= m_line_limit)
            m_partial.append(piece);
        else
            m_overlong = true;
        // A piece with no newline stays partial until a later feed or finish.
        if (feed_at == std::string_view::npos)
            return;
        if (!m_overlong)
            take_line(m_partial);
        m_partial.clear();
        m_overlong = false;
        bytes.remove_prefix(feed_at + 1);
    }
}

std::optional<Json> LastJsonLine::finish()
{
    if (!m_overlong && !m_partial.empty())
        take_line(m_partial);
    m_partial.clear();
    m_overlong = false;
    return std::move(m_last);
}

void LastJsonLine::take_line(std::string_view line)
{
    // A "\r\n" ending loses its "\r". Blank lines and lines that fail to parse leave m_last as it
    // was, so the answer is the last line that parsed.
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (support::utf8::trim_white_space(line).empty())
        return;
    // Malformed UTF-8 is replaced before parsing, so such bytes alone do not make a line
    // unparsable.
    auto parsed = support::parse_json_bounded(support::utf8::replace_malformed(line));
    if (!parsed.is_error())
        m_last = parsed.release_value();
}

Result<Json> move_answer(std::optional<Json> const& line)
{
    if (!line)
        return failure(texts::move_no_result, "no line of the runtime's output is JSON");
    if (line->is_object()) {
        // "ok" must be the boolean true. Otherwise an "error" string becomes the user's text.
        // Anything else, such as {"ok": false} without an error, is reported as not done, with the
        // line dumped and malformed text replaced.
        if (auto ok = line->find("ok"); ok != line->end() && ok->is_boolean() && ok->get<bool>())
            return *line;
        if (auto error = line->find("error"); error != line->end() && error->is_string())
            return failure(error->get<std::string>(), "the runtime answered an error");
    }
    return failure(texts::move_not_done, "answer " + line->dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<Json> run_home_move_cli(ShellServices& services, std::vector<std::string> const& arguments)
{
    auto dirs = services.app_dirs();
    if (dirs.is_error())
        return failure(dirs.error().user_text, dirs.error().detail);
    auto const home = dirs.value().data_dir / "home";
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
    auto const deadline = std::chrono::steady_clock::now() + services.program_limits.move;
    LastJsonLine reader;
    char buffer[65536];
    // The loop ends at end of file or on a read error. A read error still goes on to the wait and
    // to whatever lines were taken.
    while (output.is_valid()) {
        // Leaving here kills and reaps a program that still runs.
        if (!support::wait_readable(output.get(), deadline))
            return failure(texts::move_no_result, "still running at the time limit");
        ssize_t got = ::read(output.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than taken as the end of output.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    // The wait gets only what is left of the same deadline, rounded up to whole milliseconds, so
    // reading and waiting share one limit.
    output.reset();
    auto status = child.value().wait_for(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // The child's exit status is not checked: once it has ended, only its output decides the
    // answer.
    if (!status.is_error() && !status.value())
        return failure(texts::move_no_result, "still running at the time limit");
    return move_answer(reader.finish());
}

}
