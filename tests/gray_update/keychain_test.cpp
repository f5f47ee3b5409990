// The canary secrets and the channel choice with the desktop's real Secret Service (a throwaway
// gnome-keyring in a private D-Bus session, see tests/connector/with_test_keyring.sh).
#include "connector/secret_service_store.h"
#include "connector/test_keyring.h"
#include "gray_update/canary_channel.h"
#include "gray_update/gray_fixture.h"
#include "gray_update/texts.h"

using namespace gray_update;

// The keychain's items go with the test, so the next one starts from the same keyring.
class GrayKeychain : public GrayFixture {
protected:
    GrayKeychain()
        : GrayFixture(std::make_shared<connector::SecretServiceStore>())
    {
    }
    ~GrayKeychain() override
    {
        for (auto name : { enrollment_secret, machine_seed_secret, machine_token_secret })
            EXPECT_FALSE(delete_gray_credential(*keychain, marker(name)).is_error()) << name;
    }
};

TEST_F(GrayKeychain, SecretsLiveInTheSecretService)
{
    std::string const token(40, 'K');
    store(enrollment_secret, token);
    EXPECT_EQ(stored(enrollment_secret), token);
    auto item = keychain->lookup(connector::credential_service, std::string(32, '0') + ":" + std::string(32, '0'),
        connector::KeychainPrompt::Never);
    ASSERT_FALSE(item.is_error());
    EXPECT_EQ(item.value(), token);

    EXPECT_FALSE(remove_gray_secret(*keychain, marker(enrollment_secret)).is_error());
    EXPECT_EQ(stored(enrollment_secret), std::nullopt);
    EXPECT_EQ(keychain
                  ->lookup(connector::credential_service, std::string(32, '0') + ":" + std::string(32, '0'),
                      connector::KeychainPrompt::Never)
                  .value(),
        std::nullopt);
}

namespace {

std::string describe(stable_update::CanaryChoice const& choice)
{
    if (std::holds_alternative<stable_update::UseStableChannel>(choice))
        return "stable";
    if (auto const* none = std::get_if<stable_update::NoUpdate>(&choice))
        return none->kind == stable_update::NoUpdateKind::Enrolled ? "no update (enrolled)" : "no update (machine)";
    if (auto const* failed = std::get_if<stable_update::CheckFailed>(&choice))
        return "failed: " + failed->text;
    return "release";
}

}

TEST_F(GrayKeychain, ChannelChoice)
{
    EXPECT_EQ(describe(choose_canary_channel(environment())), "stable");

    // A machine whose first claim is granted keeps the token in the keychain.
    auto code = store_seed();
    machines[code] = "grant";
    valid_tokens[granted_token] = "up_to_date";
    EXPECT_EQ(describe(choose_canary_channel(environment())), "no update (machine)");
    EXPECT_EQ(stored(machine_token_secret), granted_token);

    // Refused later and verifiably denied: the token goes, and the stable channel answers.
    valid_tokens.clear();
    machines[code] = "deny";
    EXPECT_EQ(describe(choose_canary_channel(environment())), "stable");
    EXPECT_EQ(stored(machine_token_secret), std::nullopt);

    // An enrollment wins over the machine.
    store(enrollment_secret, enrollment_token);
    valid_tokens[enrollment_token] = "paused";
    EXPECT_EQ(describe(choose_canary_channel(environment())), "no update (enrolled)");
}

// With the login keyring locked, a check that the person asked for (the menu) may have the keyring
// ask them to unlock it; the start-up check fails without asking. A declined prompt fails the check
// with its text, before anything is sent.
TEST_F(GrayKeychain, OnlyACheckThePersonAskedForMayAskToUnlock)
{
    store(enrollment_secret, enrollment_token);
    valid_tokens[enrollment_token] = "up_to_date";
    {
        test_keyring::LockedLoginKeyring locked;
        test_keyring::TestPrompter prompter(test_keyring::TestPrompter::Answer::Dismiss);
        struct Case {
            char const* name;
            connector::KeychainPrompt prompt;
            int prompts_shown;
        };
        Case const cases[] = {
            { "at start-up", connector::KeychainPrompt::Never, 0 },
            { "from the menu, the person declines", connector::KeychainPrompt::Allowed, 1 },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(describe(choose_canary_channel(environment(), c.prompt)),
                "failed: " + std::string(texts::check_unavailable));
            EXPECT_EQ(prompter.shown(), c.prompts_shown);
        }
        EXPECT_TRUE(paths().empty());
    }
    EXPECT_EQ(describe(choose_canary_channel(environment(), connector::KeychainPrompt::Never)), "no update (enrolled)");
}
