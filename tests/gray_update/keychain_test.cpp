// The canary secrets and the channel choice with the desktop's real Secret Service (a throwaway
// gnome-keyring in a private D-Bus session, see tests/connector/with_test_keyring.sh).
#include "connector/secret_service_store.h"
#include "gray_update/canary_channel.h"
#include "gray_update/gray_fixture.h"
#include "gray_update/texts.h"

using namespace gray_update;

class GrayKeychain : public GrayFixture {
protected:
    GrayKeychain()
        : GrayFixture(std::make_shared<connector::SecretServiceStore>())
    {
    }
};

TEST_F(GrayKeychain, SecretsLiveInTheSecretService)
{
    std::string const token(40, 'K');
    store(enrollment_secret, token);
    EXPECT_EQ(stored(enrollment_secret), token);
    auto item = keychain->lookup(connector::credential_service, std::string(32, '0') + ":" + std::string(32, '0'));
    ASSERT_FALSE(item.is_error());
    EXPECT_EQ(item.value(), token);

    EXPECT_FALSE(remove_gray_secret(*keychain, marker(enrollment_secret)).is_error());
    EXPECT_EQ(stored(enrollment_secret), std::nullopt);
    EXPECT_EQ(
        keychain->lookup(connector::credential_service, std::string(32, '0') + ":" + std::string(32, '0')).value(),
        std::nullopt);
}

TEST_F(GrayKeychain, ChannelChoice)
{
    auto describe = [](stable_update::CanaryChoice const& choice) -> std::string {
        if (std::holds_alternative<stable_update::UseStableChannel>(choice))
            return "stable";
        if (auto const* none = std::get_if<stable_update::NoUpdate>(&choice))
            return none->kind == stable_update::NoUpdateKind::Enrolled ? "no update (enrolled)" : "no update (machine)";
        if (auto const* failed = std::get_if<stable_update::CheckFailed>(&choice))
            return "failed: " + failed->text;
        return "release";
    };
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
