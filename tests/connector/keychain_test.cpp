// Runs against a real Secret Service: the test command starts each of these tests in a private
// D-Bus session with a throwaway gnome-keyring (with_test_keyring.sh).
#include "connector/credentials.h"
#include "connector/secret_service_store.h"
#include "connector/test_keyring.h"
#include "connector/texts.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

using namespace connector;
using namespace std::chrono_literals;

namespace {

CredentialKey const key { std::string(32, '1'), std::string(32, '2') };

TEST(SecretServiceCredentials, SavingTwiceReplacesAndDeletingTwiceSucceeds)
{
    ScratchDir unused;
    SecretServiceStore keychain;
    std::string const first(32, 'f');
    std::string const second = std::string(256, '!') + std::string(256, '~');
    ASSERT_FALSE(save_credential(keychain, unused.path(), key, SecretStorage::Keychain, first).is_error());
    auto saved = save_credential(keychain, unused.path(), key, SecretStorage::Keychain, second);
    ASSERT_FALSE(saved.is_error()) << saved.error().detail;
    auto read = read_credential(keychain, unused.path(), key, SecretStorage::Keychain);
    ASSERT_FALSE(read.is_error()) << read.error().detail;
    EXPECT_EQ(read.value(), second);

    ASSERT_FALSE(delete_credential(keychain, unused.path(), key, SecretStorage::Keychain).is_error());
    auto gone = read_credential(keychain, unused.path(), key, SecretStorage::Keychain);
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error().user_text, texts::keychain_unreadable);
    EXPECT_FALSE(delete_credential(keychain, unused.path(), key, SecretStorage::Keychain).is_error())
        << "deleting a missing item succeeds";
    EXPECT_TRUE(std::filesystem::is_empty(unused.path())) << "the keychain writes no file";
}

TEST(SecretServiceCredentials, TokenRule)
{
    SecretServiceStore keychain;
    struct Case {
        char const* name;
        std::string token;
        bool valid;
    };
    Case const cases[] = {
        { "32 bytes", std::string(32, 'x'), true },
        { "512 bytes", std::string(512, '~'), true },
        { "31 bytes", std::string(31, 'x'), false },
        { "513 bytes", std::string(513, 'x'), false },
        { "a space", std::string(20, 'x') + " " + std::string(20, 'x'), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = save_credential(keychain, {}, key, SecretStorage::Keychain, c.token);
        ASSERT_EQ(saved.is_error(), !c.valid);
        auto read = read_credential(keychain, {}, key, SecretStorage::Keychain);
        if (!c.valid) {
            EXPECT_EQ(saved.error().user_text, texts::credential_invalid);
            ASSERT_TRUE(read.is_error()) << "nothing was stored";
            continue;
        }
        ASSERT_FALSE(read.is_error()) << read.error().detail;
        EXPECT_EQ(read.value(), c.token);
        ASSERT_FALSE(delete_credential(keychain, {}, key, SecretStorage::Keychain).is_error());
    }
}

TEST(SecretServiceCredentials, ItemsAreKeptPerAccountUnderTheFixedService)
{
    SecretServiceStore keychain;
    CredentialKey const other { std::string(32, '1'), std::string(32, '3') };
    ASSERT_FALSE(save_credential(keychain, {}, key, SecretStorage::Keychain, std::string(40, 'k')).is_error());
    ASSERT_FALSE(save_credential(keychain, {}, other, SecretStorage::Keychain, std::string(40, 'o')).is_error());
    EXPECT_EQ(read_credential(keychain, {}, key, SecretStorage::Keychain).value(), std::string(40, 'k'));

    auto raw = keychain.lookup(credential_service, credential_account(other).value());
    ASSERT_FALSE(raw.is_error());
    EXPECT_EQ(raw.value(), std::string(40, 'o'));
    auto elsewhere = keychain.lookup("com.lumaq.parvel.computer-connector", credential_account(other).value());
    ASSERT_FALSE(elsewhere.is_error());
    EXPECT_FALSE(elsewhere.value().has_value()) << "the service is part of the address";

    EXPECT_FALSE(delete_credential(keychain, {}, key, SecretStorage::Keychain).is_error());
    EXPECT_FALSE(delete_credential(keychain, {}, other, SecretStorage::Keychain).is_error());
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(SecretServiceCredentials, EveryCallEndsAtTheLimitWhenTheDaemonDoesNotAnswer)
{
    SecretServiceStore keychain({ .call_limit = 1s, .prompt_limit = 1s });
    std::string const token(40, 't');
    ASSERT_FALSE(save_credential(keychain, {}, key, SecretStorage::Keychain, token).is_error());
    test_keyring::StoppedDaemon stopped;
    ASSERT_TRUE(stopped.stopped());
    struct Case {
        char const* name;
        std::function<Result<void>()> call;
        std::string_view text;
    };
    Case const cases[] = {
        { "save",
            [&] { return save_credential(keychain, {}, key, SecretStorage::Keychain, token, KeychainPrompt::Allowed); },
            texts::keychain_not_saved },
        { "read",
            [&]() -> Result<void> {
                TRY(read_credential(keychain, {}, key, SecretStorage::Keychain));
                return {};
            },
            texts::keychain_unreadable },
        { "delete", [&] { return delete_credential(keychain, {}, key, SecretStorage::Keychain); },
            texts::keychain_not_deleted },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const start = std::chrono::steady_clock::now();
        auto outcome = c.call();
        // Without a limit of its own, each D-Bus call to the daemon waits 25 s.
        EXPECT_LT(since(start), 10s);
        ASSERT_TRUE(outcome.is_error());
        EXPECT_EQ(outcome.error().user_text, c.text);
        EXPECT_NE(outcome.error().detail.find("no answer within the time limit"), std::string::npos)
            << outcome.error().detail;
    }
}

TEST(SecretServiceCredentials, ShuttingDownEndsTheCallUnderWayAndRefusesLaterOnes)
{
    SecretServiceStore keychain({ .call_limit = 60s, .prompt_limit = 60s });
    std::string const account = credential_account(key).value();
    ASSERT_FALSE(keychain.remove(credential_service, account).is_error()) << "the daemon answers before it is stopped";
    test_keyring::StoppedDaemon stopped;
    ASSERT_TRUE(stopped.stopped());
    auto pending = std::async(std::launch::async, [&] { return keychain.lookup(credential_service, account); });
    ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the stopped daemon holds the call";
    auto const start = std::chrono::steady_clock::now();
    keychain.shut_down();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_LT(since(start), 5s);
    EXPECT_TRUE(pending.get().is_error());

    auto const later = std::chrono::steady_clock::now();
    auto refused = keychain.store(credential_service, account, std::string(40, 't'), KeychainPrompt::Never);
    ASSERT_TRUE(refused.is_error());
    EXPECT_LT(since(later), 1s) << "nothing is sent to the daemon any more";
    EXPECT_NE(refused.error().detail.find("shut down"), std::string::npos) << refused.error().detail;
}

TEST(SecretServiceCredentials, AStoreThatMayNotPromptFailsWhereAFirstKeyringIsNeeded)
{
    test_keyring::WithoutDefaultKeyring no_keyring;
    SecretServiceStore keychain({ .call_limit = 10s, .prompt_limit = 600s });
    auto const start = std::chrono::steady_clock::now();
    auto refused = save_credential(keychain, {}, key, SecretStorage::Keychain, std::string(40, 't'));
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::keychain_not_saved);
    EXPECT_LT(since(start), 5s) << "no prompt waited for an answer";
    EXPECT_FALSE(test_keyring::default_keyring()) << "no keyring was made";
}

}
