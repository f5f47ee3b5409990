/*
 * Tests change_folder_settings, which handles list, grant and revoke requests for one
 * registration, opening a folder chooser and a confirmation for grants and sending the request to
 * the connector runtime as a "computer-folder-settings" line. The fixture installs an enabled
 * registration of 'a's and a disabled one of '0's. run fills in defaults that target the enabled
 * one, and error_of reduces each result to its user text or "ok" so that tables can compare
 * strings. The cases cover what a grant stores, the order of validation relative to the chooser,
 * quitting during the dialogs, replies that are not ok or are too long, and a pairing that changes
 * while the dialogs are open.
 */
#include "connector/computers_fixture.h"
#include "connector/folder_settings.h"
#include "connector/texts.h"

#include <sys/stat.h>

#include <deque>
#include <optional>

using namespace connector;

namespace {

class FolderSettings : public ComputersFixture {
protected:
    void SetUp() override
    {
        ComputersFixture::SetUp();
        // The second registration is disabled, which the "disabled registration" case uses to get
        // registration_gone.
        install_registrations({ a, registration('0', false) });
    }

    // The default id matches registration a, so only calls that pass another id reach the disabled
    // one.
    Result<Json> run(std::string operation, std::optional<std::string> folder_id = std::nullopt,
        std::optional<bool> read = std::nullopt, std::optional<bool> write = std::nullopt,
        std::string id = std::string(32, 'a'))
    {
        return change_folder_settings(
            m_app, m_dialogs.ui(), { std::move(id), std::move(operation), std::move(folder_id), read, write });
    }
    std::string error_of(Result<Json> const& outcome)
    {
        // Successes become "ok" so a table row holds a single expected string for both outcomes.
        return outcome.is_error() ? outcome.error().user_text : std::string("ok");
    }

    Registration const a = registration('a');
};

TEST_F(FolderSettings, GrantListAndRevokeWithTheFoldersIdentity)
{
    auto real = m_scratch / "work" / "项目";
    std::filesystem::create_directories(real);
    // The chooser returns a symlink, so the grant must store the resolved target and take its
    // alias from the target's last component.
    std::filesystem::create_directory_symlink(real, m_scratch / "link");
    m_dialogs.folder = m_scratch / "link";

    auto granted = run("grant", std::nullopt, true, std::nullopt);
    ASSERT_FALSE(granted.is_error()) << granted.error().user_text;
    EXPECT_EQ(m_dialogs.chooser_titles, (std::vector<std::string> { "选择在这台电脑上开放的文件夹" }));
    auto const canonical = std::filesystem::canonical(real).string();
    ASSERT_EQ(m_dialogs.seen.size(), 1u);
    EXPECT_EQ(m_dialogs.seen[0].title, "保存此文件夹的本机授权");
    EXPECT_EQ(m_dialogs.seen[0].confirm_label, "保存授权");
    EXPECT_EQ(m_dialogs.seen[0].message,
        "家：https://home.example\n文件夹：" + canonical
            + "\n权限：读取小文本\n\n支持文件协议的家可按以上范围请求访问，每次操作须在家中确认。");
    // lstat on the canonical path, which contains no symlinks, yields the real directory's device
    // and inode; the grant stores both as decimal strings.
    struct stat info { };
    ASSERT_EQ(::lstat(canonical.c_str(), &info), 0);
    auto grant = config_lines("grant", "computer-folder-settings").at(0);
    EXPECT_EQ(grant["directory"], canonical);
    EXPECT_EQ(grant["alias"], "项目");
    EXPECT_EQ(grant["read"], true);
    EXPECT_EQ(grant["write"], false);
    EXPECT_EQ(grant["directory_identity"], (Json { std::to_string(info.st_dev), std::to_string(info.st_ino) }));
    // The binding copies the pairing's current fields, so the grant belongs to this exact pairing
    // and trust epoch.
    EXPECT_EQ(grant["binding"],
        (Json { { "connector_id", a.connector_id }, { "credential_epoch", a.credential_epoch },
            { "home_instance_id", a.home_instance_id }, { "paired_principal_id", a.paired_principal_id },
            { "trust_epoch", a.trust_epoch } }));

    // An empty optional<bool> is the same as nullopt; list takes no permissions.
    auto listed = run("list", std::nullopt, std::optional<bool>(), std::nullopt);
    ASSERT_FALSE(listed.is_error()) << listed.error().user_text;
    ASSERT_EQ(listed.value()["folders"].size(), 1u);
    auto const folder = listed.value()["folders"][0];
    EXPECT_EQ(folder["directory"], canonical);
    EXPECT_EQ(folder["alias"], "项目");

    // Revoke uses the folder_id that list returned, not the path.
    auto revoked = run("revoke", folder["folder_id"].get<std::string>());
    ASSERT_FALSE(revoked.is_error()) << revoked.error().user_text;
    EXPECT_TRUE(run("list").value()["folders"].empty());
    EXPECT_EQ(m_dialogs.seen.size(), 1u) << "list and revoke ask nothing";
}

TEST_F(FolderSettings, RequestShapesAndPickingFailures)
{
    auto file = m_scratch / "plain.txt";
    write_file(file, "x");
    std::filesystem::create_directories(m_scratch / "dir");
    struct Case {
        char const* name;
        std::function<Result<Json>()> call;
        std::string_view text;
    };
    // A well-formed 32-character id in upper case is still refused, so ids are compared in lower
    // case only.
    std::string const upper(32, 'A');
    Case const cases[] = {
        { "list with read false", [&] { return run("list", std::nullopt, false); }, texts::folder_request_invalid },
        { "list with a folder", [&] { return run("list", std::string(32, 'a')); }, texts::folder_request_invalid },
        { "revoke with write", [&] { return run("revoke", std::string(32, 'a'), std::nullopt, true); },
            texts::folder_request_invalid },
        { "revoke upper case", [&] { return run("revoke", upper); }, texts::folder_id_invalid },
        { "revoke without folder", [&] { return run("revoke"); }, texts::folder_id_invalid },
        { "grant with a folder id", [&] { return run("grant", std::string(32, 'a'), true); },
            texts::folder_request_invalid },
        { "grant without permission", [&] { return run("grant", std::nullopt, false, false); },
            texts::folder_no_permission },
        { "another operation", [&] { return run("List"); }, texts::folder_request_invalid },
        { "disabled registration",
            [&] { return run("list", std::nullopt, std::nullopt, std::nullopt, std::string(32, '0')); },
            texts::registration_gone },
        { "chooser cancelled",
            [&] {
                // An empty chooser result stands for the person cancelling.
                m_dialogs.folder.reset();
                return run("grant", std::nullopt, true);
            },
            texts::folder_not_chosen },
        { "root folder",
            [&] {
                m_dialogs.folder = "/";
                return run("grant", std::nullopt, true);
            },
            texts::folder_is_root },
        { "relative path",
            [&] {
                // A relative path is refused as not local, even though a "dir" exists under the
                // scratch folder.
                m_dialogs.folder = "dir";
                return run("grant", std::nullopt, true);
            },
            texts::folder_not_local },
        { "missing folder",
            [&] {
                m_dialogs.folder = m_scratch / "gone";
                return run("grant", std::nullopt, true);
            },
            texts::folder_unavailable },
        { "a file",
            [&] {
                // A regular file chosen as a folder is reported as folder_changed, not as
                // unavailable.
                m_dialogs.folder = file;
                return run("grant", std::nullopt, true);
            },
            texts::folder_changed },
        { "declined",
            [&] {
                // Read and write both requested, so the one confirmation that is shown lists both
                // permissions, checked below.
                m_dialogs.folder = m_scratch / "dir";
                m_dialogs.answers = { false };
                return run("grant", std::nullopt, true, true);
            },
            texts::folder_declined },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.call()), c.text);
    }
    // Six cases reach the chooser: cancelled, root, relative, missing, file and declined; shape
    // errors and the disabled registration return before it opens.
    EXPECT_EQ(m_dialogs.chooser_titles.size(), 6u) << "shape errors come before the chooser";
    EXPECT_EQ(m_dialogs.seen.size(), 1u);
    // Equal positions mean the read-and-write permission text follows "权限：" directly.
    EXPECT_EQ(m_dialogs.seen[0].message.find("权限：读取小文本、安全新建和生成补丁"),
        m_dialogs.seen[0].message.find("权限："));
    // No failing case sent a grant line to the connector.
    EXPECT_TRUE(config_lines("grant", "computer-folder-settings").empty());
}

// The exit ending the chooser or the confirmation is nobody's choice: the grant ends as the
// application quits and the home is sent nothing.
TEST_F(FolderSettings, AGrantTheExitEndsSendsNothing)
{
    std::filesystem::create_directories(m_scratch / "dir");
    m_dialogs.folder = m_scratch / "dir";
    struct Case {
        char const* name;
        bool chooser_ended;
        std::deque<std::optional<bool>> answers;
    };
    Case const cases[] = {
        { "the folder chooser", true, {} },
        { "the grant's confirmation", false, { ScriptedUi::ended_by_exit } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case ends at the chooser; the second passes it and has its confirmation ended
        // by the exit.
        m_dialogs.chooser_ended_by_exit = c.chooser_ended;
        m_dialogs.answers = c.answers;
        EXPECT_EQ(error_of(run("grant", std::nullopt, true)), texts::app_exiting);
    }
    // The chooser case never reached a confirmation, so only the second case adds to seen.
    EXPECT_EQ(m_dialogs.seen.size(), 1u) << "only the second case reached the confirmation";
    EXPECT_TRUE(config_lines("grant", "computer-folder-settings").empty());
}

TEST_F(FolderSettings, RepliesThatAreNotOk)
{
    struct Case {
        char const* name;
        Json reply;
        std::string_view text;
    };
    Case const cases[] = {
        { "no error", { { "ok", false } }, texts::folder_settings_not_saved },
        { "error number", { { "ok", false }, { "error", 3 } }, texts::folder_settings_not_saved },
        { "own text", { { "ok", false }, { "error", "家拒绝了" } }, "家拒绝了" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime answers the line with the scripted reply; its "error" is shown only when it
        // is a string, otherwise a generic not-saved text replaces it.
        m_runtime.set_control({ { "computer-folder-settings", { { "reply", c.reply } } } });
        EXPECT_EQ(error_of(run("list")), c.text);
    }
    // The raw reply carries 131072 padding bytes plus its JSON wrapper, so it is rejected as
    // invalid even though it reads as ok.
    m_runtime.set_control({ { "computer-folder-settings",
        { { "raw", "{\"ok\":true,\"pad\":\"" + std::string(131072, 'x') + "\"}\n" } } } });
    EXPECT_EQ(error_of(run("list")), texts::connector_reply_invalid) << "longer than the reply limit";
}

TEST_F(FolderSettings, ThePairingIsCheckedAgainAfterTheDialogs)
{
    std::filesystem::create_directories(m_scratch / "dir");
    m_dialogs.folder = m_scratch / "dir";
    // The hook runs while a dialog is open and changes the registration's trust epoch, so the
    // grant must check the pairing again after the dialogs rather than trust what it read before
    // them.
    m_dialogs.while_asking = [&] {
        m_app.manager->state()
            .with([&](ConnectorState& s) { s.configuration->registrations[0].trust_epoch = std::string(32, '9'); })
            .release_value();
    };
    // Write without read passes the permission check, so the refusal comes only from the changed
    // epoch.
    EXPECT_EQ(error_of(run("grant", std::nullopt, false, true)), texts::pairing_changed);
    m_dialogs.while_asking = [&] {
        m_app.manager->state()
            .with([&](ConnectorState& s) { s.configuration->registrations[0].enabled = false; })
            .release_value();
    };
    // A registration disabled during the dialogs is reported as gone rather than as a changed
    // pairing.
    EXPECT_EQ(error_of(run("grant", std::nullopt, false, true)), texts::registration_gone);
    EXPECT_TRUE(config_lines("grant", "computer-folder-settings").empty());
}

}
