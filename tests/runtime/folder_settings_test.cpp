/*
 * Tests the computer-folder-settings mode, which grants, lists and revokes folder access per
 * pairing. Each request runs in a new child, one JSON line in and one out, so a grant seen by a
 * later run must have been kept between runs.
 */
#include "runtime/runtime_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace runtime_test {
namespace {

namespace fs = std::filesystem;

class RuntimeFolderSettings : public testing::Test {
protected:
    // A pairing binding; fill changes only home_instance_id, giving a second pairing whose grants
    // must stay apart from the first.
    Json binding(char fill = 'a') const
    {
        return { { "connector_id", std::string(32, 'b') }, { "credential_epoch", std::string(32, 'c') },
            { "home_instance_id", std::string(32, fill) }, { "paired_principal_id", std::string(32, 'e') },
            { "trust_epoch", std::string(32, 'f') } };
    }

    // One run of the mode, as a fresh child every time: the grants must come from disk.
    Json run(Json const& request)
    {
        Child child({ .argv = { m_folder.program().string(), "computer-folder-settings" },
            .env = cleared_env(),
            .cwd = m_folder.dir() });
        child.write(request.dump() + "\n");
        auto line = child.read_line();
        child.close_stdin();
        EXPECT_EQ(child.wait(), 0);
        return line ? Json::parse(*line) : Json();
    }

    // The directory's identity is its real device and an inode the caller gives; a wrong inode
    // makes the folder look replaced since it was chosen.
    Json grant_request(fs::path const& directory, std::string const& inode)
    {
        struct stat info { };
        stat(directory.c_str(), &info);
        return { { "alias", directory.filename().string() }, { "binding", binding() },
            { "directory", directory.string() }, { "directory_identity", { std::to_string(info.st_dev), inode } },
            { "operation", "grant" }, { "read", true }, { "write", false } };
    }

    static std::string inode_of(fs::path const& path)
    {
        struct stat info { };
        stat(path.c_str(), &info);
        return std::to_string(info.st_ino);
    }

    RuntimeFolder m_folder;
};

TEST_F(RuntimeFolderSettings, GrantsPersistAcrossRunsUntilRevoked)
{
    fs::path shared = m_folder.dir() / "文档";
    fs::create_directory(shared);

    Json granted = run(grant_request(shared, inode_of(shared)));
    ASSERT_EQ(granted["ok"], true) << granted;
    ASSERT_EQ(granted["folders"].size(), 1u);
    Json folder = granted["folders"][0];
    EXPECT_EQ(folder["alias"], "文档");
    EXPECT_EQ(folder["directory"], shared.string());
    EXPECT_EQ(folder["read"], true);
    EXPECT_EQ(folder["write"], false);
    std::string folder_id = folder["folder_id"];
    EXPECT_EQ(folder_id.size(), 32u);

    Json listed = run({ { "binding", binding() }, { "operation", "list" } });
    EXPECT_EQ(listed, (Json { { "folders", { folder } }, { "ok", true } }));
    EXPECT_EQ(run({ { "binding", binding('9') }, { "operation", "list" } })["folders"], Json::array())
        << "grants belong to one pairing";

    // Same path and device but inode 1: the grant is refused with an error and ok false.
    Json moved = run(grant_request(shared, "1"));
    EXPECT_EQ(moved, (Json { { "error", "所选文件夹已变化，请重新选择" }, { "ok", false } }));

    EXPECT_EQ(run({ { "binding", binding() }, { "folder_id", folder_id }, { "operation", "revoke" } }),
        (Json { { "folders", Json::array() }, { "ok", true } }));
    EXPECT_EQ(run({ { "binding", binding() }, { "operation", "list" } })["folders"], Json::array());
    // Revoking an id already revoked fails.
    EXPECT_EQ(run({ { "binding", binding() }, { "folder_id", folder_id }, { "operation", "revoke" } })["ok"], false);
}

}
}
