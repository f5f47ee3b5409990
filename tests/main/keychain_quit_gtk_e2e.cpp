// Quitting while the person is being asked: the application's own code on real GTK windows under
// the development identifier, with the real Secret Service of a throwaway session (each run in its
// own) whose login keyring is locked. The test's prompter stands in for the person, who answers
// the keyring's prompt late or never, and leaves the application's own question open.
#include "connector/credentials.h"
#include "connector/registration_store.h"
#include "connector/secret_service_store.h"
#include "connector/test_keyring.h"
#include "connector/texts.h"
#include "main/connector_wiring.h"
#include "main/gtk_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

using namespace test_gtk;
using Clock = std::chrono::steady_clock;

}

TEST(KeychainQuit, QuittingWhileTheKeychainOrAQuestionWaitsEndsWithinASecond)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: run under xvfb-run";
    GtkApp desktop(
        { .application_id = "com.lumaq.parvel.keychainquittest", .context = { .identifier = "com.lumaq.parvel.dev" } });

    // A computer paired earlier and disabled since, so that the start-up pass needs no credential;
    // its credential was kept while the keyring was open.
    auto const dir = desktop.home.config_dir() / "computer-connections";
    connector::Registration const paired {
        .origin = "https://home.example",
        .home_instance_id = std::string(32, 'a'),
        .connector_id = std::string(32, 'c'),
        .name = "书房",
        .paired_principal_id = std::string(32, 'd'),
        .credential_epoch = std::string(32, 'e'),
        .trust_epoch = std::string(32, 'f'),
        .storage = connector::SecretStorage::Keychain,
        .enabled = false,
    };
    ASSERT_FALSE(connector::save_registrations(
        dir, { .installation_id = std::string(32, '1'), .registrations = { paired }, .auto_pair_blocked = {} })
                     .is_error());
    connector::SecretServiceStore open;
    auto const key = connector::credential_key(paired);
    ASSERT_FALSE(
        connector::save_credential(open, dir / "secrets", key, connector::SecretStorage::Keychain, std::string(48, 'T'))
            .is_error());

    std::optional<Clock::time_point> quit_at;
    {
        test_keyring::LockedLoginKeyring locked;
        test_keyring::TestPrompter prompter(test_keyring::TestPrompter::Answer::Hold);
        testing::internal::CaptureStderr();
        auto const code = desktop.run(
            [&] {
                ASSERT_FALSE(desktop.on_main([&] { return app::open_computers_window(*desktop.handle).is_error(); }));
                ASSERT_TRUE(desktop.page_ready("computers"));

                // A pairing: the person declines the keyring's prompt, and the private-file question
                // stays open.
                auto preview
                    = desktop.call("computers", "computer_pair_preview", { { "origin", "https://other.example" } });
                ASSERT_EQ(preview["ok"], true) << preview;
                desktop.send("computers",
                    invoke("computer_pair_confirm",
                        { { "previewId", preview["value"]["previewId"] }, { "code", "ABCDEFGH2345" },
                            { "name", "客厅" } }));
                ASSERT_TRUE(desktop.press_dialog(std::string(connector::texts::pair_confirm_title)));
                ASSERT_TRUE(prompter.wait_until_shown(1, 60s));
                prompter.dismiss_held();
                ASSERT_TRUE(wait_until([&] {
                    return desktop.on_main(
                        [] { return x_window_look(std::string(connector::texts::private_file_title)).has_value(); });
                }));

                // A removal, whose unlock prompt the person leaves unanswered.
                desktop.send("computers", invoke("computer_remove", { { "registrationId", paired.home_instance_id } }));
                ASSERT_TRUE(prompter.wait_until_shown(2, 60s));
                quit_at = Clock::now();
            },
            120s);
        auto const took = Clock::now() - quit_at.value_or(Clock::now());
        auto const errors = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(quit_at) << errors;
        EXPECT_EQ(code, 0);
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(errors.find("workers still running at exit"), std::string::npos) << errors;
        EXPECT_EQ(desktop.platform->workers().running(), 0u);
        EXPECT_EQ(desktop.platform->blocking_pool().running(), 0u);
    }
    EXPECT_FALSE(connector::read_credential(open, dir / "secrets", key, connector::SecretStorage::Keychain).is_error())
        << "the removal that the exit ended deleted nothing";
    (void)connector::delete_credential(open, dir / "secrets", key, connector::SecretStorage::Keychain);
}
