#include "runtime/runtime_harness.h"

#include <gtest/gtest.h>

#include <fstream>

namespace runtime_test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    std::optional<int> status;
    std::vector<std::string> lines;
};

Outcome run(RuntimeFolder const& folder, std::vector<std::string> args, std::map<std::string, std::string> env, fs::path const& cwd)
{
    args.insert(args.begin(), folder.program().string());
    Child child({ .argv = args, .env = env, .cwd = cwd });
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
    auto capabilities = run(folder, { "model-capabilities" }, { { "HOME", folder.dir().string() }, { "PATH", "/usr/bin:/bin" } }, folder.dir());
    EXPECT_EQ(capabilities.status, 0);
    ASSERT_EQ(capabilities.lines.size(), 1u);
    EXPECT_EQ(Json::parse(capabilities.lines[0]), (Json { { "inference_sent", false }, { "native_tools_client", true } }));

    fs::path archive = folder.dir() / "parvel-1.tar.gz";
    std::ofstream(archive) << "backup";
    auto restored = run(folder, { "desktop-home-restore", "--data-dir", folder.dir().string(), "--archive", archive.string() }, cleared_env(), folder.dir());
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(restored.lines, std::vector<std::string> { R"({"ok":true})" });
    auto missing = run(folder, { "desktop-home-restore", "--data-dir", folder.dir().string(), "--archive", "/nonexistent.tar.gz" }, cleared_env(), folder.dir());
    EXPECT_NE(missing.status, 0);
    EXPECT_EQ(Json::parse(missing.lines.at(0))["ok"], false);
    EXPECT_EQ(folder.violations(), std::vector<std::string> {});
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

    auto exported = run(folder, { "home-export", package.string(), "--move" }, env, old_home);
    EXPECT_EQ(exported.status, 0);
    EXPECT_EQ(exported.lines.back(), R"({"ok":true})");

    auto imported = run(folder, { "home-import", package.string() }, env, new_home);
    EXPECT_EQ(imported.lines.back(), R"({"ok":true})");
    EXPECT_TRUE(fs::exists(new_home / "memory.txt"));

    auto again = run(folder, { "home-import", package.string() }, env, new_home);
    EXPECT_NE(Json::parse(again.lines.back())["error"].get<std::string>().find("已经有数据"), std::string::npos);
    auto replaced = run(folder, { "home-import", package.string(), "--replace" }, env, new_home);
    EXPECT_EQ(replaced.lines.back(), R"({"ok":true})");

    fs::path empty = folder.dir() / "empty";
    fs::create_directories(empty);
    auto nothing = run(folder, { "home-export", package.string(), "--move" }, env, empty);
    EXPECT_EQ(Json::parse(nothing.lines.back())["ok"], false);
}

}
}
