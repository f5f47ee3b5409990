/*
 * Runs the program's one-shot modes, each as a single process with stdin closed at once,
 * collecting every line it prints and its exit status. They cover the capabilities answer and
 * restoring a data folder from an archive, including archives whose members would land outside it
 * or go through links. A last test moves a home out to a package and back in.
 */
#include "runtime/runtime_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace runtime_test {
namespace {

namespace fs = std::filesystem;

// What one run left: its exit status, empty only if the wait ran out, and each stdout line without
// its newline.
struct Outcome {
    std::optional<int> status;
    std::vector<std::string> lines;
};

Outcome run(RuntimeFolder const& folder, std::vector<std::string> args, std::map<std::string, std::string> env,
    fs::path const& cwd)
{
    args.insert(args.begin(), folder.program().string());
    Child child({ .argv = args, .env = env, .cwd = cwd });
    // Stdin is closed before reading, so no mode can wait on input; each read allows 10 s, and the
    // first that finds no line ends the collection.
    child.close_stdin();
    Outcome outcome;
    while (auto line = child.read_line(10s))
        outcome.lines.push_back(*line);
    outcome.status = child.wait();
    return outcome;
}

TEST(RuntimeOneShotModes, CapabilitiesAndRestoreAnswerOneLine)
{
    RuntimeFolder folder;
    folder.write_control(Json::object());
    auto capabilities = run(folder, { "model-capabilities" },
        { { "HOME", folder.dir().string() }, { "PATH", "/usr/bin:/bin" } }, folder.dir());
    EXPECT_EQ(capabilities.status, 0);
    ASSERT_EQ(capabilities.lines.size(), 1u);
    EXPECT_EQ(
        Json::parse(capabilities.lines[0]), (Json { { "inference_sent", false }, { "native_tools_client", true } }));

    // An archive path that does not exist: the run must fail with a nonzero status and a first
    // line whose ok is false.
    auto missing = run(folder,
        { "desktop-home-restore", "--data-dir", folder.dir().string(), "--archive", "/nonexistent.tar.gz" },
        cleared_env(), folder.dir());
    EXPECT_NE(missing.status, 0);
    EXPECT_EQ(Json::parse(missing.lines.at(0))["ok"], false);
    EXPECT_EQ(folder.violations(), std::vector<std::string> {});
}

std::string read_text(fs::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RuntimeOneShotModes, RestoreUnpacksTheBackupAndRefusesWhatWouldEscape)
{
    struct Case {
        char const* name;
        std::string tar; // run in the source folder, the archive's path appended
        bool restored;
    };
    // Only the first case archives the three files plainly; the others add a member above or
    // outside the data folder, put a symlink in place of home or owner-key, or write no archive at
    // all, and each must leave data as it was.
    Case const cases[] = {
        { "a backup of the home, its key and its model settings", "tar -czf A home owner-key model.env", true },
        { "a member above the data folder", "tar -czPf A home ../outside.txt", false },
        { "a member by absolute path", "tar -czPf A home \"$PWD/../outside.txt\"", false },
        { "a home that is a link", "tar -czf A -C ../linked home", false },
        { "a key that is a link", "tar -czf A home -C ../linked owner-key", false },
        { "not an archive", "echo backup > A", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeFolder folder;
        folder.write_control(Json::object());
        // data is restored into and starts with a current home and key; source holds the backup;
        // linked holds symlinks to source's home and key for the link cases.
        auto const data = folder.dir() / "data";
        auto const source = folder.dir() / "source";
        fs::create_directories(data / "home");
        std::ofstream(data / "home/current.txt") << "now";
        std::ofstream(data / "owner-key") << "old-key";
        fs::create_directories(source / "home");
        std::ofstream(source / "home/saved.txt") << "saved";
        std::ofstream(source / "owner-key") << "new-key";
        std::ofstream(source / "model.env") << "MODEL=x\n";
        std::ofstream(folder.dir() / "outside.txt") << "outside";
        fs::create_directories(folder.dir() / "linked");
        fs::create_directory_symlink(source / "home", folder.dir() / "linked/home");
        fs::create_symlink(source / "owner-key", folder.dir() / "linked/owner-key");
        auto const archive = folder.dir() / "parvel-1.tar.gz";
        auto command = "cd '" + source.string() + "' && " + c.tar;
        // The last " A" in the command marks the archive; it is replaced by the quoted archive
        // path.
        command.replace(command.rfind(" A"), 2, " '" + archive.string() + "'");
        ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
        // outside.txt is removed once archived, so finding it after the restore would show a
        // member escaped.
        fs::remove(folder.dir() / "outside.txt");

        // The data folder is also the working directory of the run.
        auto restored
            = run(folder, { "desktop-home-restore", "--data-dir", data.string(), "--archive", archive.string() },
                cleared_env(), data);
        ASSERT_EQ(restored.lines.size(), 1u);
        EXPECT_EQ(Json::parse(restored.lines[0])["ok"], c.restored);
        EXPECT_EQ(restored.status == 0, c.restored);
        EXPECT_FALSE(fs::exists(folder.dir() / "outside.txt"));
        EXPECT_FALSE(fs::exists(data / "outside.txt"));
        if (c.restored) {
            EXPECT_EQ(read_text(data / "home/saved.txt"), "saved");
            EXPECT_FALSE(fs::exists(data / "home/current.txt"));
            EXPECT_EQ(read_text(data / "owner-key"), "new-key");
            EXPECT_EQ(read_text(data / "model.env"), "MODEL=x\n");
        } else {
            EXPECT_EQ(read_text(data / "home/current.txt"), "now");
            EXPECT_EQ(read_text(data / "owner-key"), "old-key");
            EXPECT_FALSE(fs::exists(data / "model.env"));
        }
        // What was replaced stays beside the data, and nothing half-unpacked is left.
        std::size_t kept = 0;
        // No restore- working entry may remain; a success keeps two .before-restore- copies, of
        // the home and the key it replaced, while model.env had nothing before it to keep.
        for (auto const& entry : fs::directory_iterator(data)) {
            auto const name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with("restore-")) << name;
            kept += name.find(".before-restore-") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(kept, c.restored ? 2u : 0u);
        EXPECT_EQ(folder.violations(), std::vector<std::string> {});
    }
}

TEST(RuntimeOneShotModes, MovesAHomeOutAndIn)
{
    RuntimeFolder folder;
    fs::path old_home = folder.dir() / "old" / "home";
    fs::path new_home = folder.dir() / "new" / "home";
    fs::create_directories(old_home / ".parvel");
    fs::create_directories(new_home);
    std::ofstream(old_home / "memory.txt") << "记得";
    std::map<std::string, std::string> env = { { "PATH", "/usr/bin:/bin" }, { "PYTHONNOUSERSITE", "1" } };
    fs::path package = folder.dir() / "parvel-home-1.tar.gz";

    // Exports from the working directory with --move; the last line reports the result.
    auto exported = run(folder, { "home-export", package.string(), "--move" }, env, old_home);
    EXPECT_EQ(exported.status, 0);
    EXPECT_EQ(exported.lines.back(), R"({"ok":true})");

    auto imported = run(folder, { "home-import", package.string() }, env, new_home);
    EXPECT_EQ(imported.lines.back(), R"({"ok":true})");
    EXPECT_TRUE(fs::exists(new_home / "memory.txt"));

    // Importing over a home that already has data is refused with an error holding the expected
    // text; --replace lets the same import through.
    auto again = run(folder, { "home-import", package.string() }, env, new_home);
    EXPECT_NE(Json::parse(again.lines.back())["error"].get<std::string>().find("已经有数据"), std::string::npos);
    auto replaced = run(folder, { "home-import", package.string(), "--replace" }, env, new_home);
    EXPECT_EQ(replaced.lines.back(), R"({"ok":true})");

    fs::path empty = folder.dir() / "empty";
    fs::create_directories(empty);
    // An empty directory exported with --move gives ok false.
    auto nothing = run(folder, { "home-export", package.string(), "--move" }, env, empty);
    EXPECT_EQ(Json::parse(nothing.lines.back())["ok"], false);
}

}
}
