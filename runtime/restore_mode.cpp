#include "runtime/ids.h"
#include "runtime/lines.h"
#include "runtime/modes.h"
#include "runtime/run_program.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr char const* restored_entries[] = { "home", "owner-key", "model.env" };

// A member name that stays inside the folder it is unpacked into: relative, without "..".
bool stays_inside(std::string const& name)
{
    fs::path const path(name);
    if (name.empty() || path.is_absolute())
        return false;
    for (auto const& part : path) {
        if (part == "..")
            return false;
    }
    return true;
}

bool members_stay_inside(fs::path const& archive, fs::path const& listing)
{
    if (!run_program({ "tar", "-tzf", archive.string() }, listing.string()))
        return false;
    std::ifstream in(listing);
    for (std::string name; std::getline(in, name);) {
        if (!stays_inside(name))
            return false;
    }
    return true;
}

// What the peer restores: `home` a real folder, the two files real files; a link is refused.
bool entries_usable(fs::path const& unpacked)
{
    std::error_code error;
    for (char const* name : restored_entries) {
        auto const type = fs::symlink_status(unpacked / name, error).type();
        if (type == fs::file_type::not_found)
            continue;
        bool const wanted
            = std::string_view(name) == "home" ? type == fs::file_type::directory : type == fs::file_type::regular;
        if (!wanted)
            return false;
    }
    return fs::is_directory(fs::symlink_status(unpacked / "home", error));
}

// Unpacks the backup beside the data, then swaps each restored entry in; what it replaces is
// kept beside it under a dated name. A member that would land outside, or an entry that is a
// link, refuses the whole backup before anything is swapped.
Json extract_backup(fs::path const& data_dir, fs::path const& archive)
{
    fs::path unpacked = data_dir / ("restore-" + random_hex(8));
    fs::path listing = data_dir / ("restore-" + random_hex(8) + ".list");
    std::error_code error;
    fs::create_directory(unpacked, error);
    bool const readable = !error && members_stay_inside(archive, listing)
        && run_program({ "tar", "-xzf", archive.string(), "-C", unpacked.string() });
    fs::remove(listing, error);
    if (!readable || !entries_usable(unpacked)) {
        fs::remove_all(unpacked, error);
        return { { "error", "备份无法解开" }, { "ok", false } };
    }
    std::string stamp = std::to_string(std::time(nullptr));
    for (char const* name : restored_entries) {
        if (!fs::exists(fs::symlink_status(unpacked / name, error)))
            continue;
        if (fs::exists(fs::symlink_status(data_dir / name, error)))
            fs::rename(data_dir / name, data_dir / (std::string(name) + ".before-restore-" + stamp), error);
        fs::rename(unpacked / name, data_dir / name, error);
    }
    fs::remove_all(unpacked, error);
    return { { "ok", true } };
}

// A section that scripts the answer or the exit status plays a peer that failed or answered
// oddly: it restores nothing.
bool scripts_the_outcome(Json const& section)
{
    for (char const* key : { "reply", "raw", "silent", "hang", "exit_code" }) {
        if (section.contains(key))
            return true;
    }
    return false;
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
    else if (!scripts_the_outcome(section))
        result = extract_backup(data_dir, archive);
    if (!section.contains("exit_code") && !result.value("ok", false))
        script.exit_code = 1;
    answer(script, result);
    finish(context, input, script);
}

}
