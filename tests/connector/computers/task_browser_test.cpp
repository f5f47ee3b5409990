/*
 * Exercises set_task_browser and task_browser_enabled, whose whole state is one marker file beside
 * the connections folder: an empty regular file means on and its absence means off. Turning on
 * asks for confirmation and rechecks the calling window after the dialog. Turning off, or
 * repeating the current state, shows no dialog. Any other marker, including a symlink to an empty
 * file, makes the read and both writes fail with task_browser_unreadable before any dialog.
 */
#include "commands/texts.h"
#include "connector/computers_fixture.h"
#include "connector/task_browser.h"
#include "connector/texts.h"

#include <sys/stat.h>

using namespace connector;

namespace {

class TaskBrowser : public ComputersFixture {
protected:
    // The marker is a sibling of the connections folder, not a file inside it.
    std::filesystem::path marker() const { return dir().parent_path() / "task-browser.enabled"; }
    std::string set(bool enabled)
    {
        auto outcome = set_task_browser(m_app, m_dialogs.ui(), enabled, "computers");
        return outcome.is_error() ? outcome.error().user_text : std::string("ok");
    }
    std::string enabled()
    {
        auto read = task_browser_enabled(m_app);
        // Collapses the Result<bool> to "on", "off" or the error text, so one comparison covers
        // all three outcomes.
        return read.is_error() ? read.error().user_text : read.value() ? "on" : "off";
    }
};

TEST_F(TaskBrowser, OnAsksFirstOffDoesNot)
{
    EXPECT_EQ(task_browser_marker_path(dir()), marker());
    EXPECT_EQ(enabled(), "off");
    // Only the first confirmation is refused; later ones default to yes, so the next set(true)
    // succeeds after a second dialog.
    m_dialogs.answers = { false };
    EXPECT_EQ(set(true), texts::task_browser_declined);
    EXPECT_FALSE(std::filesystem::exists(marker()));

    ASSERT_EQ(set(true), "ok");
    ASSERT_EQ(m_dialogs.seen.size(), 2u);
    EXPECT_EQ(m_dialogs.seen[1].title, "启用任务专用浏览器");
    EXPECT_EQ(m_dialogs.seen[1].confirm_label, "启用");
    EXPECT_EQ(
        m_dialogs.seen[1].message, "本机所有者可在主助理里提出打开网站。每次打开都由你确认，窗口会随当前回合关闭。");
    // lstat examines the marker itself rather than following a link; it must be created with mode
    // 0600 and be empty.
    struct stat info { };
    ASSERT_EQ(::lstat(marker().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(enabled(), "on");

    ASSERT_EQ(set(true), "ok");
    EXPECT_EQ(m_dialogs.seen.size(), 2u) << "already on: no dialog";
    ASSERT_EQ(set(false), "ok");
    EXPECT_FALSE(std::filesystem::exists(marker()));
    ASSERT_EQ(set(false), "ok");
    EXPECT_EQ(m_dialogs.seen.size(), 2u);

    m_dialogs.while_asking = [&] { m_dialogs.window_url = "app://localhost/model-settings.html"; };
    EXPECT_EQ(set(true), commands::texts::not_computers_window);
    EXPECT_FALSE(std::filesystem::exists(marker())) << "the second guard stopped it";
}

TEST_F(TaskBrowser, AnythingButAnEmptyFileBlocksBothWays)
{
    std::filesystem::create_directories(dir().parent_path());
    struct Case {
        char const* name;
        std::function<void()> arrange;
    };
    Case const cases[] = {
        { "one byte", [&] { write_file(marker(), "x"); } },
        { "a folder", [&] { std::filesystem::create_directory(marker()); } },
        { "a link to an empty file",
            [&] {
                write_file(m_scratch / "empty", "");
                std::filesystem::create_symlink(m_scratch / "empty", marker());
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all also clears a folder left behind by the previous case, not just a file or
        // link.
        std::filesystem::remove_all(marker());
        c.arrange();
        EXPECT_EQ(enabled(), texts::task_browser_unreadable);
        EXPECT_EQ(set(true), texts::task_browser_unreadable);
        EXPECT_EQ(set(false), texts::task_browser_unreadable);
    }
    EXPECT_TRUE(m_dialogs.seen.empty());
    // A different application identifier yields wrong_channel even though the unreadable link from
    // the last case is still in place, so the channel check wins.
    m_app.identifier = "com.lumaq.parvel";
    EXPECT_EQ(enabled(), texts::wrong_channel);
}

}
