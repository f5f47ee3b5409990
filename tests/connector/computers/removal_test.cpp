/*
 * Tests remove_computer. After the person confirms, it stops the connection, marks the home
 * "removed" in auto_pair_blocked, deletes the credential and forgets the registration, and the
 * file and memory must agree afterwards. remove_error reduces the result to "ok" or its user text.
 * has_entry asks whether the manager still holds a Connection for a home. The failure cases cover
 * a keychain deletion that fails, a save that fails, and a marks table already holding 256
 * entries.
 */
#include "connector/computers_fixture.h"
#include "connector/computers_list.h"
#include "connector/removal.h"
#include "connector/startup_pass.h"
#include "connector/texts.h"
#include "support/storage_texts.h"

using namespace connector;

namespace {

class Removal : public ComputersFixture {
protected:
    std::string remove_error(std::string const& id)
    {
        auto removed = remove_computer(m_app, m_dialogs.ui(), id);
        return removed.is_error() ? removed.error().user_text : std::string("ok");
    }
    bool has_entry(std::string const& home)
    {
        // with_connection passes nullptr when the manager has no entry for the home.
        return with_connection(home, [](Connection* c) { return c != nullptr; });
    }
};

TEST_F(Removal, StopsMarksDeletesThenForgets)
{
    auto a = registration('a'), b = registration('b');
    install_registrations({ a, b });
    start_connectors_worker(m_app);
    ASSERT_TRUE(wait_until(
        [&] { return status_of(a.home_instance_id) == "online" && status_of(b.home_instance_id) == "online"; }));

    // Removing a leaves b registered, credentialed and online.
    ASSERT_EQ(remove_error(a.home_instance_id), "ok");
    ASSERT_EQ(m_dialogs.seen.size(), 1u);
    EXPECT_EQ(m_dialogs.seen[0].title, "移除这台电脑的连接");
    EXPECT_EQ(m_dialogs.seen[0].confirm_label, "停止并移除");
    EXPECT_EQ(m_dialogs.seen[0].message,
        "家：https://"
        "home."
        "example\n电脑：书房\n\n立即停止这台电脑向这个家的连接，并删除本机保存的电脑凭据。家里的登记可由所有者另行移除"
        "。");
    auto file = stored();
    EXPECT_EQ(file.registrations, (std::vector<Registration> { b }));
    EXPECT_EQ(file.auto_pair_blocked, (std::map<std::string, std::string> { { a.home_instance_id, "removed" } }));
    EXPECT_EQ(in_memory(), file);
    EXPECT_FALSE(has_credential(a));
    EXPECT_TRUE(has_credential(b));
    EXPECT_FALSE(has_entry(a.home_instance_id));
    EXPECT_EQ(status_of(b.home_instance_id), "online");
    // The child saw the end of its input (the stop), not a revocation confirmation.
    EXPECT_TRUE(wait_until([&] { return !m_runtime.events_now("stdin_end", "computer-connector").empty(); }));
    EXPECT_EQ(list_computers(m_app).value()["computers"].size(), 1u);

    m_dialogs.seen.clear();
    // A second removal of a, which is now unknown, succeeds without a dialog and leaves the file
    // byte-for-byte unchanged.
    auto const before = read_file(dir() / "registrations.json");
    EXPECT_EQ(remove_error(a.home_instance_id), "ok") << "an unknown identifier is no error";
    EXPECT_TRUE(m_dialogs.seen.empty());
    EXPECT_EQ(read_file(dir() / "registrations.json"), before);

    // Declining the dialog changes nothing, and b keeps running.
    m_dialogs.answers = { false };
    EXPECT_EQ(remove_error(b.home_instance_id), texts::removal_declined);
    EXPECT_EQ(read_file(dir() / "registrations.json"), before);
    EXPECT_EQ(status_of(b.home_instance_id), "online");
}

// When the keychain deletion fails, the registration is kept but disabled and marked "removed".
// Its connection entry remains with no child and sequence 0, and it is listed as revoked.
TEST_F(Removal, AFailedCredentialDeletionLeavesARetryableDisabledRecord)
{
    use_memory_keychain();
    auto a = registration('a');
    install_registrations({ a });
    start_connectors_worker(m_app);
    ASSERT_TRUE(wait_until([&] { return status_of(a.home_instance_id) == "online"; }));
    m_keychain->fail_remove = true;
    EXPECT_EQ(remove_error(a.home_instance_id), texts::keychain_not_deleted);
    auto file = stored();
    ASSERT_EQ(file.registrations.size(), 1u);
    EXPECT_FALSE(file.registrations[0].enabled);
    EXPECT_EQ(file.auto_pair_blocked.at(a.home_instance_id), "removed");
    auto view = list_computers(m_app).value()["computers"][0];
    EXPECT_EQ(view["state"], "revoked");
    EXPECT_EQ(view["enabled"], false);
    EXPECT_TRUE(view["desktopShare"].is_null());
    EXPECT_TRUE(with_connection(a.home_instance_id, [](Connection* c) { return c && !c->child && c->sequence == 0; }));

    m_keychain->fail_remove = false;
    // The retry asks again, which makes two dialogs in all, then deletes the credential and drops
    // both the record and the connection entry.
    EXPECT_EQ(remove_error(a.home_instance_id), "ok") << "removing again finishes the job";
    EXPECT_EQ(m_dialogs.seen.size(), 2u);
    EXPECT_TRUE(stored().registrations.empty());
    EXPECT_FALSE(has_credential(a));
    EXPECT_FALSE(has_entry(a.home_instance_id));
}

TEST_F(Removal, TheRemovedMarkReachesMemoryOnlyWithTheSave)
{
    auto a = registration('a');
    install_registrations({ a });
    // The file is loaded into the manager first, so memory holds a's registration before the save
    // is made to fail.
    ASSERT_FALSE(load_registrations(*m_app.manager, dir()).is_error());
    std::filesystem::remove(dir() / "registrations.json");
    std::filesystem::create_directories(dir() / "registrations.json" / "occupied");
    EXPECT_EQ(remove_error(a.home_instance_id), support::texts::private_file_not_saved);
    auto memory = in_memory();
    EXPECT_TRUE(memory.auto_pair_blocked.empty()) << "nothing in memory that the file does not hold";
    EXPECT_TRUE(memory.registrations.at(0).enabled);
    EXPECT_TRUE(has_credential(a));
}

// The 256 keys are %032x of 1..256; for example i = 0 gives 31 zeros followed by "1". Adding a's
// mark would make 257, so the removal is refused and a stays enabled with its credential.
TEST_F(Removal, TheTableOfMarksHoldsAtMost256)
{
    auto a = registration('a');
    std::map<std::string, std::string> full;
    for (int i = 0; i < 256; ++i) {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032x", i + 1);
        full[hex] = "unknown_registration";
    }
    install_registrations({ a }, full);
    EXPECT_EQ(remove_error(a.home_instance_id), texts::removal_marks_full);
    EXPECT_EQ(stored().registrations.size(), 1u);
    EXPECT_TRUE(stored().registrations[0].enabled);
    EXPECT_TRUE(has_credential(a));

    // A home already among them is replaced by "removed".
    m_app.manager = make_manager();
    // With one mark erased and a's home added, the table holds 256. Removal overwrites a's value
    // with "removed", and the count stays 256.
    full.erase(full.begin());
    full[a.home_instance_id] = "secret_storage";
    install_registrations({ a }, full);
    EXPECT_EQ(remove_error(a.home_instance_id), "ok");
    EXPECT_EQ(stored().auto_pair_blocked.at(a.home_instance_id), "removed");
    EXPECT_EQ(stored().auto_pair_blocked.size(), 256u);
}

}
