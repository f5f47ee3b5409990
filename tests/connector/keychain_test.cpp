// Runs against a real Secret Service: the test command starts each of these tests in a private
// D-Bus session with a throwaway gnome-keyring (with_test_keyring.sh).
#include "connector/credentials.h"
#include "connector/observed_secret_store.h"
#include "connector/secret_service_store.h"
#include "connector/test_keyring.h"
#include "connector/texts.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>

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

    auto raw = keychain.lookup(credential_service, credential_account(other).value(), KeychainPrompt::Never);
    ASSERT_FALSE(raw.is_error());
    EXPECT_EQ(raw.value(), std::string(40, 'o'));
    auto elsewhere = keychain.lookup(
        "com.lumaq.parvel.computer-connector", credential_account(other).value(), KeychainPrompt::Never);
    ASSERT_FALSE(elsewhere.is_error());
    EXPECT_FALSE(elsewhere.value().has_value()) << "the service is part of the address";

    EXPECT_FALSE(delete_credential(keychain, {}, key, SecretStorage::Keychain).is_error());
    EXPECT_FALSE(delete_credential(keychain, {}, other, SecretStorage::Keychain).is_error());
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The three calls on the credential of `key`, as a caller would make them.
struct Operation {
    char const* name;
    std::function<Result<void>(SecretStore&, KeychainPrompt)> call;
    std::string_view text;
};

std::string const stored_token(40, 't');

std::vector<Operation> operations()
{
    return {
        { "save",
            [](SecretStore& keychain, KeychainPrompt prompt) {
                // A store without an answer is looked at again: briefly here.
                return save_credential(
                    keychain, {}, key, SecretStorage::Keychain, stored_token, prompt, { .limit = 1s, .pause = 50ms });
            },
            texts::keychain_not_saved },
        { "read",
            [](SecretStore& keychain, KeychainPrompt prompt) -> Result<void> {
                TRY(read_credential(keychain, {}, key, SecretStorage::Keychain, prompt));
                return {};
            },
            texts::keychain_unreadable },
        { "delete",
            [](SecretStore& keychain, KeychainPrompt prompt) {
                return delete_credential(keychain, {}, key, SecretStorage::Keychain, prompt);
            },
            texts::keychain_not_deleted },
    };
}

bool contains(std::string const& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

TEST(SecretServiceCredentials, EveryCallEndsAtTheLimitWhenTheDaemonDoesNotAnswer)
{
    // Only the calls to the stopped daemon meet the short limit; the ones it answers have time on
    // a busy machine.
    SecretServiceStore answered({ .call_limit = 60s, .prompt_limit = 60s });
    SecretServiceStore keychain({ .call_limit = 1s, .prompt_limit = 1s });
    ASSERT_FALSE(save_credential(answered, {}, key, SecretStorage::Keychain, stored_token).is_error());
    {
        test_keyring::StoppedDaemon stopped;
        ASSERT_TRUE(stopped.stopped());
        for (auto prompt : { KeychainPrompt::Never, KeychainPrompt::Allowed }) {
            for (auto const& operation : operations()) {
                SCOPED_TRACE(std::string(operation.name) + (prompt == KeychainPrompt::Allowed ? ", may prompt" : ""));
                auto const start = std::chrono::steady_clock::now();
                auto outcome = operation.call(keychain, prompt);
                // Without a limit of its own, each D-Bus call to the daemon waits 25 s.
                EXPECT_LT(since(start), 10s);
                ASSERT_TRUE(outcome.is_error());
                EXPECT_EQ(outcome.error().user_text, operation.text);
                EXPECT_TRUE(contains(outcome.error().detail, "no answer within the time limit"))
                    << outcome.error().detail;
            }
        }
    }
    EXPECT_FALSE(delete_credential(answered, {}, key, SecretStorage::Keychain).is_error());
}

// The daemon stops just as the item's CreateItem goes out, so the store gives up on a request the
// daemon does once it runs again: the save looks at the item again instead of taking the limit
// for a refusal.
TEST(SecretServiceCredentials, AStoreThatOutlivesItsLimitIsLookedAtAgain)
{
    CredentialKey const late { std::string(32, '1'), std::string(32, '4') };
    std::string const account = credential_account(late).value();
    enum class Resume { AfterALookWithoutAnswer, AfterTheSave };
    struct Case {
        char const* name;
        Resume resume;
        KeychainSettle settle;
        std::optional<ErrorCode> expected; // none: saved
    };
    // A look takes the call limit while the daemon is stopped: the short look-again gives up
    // after the first.
    Case const cases[] = {
        { "the daemon goes on during the look-again", Resume::AfterALookWithoutAnswer, { .limit = 60s, .pause = 50ms },
            std::nullopt },
        { "the daemon goes on after the save gave up", Resume::AfterTheSave, { .limit = 1s, .pause = 50ms },
            ErrorCode::TimedOut },
    };
    SecretServiceStore answered({ .call_limit = 60s, .prompt_limit = 60s });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto keychain = std::make_shared<ObservedSecretStore>(
            std::make_shared<SecretServiceStore>(SecretServiceLimits { .call_limit = 3s, .prompt_limit = 3s }));
        std::optional<Result<void>> saved;
        {
            test_keyring::StopAtCreateItem stop;
            int unanswered = 0;
            if (c.resume == Resume::AfterALookWithoutAnswer) {
                keychain->set_after_lookup([&](bool answered_look) {
                    if (!answered_look && ++unanswered == 1)
                        stop.resume();
                });
            }
            saved = save_credential(
                *keychain, {}, late, SecretStorage::Keychain, stored_token, KeychainPrompt::Never, c.settle);
            ASSERT_TRUE(stop.stopped_once()) << "the daemon was stopped at the CreateItem";
            EXPECT_EQ(keychain->store_codes(), (std::vector<std::optional<ErrorCode>> { ErrorCode::TimedOut }));
            if (c.resume == Resume::AfterALookWithoutAnswer) {
                EXPECT_EQ(unanswered, 1) << "the look after the daemon went on answered";
            }
            stop.resume();
        }
        ASSERT_EQ(saved->is_error(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(saved->error().code, *c.expected);
            EXPECT_EQ(saved->error().user_text, texts::keychain_not_saved);
        }
        // Asked once, and at once: the daemon answers a process's calls in the order they were
        // sent, so it did the CreateItem before it answers this.
        auto found = answered.lookup(credential_service, account, KeychainPrompt::Never);
        ASSERT_FALSE(found.is_error()) << found.error().detail;
        EXPECT_EQ(found.value(), stored_token) << "the item is there either way";
        EXPECT_FALSE(delete_credential(answered, {}, late, SecretStorage::Keychain).is_error());
    }
}

// A slow keyring: the store gives up before its write went out, and the keyring answers once it
// runs again. The item is not there, so the write is tried once more instead of taken for a
// refusal.
TEST(SecretServiceCredentials, AStoreThatGaveUpBeforeItsWriteWentOutIsTriedAgain)
{
    CredentialKey const slow { std::string(32, '1'), std::string(32, '5') };
    std::string const account = credential_account(slow).value();
    auto keychain = std::make_shared<ObservedSecretStore>(
        std::make_shared<SecretServiceStore>(SecretServiceLimits { .call_limit = 3s, .prompt_limit = 3s }));
    std::optional<test_keyring::StoppedDaemon> stopped;
    stopped.emplace();
    ASSERT_TRUE(stopped->stopped());
    // The first look gets no answer either; the daemon runs again after it.
    keychain->set_after_lookup([&](bool answered) {
        if (!answered && stopped)
            stopped.reset();
    });
    auto saved = save_credential(*keychain, {}, slow, SecretStorage::Keychain, stored_token, KeychainPrompt::Never,
        { .limit = 30s, .pause = 50ms });
    stopped.reset();
    EXPECT_FALSE(saved.is_error()) << saved.error().detail;
    EXPECT_EQ(keychain->store_codes(), (std::vector<std::optional<ErrorCode>> { ErrorCode::TimedOut, std::nullopt }));
    SecretServiceStore answered({ .call_limit = 60s, .prompt_limit = 60s });
    auto found = answered.lookup(credential_service, account, KeychainPrompt::Never);
    ASSERT_FALSE(found.is_error()) << found.error().detail;
    EXPECT_EQ(found.value(), stored_token);
    EXPECT_FALSE(delete_credential(answered, {}, slow, SecretStorage::Keychain).is_error());
}

TEST(SecretServiceCredentials, ShuttingDownEndsTheCallUnderWayAndRefusesLaterOnes)
{
    SecretServiceStore keychain({ .call_limit = 60s, .prompt_limit = 60s });
    std::string const account = credential_account(key).value();
    ASSERT_FALSE(keychain.remove(credential_service, account, KeychainPrompt::Never).is_error())
        << "the daemon answers before it is stopped";
    test_keyring::StoppedDaemon stopped;
    ASSERT_TRUE(stopped.stopped());
    auto pending = std::async(
        std::launch::async, [&] { return keychain.lookup(credential_service, account, KeychainPrompt::Never); });
    ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the stopped daemon holds the call";
    auto const start = std::chrono::steady_clock::now();
    keychain.shut_down();
    // Bounds far below the call's limit, which is what a call the shutdown missed would wait for.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_LT(since(start), 30s);
    EXPECT_TRUE(pending.get().is_error());

    auto const later = std::chrono::steady_clock::now();
    auto refused = keychain.store(credential_service, account, std::string(40, 't'), KeychainPrompt::Never);
    ASSERT_TRUE(refused.is_error());
    EXPECT_LT(since(later), 30s) << "nothing is sent to the daemon any more";
    EXPECT_TRUE(contains(refused.error().detail, "shut down")) << refused.error().detail;
}

TEST(SecretServiceCredentials, WithoutALoginKeyringOnlyAPersonStartedSaveAsksForOne)
{
    test_keyring::RemovedLoginKeyring removed;
    test_keyring::TestPrompter prompter(test_keyring::TestPrompter::Answer::Dismiss);
    // A call or prompt that waited for its limit would take far longer than the bound below.
    SecretServiceStore keychain({ .call_limit = 60s, .prompt_limit = 600s });
    struct Case {
        char const* name;
        KeychainPrompt prompt;
        int prompts_shown;
    };
    Case const cases[] = {
        { "on its own: fails without asking", KeychainPrompt::Never, 0 },
        { "for the person, who declines to make one", KeychainPrompt::Allowed, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const start = std::chrono::steady_clock::now();
        auto refused = save_credential(keychain, {}, key, SecretStorage::Keychain, stored_token, c.prompt);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().user_text, texts::keychain_not_saved);
        EXPECT_LT(since(start), 30s) << "no prompt waited for its limit";
        EXPECT_EQ(prompter.shown(), c.prompts_shown);
        EXPECT_FALSE(test_keyring::default_keyring()) << "no keyring was made";
    }
}

// A credential saved while the login keyring was open, then the keyring locked, as after a
// screen lock or an automatic login. The keyring is open again and the credential gone afterwards.
class LockedKeyring : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(save_credential(m_open, {}, key, SecretStorage::Keychain, stored_token).is_error());
        m_locked.emplace();
    }
    void TearDown() override
    {
        m_locked.reset();
        EXPECT_FALSE(delete_credential(m_open, {}, key, SecretStorage::Keychain).is_error());
    }

    Result<std::string> read(SecretStore& keychain, KeychainPrompt prompt)
    {
        return read_credential(keychain, {}, key, SecretStorage::Keychain, prompt);
    }

    SecretServiceStore m_open;
    std::optional<test_keyring::LockedLoginKeyring> m_locked;
};

TEST_F(LockedKeyring, WhatRunsOnItsOwnFailsAtOnceAndAsksNobody)
{
    test_keyring::TestPrompter prompter(test_keyring::TestPrompter::Answer::Hold);
    // A call or prompt that waited for its limit would take far longer than the bound below.
    SecretServiceStore keychain({ .call_limit = 60s, .prompt_limit = 600s });
    auto const prompts_before = test_keyring::prompt_objects();
    for (auto const& operation : operations()) {
        SCOPED_TRACE(operation.name);
        auto const start = std::chrono::steady_clock::now();
        auto outcome = operation.call(keychain, KeychainPrompt::Never);
        EXPECT_LT(since(start), 30s);
        ASSERT_TRUE(outcome.is_error());
        EXPECT_EQ(outcome.error().user_text, operation.text);
        EXPECT_TRUE(contains(outcome.error().detail, "may not")) << outcome.error().detail;
    }
    EXPECT_EQ(prompter.shown(), 0);
    EXPECT_EQ(test_keyring::prompt_objects(), prompts_before) << "nothing was asked that would need the person";
}

TEST_F(LockedKeyring, ADeleteSucceedsOnlyOnceTheItemIsGone)
{
    test_keyring::TestPrompter prompter(test_keyring::TestPrompter::Answer::Dismiss);
    SecretServiceStore keychain;
    struct Case {
        char const* name;
        KeychainPrompt prompt;
        int prompts_shown;
    };
    Case const cases[] = {
        { "on its own", KeychainPrompt::Never, 0 },
        { "for the person, who declines to unlock", KeychainPrompt::Allowed, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = delete_credential(keychain, {}, key, SecretStorage::Keychain, c.prompt);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().user_text, texts::keychain_not_deleted);
        EXPECT_EQ(prompter.shown(), c.prompts_shown);
    }
    m_locked->unlock();
    auto kept = read(keychain, KeychainPrompt::Never);
    ASSERT_FALSE(kept.is_error()) << kept.error().detail;
    EXPECT_EQ(kept.value(), stored_token) << "the item stayed";
    ASSERT_FALSE(delete_credential(keychain, {}, key, SecretStorage::Keychain).is_error());
    auto gone = keychain.lookup(credential_service, credential_account(key).value(), KeychainPrompt::Never);
    ASSERT_FALSE(gone.is_error()) << gone.error().detail;
    EXPECT_EQ(gone.value(), std::nullopt);
}

TEST_F(LockedKeyring, APersonStartedReadAsksOnePromptAtATime)
{
    test_keyring::TestPrompter prompter(test_keyring::TestPrompter::Answer::Hold);
    SecretServiceStore keychain({ .call_limit = 5s, .prompt_limit = 30s });
    auto const prompts_before = test_keyring::prompt_objects();
    auto first = std::async(std::launch::async, [&] { return read(keychain, KeychainPrompt::Allowed); });
    ASSERT_TRUE(prompter.wait_until_shown(1, 10s));
    EXPECT_GT(test_keyring::prompt_objects().size(), prompts_before.size()) << "the service made a Prompt object";
    auto second = std::async(std::launch::async, [&] { return read(keychain, KeychainPrompt::Allowed); });
    EXPECT_FALSE(prompter.wait_until_shown(2, 500ms)) << "the second read waits for its turn";

    auto const dismissed = std::chrono::steady_clock::now();
    prompter.dismiss_held();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_LT(since(dismissed), 5s);
    auto refused = first.get();
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::keychain_unreadable);
    EXPECT_TRUE(contains(refused.error().detail, "dismissed")) << refused.error().detail;

    // Its turn now; meanwhile the person opens the keyring elsewhere, and then closes the prompt.
    ASSERT_TRUE(prompter.wait_until_shown(2, 10s));
    m_locked->unlock();
    prompter.dismiss_held();
    auto read_after = second.get();
    ASSERT_FALSE(read_after.is_error()) << read_after.error().detail;
    EXPECT_EQ(read_after.value(), stored_token) << "the keyring is open, whoever opened it";
}

// Neither a prompt's limit nor quitting dismisses the prompt under the service, which gnome-keyring
// does not survive: the call ends and the prompt stays with the person. On a busy machine the
// prompt may reach the person only after the call's limit has passed.
TEST_F(LockedKeyring, APromptNobodyAnswersEndsTheCallButStaysWithThePerson)
{
    test_keyring::TestPrompter prompter(test_keyring::TestPrompter::Answer::Hold);
    auto const daemon = test_keyring::daemon_pid();
    // The service keeps the prompts of earlier tests of this program while it runs.
    auto prompts_before = test_keyring::prompt_objects();
    {
        SCOPED_TRACE("the person's time passes");
        // Only the prompt meets the short limit; the calls around it have time on a busy machine,
        // and one that waited for its limit would outlast the bound below.
        SecretServiceStore keychain({ .call_limit = 60s, .prompt_limit = 1s });
        auto const start = std::chrono::steady_clock::now();
        auto refused = read(keychain, KeychainPrompt::Allowed);
        EXPECT_LT(since(start), 30s);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().user_text, texts::keychain_unreadable);
        EXPECT_TRUE(contains(refused.error().detail, "no answer within the time limit")) << refused.error().detail;
        EXPECT_EQ(test_keyring::daemon_pid(), daemon);
        EXPECT_GT(test_keyring::prompt_objects().size(), prompts_before.size()) << "the prompt waits for the person";
        ASSERT_TRUE(prompter.wait_until_shown(1, 10s)) << "the person was asked";
    }
    prompts_before = test_keyring::prompt_objects();
    // The service shows the next prompt once this one is answered.
    prompter.dismiss_held();
    {
        SCOPED_TRACE("the application quits");
        // Far longer than the quit may take, and shorter than the test's own limit.
        SecretServiceStore keychain({ .call_limit = 5s, .prompt_limit = 30s });
        auto pending = std::async(std::launch::async, [&] { return read(keychain, KeychainPrompt::Allowed); });
        ASSERT_TRUE(prompter.wait_until_shown(2, 10s));
        auto const start = std::chrono::steady_clock::now();
        keychain.shut_down();
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
        EXPECT_LT(since(start), 5s);
        auto refused = pending.get();
        ASSERT_TRUE(refused.is_error());
        EXPECT_TRUE(contains(refused.error().detail, "shut down")) << refused.error().detail;
    }
    EXPECT_EQ(test_keyring::daemon_pid(), daemon);
    EXPECT_GT(test_keyring::prompt_objects().size(), prompts_before.size()) << "the prompt waits for the person";
}

}
