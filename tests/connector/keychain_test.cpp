// Runs against a real Secret Service: the test command starts each of these tests in a private
// D-Bus session with a throwaway gnome-keyring (with_test_keyring.sh).
#include "connector/credentials.h"
#include "connector/secret_service_store.h"
#include "connector/texts.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

using namespace connector;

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

}
