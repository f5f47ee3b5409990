#include "runtime/ids.h"
#include "runtime/lines.h"
#include "runtime/modes.h"
#include "runtime/run_program.h"

#include <ctime>
#include <filesystem>

namespace runtime {

namespace fs = std::filesystem;

namespace {

// Unpacks the backup beside the data, then swaps each restored entry in; what it replaces is
// kept beside it under a dated name.
Json extract_backup(fs::path const& data_dir, fs::path const& archive)
{
    fs::path unpacked = data_dir / ("restore-" + random_hex(8));
    std::error_code error;
    fs::create_directory(unpacked, error);
    if (error || !run_program({ "tar", "-xzf", archive.string(), "-C", unpacked.string() })) {
        fs::remove_all(unpacked, error);
        return { { "error", "备份无法解开" }, { "ok", false } };
    }
    std::string stamp = std::to_string(std::time(nullptr));
    for (char const* name : { "home", "owner-key", "model.env" }) {
        if (!fs::exists(unpacked / name, error))
            continue;
        if (fs::exists(data_dir / name, error))
            fs::rename(data_dir / name, data_dir / (std::string(name) + ".before-restore-" + stamp), error);
        fs::rename(unpacked / name, data_dir / name, error);
    }
    fs::remove_all(unpacked, error);
    return { { "ok", true } };
}

}

int run_restore(RunContext const& context)
{
    StdinReader input(context);
    Json section = control_section(context);
    auto script = ReplyScript::from(section);
    script.exit_after_reply = true;
    auto const& args = context.args;
    bool exact = args.size() == 5 && args[1] == "--data-dir" && args[3] == "--archive";
    if (!exact) {
        record_violation(context, "restore arguments are not: --data-dir <dir> --archive <file>");
        answer(script, { { "error", "参数不对" }, { "ok", false } });
        script.exit_code = 2;
        finish(context, input, script);
    }
    fs::path data_dir = args[2];
    fs::path archive = args[4];
    std::error_code error;
    Json result = { { "ok", true } };
    if (!fs::is_regular_file(archive, error))
        result = { { "error", "找不到这份备份" }, { "ok", false } };
    else if (section.value("extract", false))
        result = extract_backup(data_dir, archive);
    if (!section.contains("exit_code") && !result.value("ok", false))
        script.exit_code = 1;
    answer(script, result);
    finish(context, input, script);
}

}
