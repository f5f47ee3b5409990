#include "runtime/run_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

extern char** environ;

namespace runtime {

namespace fs = std::filesystem;

namespace {

fs::path find_on_path(std::string const& name)
{
    char const* path = std::getenv("PATH");
    if (!path)
        return {};
    std::stringstream entries(path);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        if (entry.empty())
            continue;
        fs::path candidate = fs::path(entry) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The development form runs as an interpreter with the source tree on PYTHONPATH, so the files
// live there; otherwise beside the program as it was named (a symbolic link counts as the
// program, which lets every test use a folder of its own).
fs::path side_dir_for(std::string const& program, bool development_form)
{
    std::error_code ignored;
    if (development_form) {
        if (char const* python_path = std::getenv("PYTHONPATH"); python_path && *python_path) {
            std::string first(python_path);
            first = first.substr(0, first.find(':'));
            return fs::absolute(first, ignored);
        }
    }
    if (program.find('/') != std::string::npos)
        return fs::absolute(program, ignored).parent_path();
    if (auto found = find_on_path(program); !found.empty())
        return fs::absolute(found, ignored).parent_path();
    return fs::read_symlink("/proc/self/exe", ignored).parent_path();
}

void append_line(fs::path const& path, std::string line)
{
    line += '\n';
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Also a transcript that an earlier build made readable to all.
    (void)fchmod(fd, 0600);
    // One write per record, so lines of concurrent writers never interleave.
    [[maybe_unused]] auto written = write(fd, line.data(), line.size());
    close(fd);
}

}

RunContext make_context(int argc, char** argv)
{
    RunContext context;
    context.parent_at_start = getppid();
    context.program = argc > 0 ? argv[0] : "lumaqcode-runtime";
    for (int i = 1; i < argc; ++i)
        context.args.emplace_back(argv[i]);
    if (context.args.size() >= 2 && context.args[0] == "-m" && context.args[1] == "src.runtime_entry") {
        context.development_form = true;
        context.args.erase(context.args.begin(), context.args.begin() + 2);
    }
    if (fs::path(context.program).filename() == "tailscale")
        context.mode = "tailscale";
    else if (!context.args.empty())
        context.mode = context.args.front();
    context.side_dir = side_dir_for(context.program, context.development_form);
    return context;
}

bool has_control_file(RunContext const& context)
{
    std::error_code ignored;
    return fs::is_regular_file(context.side_dir / control_file_name, ignored);
}

Json control_section(RunContext const& context)
{
    // Requests run on threads of their own, and each reads the file afresh.
    static std::mutex last_good_lock;
    static std::optional<Json> last_good;

    Json control = Json::object();
    std::ifstream in(context.side_dir / control_file_name, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        control = Json::parse(text.str(), nullptr, false);
    }
    {
        std::lock_guard guard(last_good_lock);
        if (!control.is_discarded() && control.is_object()) {
            last_good = control;
        } else if (last_good) {
            // A writer that is not done yet: the file is read again at the next request.
            std::fprintf(stderr, "%s is not a JSON object right now; keeping the last good one\n", control_file_name);
            control = *last_good;
        } else {
            std::fprintf(stderr, "%s is not a JSON object\n", control_file_name);
            std::exit(70);
        }
    }
    auto section = control.find(context.mode);
    if (section == control.end() || !section->is_object())
        return Json::object();
    return *section;
}

std::string dump_compact(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void record(RunContext const& context, Json event)
{
    if (!has_control_file(context))
        return;
    event["pid"] = getpid();
    event["mode"] = context.mode;
    append_line(context.side_dir / transcript_file_name, dump_compact(event));
}

void record_violation(RunContext const& context, std::string const& what)
{
    record(context, { { "event", "violation" }, { "what", what } });
}

}
