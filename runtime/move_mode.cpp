/*
 * Home import and export modes, which move the whole working directory into and out of a gzip tar
 * package by running tar. Each checks its arguments, does the work and passes a JSON result with
 * an ok flag to finish_move. finish_move writes a progress line, then the result as the last line,
 * and exits right after.
 */
#include "runtime/lines.h"
#include "runtime/modes.h"
#include "runtime/run_program.h"

#include <ctime>
#include <filesystem>

namespace runtime {

namespace fs = std::filesystem;

namespace {

// The home (the working directory) holds data once anything besides the first-run setup marker
// is in it.
bool home_has_data()
{
    std::error_code error;
    // An error opening the directory leaves the loop empty, so a home that cannot be read counts
    // as empty.
    for (auto const& entry : fs::directory_iterator(".", error)) {
        std::string name = entry.path().filename().string();
        if (name != ".parvel")
            return true;
        for (auto const& inner : fs::directory_iterator(entry.path(), error))
            if (inner.path().filename() != "desktop-setup.json")
                return true;
    }
    return false;
}

Json import_package(fs::path const& package, bool replace)
{
    std::error_code error;
    if (!fs::is_regular_file(package, error))
        return { { "error", "找不到这个搬家包" }, { "ok", false } };
    // Listing the archive first rejects a file tar cannot read before anything in the home is
    // moved.
    if (!run_program({ "tar", "-tzf", package.string() }))
        return { { "error", "这不是有效的搬家包" }, { "ok", false } };
    if (home_has_data()) {
        if (!replace)
            return { { "error", "这台电脑上的家里已经有数据" }, { "ok", false } };
        // The old data moves aside inside the home, never deleted.
        fs::path aside = fs::path(".replaced-" + std::to_string(std::time(nullptr)));
        fs::create_directory(aside, error);
        for (auto const& entry : fs::directory_iterator(".", error)) {
            if (entry.path().filename() != aside.filename())
                fs::rename(entry.path(), aside / entry.path().filename(), error);
        }
    }
    // Extracts into the working directory, which is empty of earlier entries only when replace
    // moved them aside.
    if (!run_program({ "tar", "-xzf", package.string(), "-C", "." }))
        return { { "error", "搬家包没有解开" }, { "ok", false } };
    return { { "ok", true } };
}

Json export_package(fs::path const& package)
{
    std::error_code error;
    if (!fs::is_directory(".parvel", error))
        return { { "error", "这里还没有可以搬的家" }, { "ok", false } };
    // Archives the whole home relative to '.', so extracting with -C . on import recreates the
    // same layout.
    if (!run_program({ "tar", "-czf", package.string(), "-C", ".", "." }))
        return { { "error", "搬家包没有写成" }, { "ok", false } };
    return { { "ok", true } };
}

int finish_move(RunContext const& context, Json const& result)
{
    StdinReader input(context);
    Json section = control_section(context);
    auto script = ReplyScript::from(section);
    // Move modes always end right after answering and never wait for end of input.
    script.exit_after_reply = true;
    // A failed result ends with status 1 unless the control section sets exit_code itself.
    if (!section.contains("exit_code") && !result.value("ok", false))
        script.exit_code = 1;
    // The application takes the last JSON line, so a line of progress comes first.
    write_out("正在处理搬家包……\n");
    answer(script, result);
    // finish never returns, so no return statement follows.
    finish(context, input, script);
}

}

int run_home_import(RunContext const& context)
{
    auto const& args = context.args;
    // --replace is accepted only as the argument after the package; any other third argument is an
    // argument error.
    bool replace = args.size() == 3 && args[2] == "--replace";
    if (args.size() != 2 && !replace) {
        record_violation(context, "home-import arguments are not: <package> [--replace]");
        return finish_move(context, { { "error", "参数不对" }, { "ok", false } });
    }
    return finish_move(context, import_package(args[1], replace));
}

int run_home_export(RunContext const& context)
{
    auto const& args = context.args;
    if (args.size() != 3 || args[2] != "--move") {
        record_violation(context, "home-export arguments are not: <package> --move");
        return finish_move(context, { { "error", "参数不对" }, { "ok", false } });
    }
    return finish_move(context, export_package(args[1]));
}

}
