/*
 * Tests the stray-credentials list: list_stray_credential adds a keychain account to a JSON array
 * file in a folder, load_stray_credentials reads it back, and sweep_stray_credentials removes
 * listed items that no keychain registration names, dropping them from the list. Cases check that
 * entries are not duplicated, that folder and file modes are private and that the
 * max_stray_credentials cap holds. They also check that a list that cannot be read counts as empty
 * and is reported on standard error, and how the sweep behaves when the keychain refuses removals
 * or does not answer.
 */
#include "connector/stray_credentials.h"

#include "connector/memory_secret_store.h"
#include "support/planted_fifo.h"
#include "support/scratch_dir.h"
#include "support/stderr_pipe.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sys/stat.h>

using namespace connector;

namespace {

CredentialKey key_of(char home, char connector)
{
    return { std::string(32, home), std::string(32, connector) };
}

// Expects credential_account to accept the key; the tests use it to build the account strings they
// compare.
std::string account_of(CredentialKey const& key)
{
    return credential_account(key).value();
}

bool contains(std::string const& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

TEST(StrayCredentials, EachAccountIsListedOncePrivatelyUpToTheCap)
{
    ScratchDir scratch;
    auto const dir = scratch.path() / "computer-connections";
    auto const a = key_of('a', '1'), b = key_of('b', '2');
    // Listing a a second time adds nothing, and a keeps its first place ahead of b.
    list_stray_credential(dir, a);
    list_stray_credential(dir, b);
    list_stray_credential(dir, a);
    EXPECT_EQ(load_stray_credentials(dir), (std::vector { account_of(a), account_of(b) }));
    // The file is a compact JSON array in listing order.
    EXPECT_EQ(read_file(dir / stray_credentials_file), "[\"" + account_of(a) + "\",\"" + account_of(b) + "\"]");
    struct stat info { };
    ASSERT_EQ(::stat((dir / stray_credentials_file).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A full list takes no more; the item that stays behind is said on standard error.
    std::filesystem::remove(dir / stray_credentials_file);
    std::vector<std::string> full;
    // Makes distinct keys by writing i's decimal digits over the end of the connector id, e.g. i =
    // 12 gives thirty '0's then "12"; decimal digits stay valid hex.
    for (std::size_t i = 0; full.size() < max_stray_credentials; ++i) {
        auto key = key_of('c', '0');
        auto const digits = std::to_string(i);
        key.connector_id.replace(32 - digits.size(), digits.size(), digits);
        list_stray_credential(dir, key);
        full.push_back(account_of(key));
    }
    ASSERT_EQ(load_stray_credentials(dir), full);
    StderrPipe captured;
    // One call lists past the full cap and one uses a non-hex home id; between them, standard
    // error must contain both "Refused" and "InvalidData", and the list stays as it was.
    list_stray_credential(dir, key_of('d', 'd'));
    list_stray_credential(dir, { "not hexadecimal", std::string(32, 'e') });
    auto const said = captured.finish();
    EXPECT_EQ(load_stray_credentials(dir), full);
    EXPECT_TRUE(contains(said, "Refused")) << said;
    EXPECT_TRUE(contains(said, "InvalidData")) << said;
}

TEST(StrayCredentials, AListThatCannotBeReadCountsAsEmptyAndIsSaidSo)
{
    ScratchDir scratch;
    auto const dir = scratch.path();
    auto const file = dir / stray_credentials_file;
    auto const account = account_of(key_of('a', '1'));
    std::optional<PlantedFifo> fifo;
    // Holds the same account max_stray_credentials + 1 times, one past the cap, since i runs from
    // 0 up to the cap inclusive.
    std::string too_many = "[";
    for (std::size_t i = 0; i <= max_stray_credentials; ++i)
        too_many += std::string(i ? "," : "") + "\"" + account + "\"";
    too_many += "]";
    struct Case {
        char const* name;
        std::function<void()> arrange;
        bool said; // on standard error
    };
    // Only a missing file is silent; every other unreadable form also reports itself on standard
    // error.
    Case const cases[] = {
        { "missing", [] {}, false },
        { "not JSON", [&] { write_file(file, "[\"" + account + "\""); }, true },
        { "an object", [&] { write_file(file, "{\"" + account + "\":1}"); }, true },
        { "a number among the accounts", [&] { write_file(file, "[\"" + account + "\",7]"); }, true },
        { "an upper-case account", [&] { write_file(file, "[\"" + std::string(32, 'A') + ":" + account + "\"]"); },
            true },
        { "an account without its second half", [&] { write_file(file, "[\"" + std::string(32, 'a') + ":\"]"); },
            true },
        { "more accounts than the cap", [&] { write_file(file, too_many); }, true },
        { "longer than any list", [&] { write_file(file, "[\"" + account + "\"]" + std::string(10000, ' ')); }, true },
        { "a FIFO", [&] { fifo.emplace(file); }, true },
        { "a symbolic link",
            [&] {
                write_file(dir / "elsewhere", "[\"" + account + "\"]");
                std::filesystem::create_symlink(dir / "elsewhere", file);
            },
            true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes whatever the last case left at the path, which for the link case is the link
        // itself, so each case starts with nothing there.
        std::filesystem::remove(file);
        c.arrange();
        StderrPipe captured;
        EXPECT_TRUE(load_stray_credentials(dir).empty());
        auto const said = captured.finish();
        EXPECT_EQ(contains(said, "stray keychain items"), c.said) << said;
        // The FIFO is dropped after the check so the next case's remove starts from an empty path.
        if (fifo) {
            EXPECT_FALSE(fifo->released()) << "the read waited on the FIFO";
            fifo.reset();
        }
    }

    // Listing over a damaged list starts a new one.
    std::filesystem::remove(file);
    // A damaged list does not stop a listing: it is reported and replaced by a new list holding
    // only the new account.
    write_file(file, "not a list");
    StderrPipe captured;
    list_stray_credential(dir, key_of('a', '1'));
    EXPECT_TRUE(contains(captured.finish(), "stray keychain items"));
    EXPECT_EQ(load_stray_credentials(dir), std::vector { account });
}

TEST(StrayCredentials, TheSweepTakesAwayWhatNoRegistrationNames)
{
    auto const service = credential_service;
    auto const unnamed = key_of('a', '1'), named = key_of('b', '2'), in_a_file = key_of('c', '3'),
               gone = key_of('d', '4');
    auto registration_of = [](CredentialKey const& key, SecretStorage storage) {
        return Registration { .origin = "https://home.example",
            .home_instance_id = key.home_instance_id,
            .connector_id = key.connector_id,
            .name = "书房",
            .paired_principal_id = std::string(32, 'd'),
            .credential_epoch = std::string(32, 'e'),
            .trust_epoch = std::string(32, 'f'),
            .storage = storage,
            .enabled = true };
    };
    // Only named is a keychain registration; in_a_file's registration keeps its secret in a
    // private file, so its keychain item is not counted as named and is swept.
    std::vector<Registration> const registrations { registration_of(named, SecretStorage::Keychain),
        registration_of(in_a_file, SecretStorage::PrivateFile) };
    std::vector<CredentialKey> const listed { unnamed, named, in_a_file, gone };

    struct Case {
        char const* name;
        std::function<void(MemorySecretStore&)> arrange;
        std::vector<CredentialKey> left_listed;
        std::vector<CredentialKey> left_items;
        int removals;
    };
    // When the keychain answers, the three unnamed items are removed (gone has no item but is
    // still tried) and the whole list is cleared, named included; when it refuses, those three
    // stay listed and their items stay; when removal times out, one call ends the sweep.
    Case const cases[] = {
        { "the keychain answers", [](MemorySecretStore&) {}, {}, { named }, 3 },
        { "it refuses", [](MemorySecretStore& s) { s.fail_remove = true; }, { unnamed, in_a_file, gone },
            { unnamed, named, in_a_file }, 3 },
        { "it does not answer: the first try ends the sweep", [](MemorySecretStore& s) { s.removals_time_out = true; },
            { unnamed, in_a_file, gone }, { unnamed, named, in_a_file }, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        MemorySecretStore keychain;
        // Every key is listed, but only the first three get a keychain item, so gone is listed
        // with nothing behind it.
        for (auto const& key : listed) {
            list_stray_credential(scratch.path(), key);
            if (&key != &listed.back())
                keychain.put(service, account_of(key), std::string(40, 't'));
        }
        c.arrange(keychain);
        sweep_stray_credentials(keychain, scratch.path(), registrations);

        std::vector<std::string> left_listed, left_items;
        for (auto const& key : c.left_listed)
            left_listed.push_back(account_of(key));
        for (auto const& key : c.left_items)
            left_items.push_back(account_of(key));
        EXPECT_EQ(load_stray_credentials(scratch.path()), left_listed);
        EXPECT_EQ(keychain.accounts(service), left_items);
        // The count of keychain calls shows how many removals were tried: 3 normally, 1 when the
        // first try times out.
        EXPECT_EQ(keychain.calls(), c.removals);
        auto const prompts = keychain.prompts();
        // No call may allow a keychain prompt, so the sweep never asks the user.
        EXPECT_EQ(std::count(prompts.begin(), prompts.end(), KeychainPrompt::Allowed), 0) << "nobody is asked";
    }
}

}
