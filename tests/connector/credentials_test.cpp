/*
 * Tests saving, reading and deleting a credential under two storages: a keychain, played here by
 * MemorySecretStore, which counts calls, records prompts and fails or withholds answers on
 * request, and a private file under a given folder. The token rule is 32 to 512 bytes, each from
 * '!' to '~'. It and the key halves are checked before any store call or file write. Keychain
 * failures map to distinct user texts. A keychain store that ends without an answer is followed by
 * lookups paced by KeychainSettle. The private file must be a regular, single-link file with mode
 * 0600 before it is read.
 */
#include "connector/credentials.h"
#include "connector/memory_secret_store.h"
#include "connector/texts.h"
#include "support/planted_fifo.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace connector;

namespace {

// Two 32-byte lowercase key halves. AnUpperCaseKeyHalfIsRefusedBeforeAnyStoreCall shows that a
// single capital letter in a half is refused.
CredentialKey const key { std::string(32, 'a'), std::string(32, 'b') };
std::string const token(64, 't');

TEST(Credentials, TokenRule)
{
    struct Case {
        char const* name;
        std::string token;
        bool valid;
    };
    // The edges of the rule: 31 and 513 bytes fail while 32 and 512 pass. Space, line feed, 0x7f
    // and any non-ASCII byte all fall outside '!' to '~'.
    Case const cases[] = {
        { "31 bytes", std::string(31, 'x'), false },
        { "32 bytes", std::string(32, 'x'), true },
        { "512 bytes of the printable range", std::string(256, '!') + std::string(256, '~'), true },
        { "513 bytes", std::string(513, 'x'), false },
        { "a space", std::string(20, 'x') + " " + std::string(20, 'x'), false },
        { "a line feed", std::string(40, 'x') + "\n", false },
        { "a byte above the range", std::string(40, 'x') + "\x7f", false },
        { "non-ASCII", std::string(40, 'x') + "é", false },
    };
    // One scratch folder serves every case. Invalid cases must leave no file, and valid ones
    // delete theirs, so each case starts with the folder empty of credentials.
    ScratchDir scratch;
    for (auto storage : { SecretStorage::Keychain, SecretStorage::PrivateFile }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + std::string(secret_storage_name(storage)));
            MemorySecretStore keychain;
            auto saved = save_credential(keychain, scratch.path(), key, storage, c.token);
            EXPECT_EQ(saved.is_error(), !c.valid);
            if (!c.valid) {
                EXPECT_EQ(saved.error().user_text, texts::credential_invalid);
                // An invalid token is refused before the keychain is called in either storage, and
                // before any file is written.
                EXPECT_EQ(keychain.calls(), 0);
                EXPECT_FALSE(std::filesystem::exists(credential_file_path(scratch.path(), key).value()));
                continue;
            }
            auto read = read_credential(keychain, scratch.path(), key, storage);
            ASSERT_FALSE(read.is_error()) << read.error().user_text;
            EXPECT_EQ(read.value(), c.token);
            ASSERT_FALSE(delete_credential(keychain, scratch.path(), key, storage).is_error());
        }
    }
}

TEST(Credentials, AnUpperCaseKeyHalfIsRefusedBeforeAnyStoreCall)
{
    ScratchDir scratch;
    // Only the last character of the second half is upper case. The length is still 32, so the
    // case alone causes identity_invalid.
    CredentialKey const upper { std::string(32, 'a'), std::string(31, 'b') + "B" };
    for (auto storage : { SecretStorage::Keychain, SecretStorage::PrivateFile }) {
        SCOPED_TRACE(std::string(secret_storage_name(storage)));
        MemorySecretStore keychain;
        auto saved = save_credential(keychain, scratch.path(), upper, storage, token);
        auto read = read_credential(keychain, scratch.path(), upper, storage);
        auto deleted = delete_credential(keychain, scratch.path(), upper, storage);
        ASSERT_TRUE(saved.is_error() && read.is_error() && deleted.is_error());
        for (Error const* error : { &saved.error(), &read.error(), &deleted.error() })
            EXPECT_EQ(error->user_text, texts::identity_invalid);
        EXPECT_EQ(keychain.calls(), 0);
        // Not even the folder for the private file is created when the key is refused.
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    }
}

TEST(Credentials, KeychainFailuresHaveTheirTexts)
{
    ScratchDir scratch;
    // The same account and credential_service that read_credential uses, so put plants an item
    // exactly where the read will look.
    auto const account = credential_account(key).value();
    struct Case {
        char const* name;
        std::function<void(MemorySecretStore&)> arrange;
        std::function<Result<void>(MemorySecretStore&)> act;
        std::string_view text;
    };
    auto read = [&](MemorySecretStore& store) -> Result<void> {
        auto got = read_credential(store, scratch.path(), key, SecretStorage::Keychain);
        if (got.is_error())
            return got.release_error();
        return {};
    };
    auto save = [&](MemorySecretStore& store) {
        return save_credential(store, scratch.path(), key, SecretStorage::Keychain, token);
    };
    auto remove = [&](MemorySecretStore& store) {
        return delete_credential(store, scratch.path(), key, SecretStorage::Keychain);
    };
    // A missing item and a failed lookup share keychain_unreadable. Wrong length or non-UTF-8
    // bytes give keychain_item_invalid. An item of valid length and encoding that breaks the
    // character rule gives credential_invalid instead.
    Case const cases[] = {
        { "lookup fails", [](MemorySecretStore& s) { s.fail_lookup = true; }, read, texts::keychain_unreadable },
        { "no item", [](MemorySecretStore&) {}, read, texts::keychain_unreadable },
        { "item of 31 bytes", [&](MemorySecretStore& s) { s.put(credential_service, account, std::string(31, 'x')); },
            read, texts::keychain_item_invalid },
        { "item of 513 bytes", [&](MemorySecretStore& s) { s.put(credential_service, account, std::string(513, 'x')); },
            read, texts::keychain_item_invalid },
        { "item not UTF-8",
            [&](MemorySecretStore& s) { s.put(credential_service, account, std::string(40, 'x') + "\xff"); }, read,
            texts::keychain_item_invalid },
        { "item with a space",
            [&](MemorySecretStore& s) { s.put(credential_service, account, std::string(40, 'x') + " "); }, read,
            texts::credential_invalid },
        { "store fails", [](MemorySecretStore& s) { s.fail_store = true; }, save, texts::keychain_not_saved },
        { "remove fails", [](MemorySecretStore& s) { s.fail_remove = true; }, remove, texts::keychain_not_deleted },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecretStore store;
        c.arrange(store);
        auto outcome = c.act(store);
        ASSERT_TRUE(outcome.is_error());
        EXPECT_EQ(outcome.error().user_text, c.text);
    }
}

// A store that ended without an answer is looked at again before it counts as refused.
TEST(Credentials, AKeychainSaveWithoutAnAnswerIsLookedAtAgain)
{
    using Write = MemorySecretStore::Write;
    auto const account = credential_account(key).value();
    // Looks again every 1 ms for at most 50 ms after a store that ended without an answer.
    KeychainSettle const settle { .limit = std::chrono::milliseconds(50), .pause = std::chrono::milliseconds(1) };
    struct Case {
        char const* name;
        ErrorCode store_code;
        Write write;
        std::optional<std::string> before; // the item's secret before the save
        bool lookups_time_out;
        std::optional<ErrorCode> expected; // none: saved
        std::optional<std::string> after; // the item's secret afterwards
        // With the default -1, every store ends without an answer. With 1, only the first does, so
        // a second store behaves normally.
        int unknown_stores = -1; // how many stores end so; negative: all of them
    };
    std::string const older(40, 'o');
    // The check after an unanswered store wants this token, not just any item. For example, in "an
    // older secret stays" the look finds the older secret and the save fails with Failed. In "not
    // written, then written when tried again" the look finds nothing, the store is tried once
    // more, and it saves.
    Case const cases[] = {
        { "written all the same", ErrorCode::TimedOut, Write::Now, std::nullopt, false, std::nullopt, token },
        { "written over an older secret", ErrorCode::TimedOut, Write::Now, older, false, std::nullopt, token },
        { "not written", ErrorCode::TimedOut, Write::Never, std::nullopt, false, ErrorCode::Failed, std::nullopt },
        { "not written, then written when tried again", ErrorCode::TimedOut, Write::Never, std::nullopt, false,
            std::nullopt, token, 1 },
        { "an older secret stays", ErrorCode::TimedOut, Write::Never, older, false, ErrorCode::Failed, older },
        { "no answer to the looks either", ErrorCode::TimedOut, Write::Now, std::nullopt, true, ErrorCode::TimedOut,
            token },
        { "the exit", ErrorCode::Cancelled, Write::Now, std::nullopt, false, ErrorCode::Cancelled, token },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecretStore store;
        if (c.before)
            store.put(credential_service, account, *c.before);
        // Sets how stores end: with the given code, and whether the secret is written anyway or
        // never.
        store.end_stores_unknown(c.store_code, c.write, c.unknown_stores);
        store.lookups_time_out = c.lookups_time_out;
        // An empty folder is passed because keychain storage writes no file.
        auto saved = save_credential(store, {}, key, SecretStorage::Keychain, token, KeychainPrompt::Allowed, settle);
        ASSERT_EQ(saved.is_error(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(saved.error().code, *c.expected);
            EXPECT_EQ(saved.error().user_text, texts::keychain_not_saved);
        }
        // Lets the check below get an answer even in the case whose lookups timed out.
        store.lookups_time_out = false;
        EXPECT_EQ(store.lookup(credential_service, account, KeychainPrompt::Never).value(), c.after);
        auto const prompts = store.prompts();
        // Only the save's first store may prompt. Every later look or retried store uses Never.
        EXPECT_EQ(prompts.front(), KeychainPrompt::Allowed);
        EXPECT_TRUE(std::all_of(prompts.begin() + 1, prompts.end(), [](auto p) { return p == KeychainPrompt::Never; }))
            << "the looks and a write tried again ask nobody";
        if (c.store_code == ErrorCode::Cancelled) {
            EXPECT_EQ(store.calls(), 2) << "the exit is not waited for: one store, then the check above";
        }
        if (c.lookups_time_out) {
            EXPECT_GT(store.calls(), 3) << "looked again until the limit";
        }
    }
}

TEST(Credentials, PrivateFileIsCheckedBeforeItIsRead)
{
    ScratchDir scratch;
    MemorySecretStore keychain;
    auto dir = scratch / "secrets";
    auto path = credential_file_path(dir, key).value();
    // The file name is a fixed prefix followed by both key halves, separated by colons, ending in
    // .secret.
    EXPECT_EQ(path.filename(), "com.lumaq.parvel.dev:" + key.home_instance_id + ":" + key.connector_id + ".secret");

    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string_view text;
    };
    // Removes any earlier file so that write_file creates a new one, then sets the mode to test.
    auto plant = [&](std::string const& content, mode_t mode) {
        std::filesystem::create_directories(dir);
        std::filesystem::remove(path);
        write_file(path, content);
        ::chmod(path.c_str(), mode);
    };
    // Another process of the user may plant one: reading it must fail, not wait for a writer.
    std::optional<PlantedFifo> fifo;
    // Mode 0644 and a second hard link both fail as permissions. A symbolic link is not followed
    // and counts as unreadable. Oversize content or a folder is invalid. A trailing line feed is
    // not trimmed, so it breaks the token rule. A non-UTF-8 file is unreadable.
    Case const cases[] = {
        { "missing", [&] { std::filesystem::remove(path); }, texts::credential_file_unreadable },
        { "a FIFO",
            [&] {
                std::filesystem::create_directories(dir);
                fifo.emplace(path);
            },
            texts::credential_file_invalid },
        { "mode 0644", [&] { plant(token, 0644); }, texts::credential_file_permissions },
        { "a second hard link",
            [&] {
                plant(token, 0600);
                std::filesystem::create_hard_link(path, dir / "link");
            },
            texts::credential_file_permissions },
        { "a symbolic link",
            [&] {
                plant(token, 0600);
                std::filesystem::rename(path, dir / "real");
                std::filesystem::create_symlink(dir / "real", path);
            },
            texts::credential_file_unreadable },
        { "513 bytes", [&] { plant(std::string(513, 'x'), 0600); }, texts::credential_file_invalid },
        { "a folder",
            [&] {
                std::filesystem::remove(path);
                std::filesystem::create_directories(path);
            },
            texts::credential_file_invalid },
        { "a trailing line feed", [&] { plant(token + "\n", 0600); }, texts::credential_invalid },
        { "not UTF-8", [&] { plant(std::string(40, 'x') + "\xff", 0600); }, texts::credential_file_unreadable },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no secrets folder, so leftovers from the last case's arrange, such
        // as a link or a FIFO, are gone.
        std::filesystem::remove_all(dir);
        c.arrange();
        auto read = read_credential(keychain, dir, key, SecretStorage::PrivateFile);
        ASSERT_TRUE(read.is_error());
        EXPECT_EQ(read.error().user_text, c.text);
        // Only the FIFO case sets this. It is reset so that later cases skip the check.
        if (fifo) {
            EXPECT_FALSE(fifo->released()) << "the read waited on the FIFO";
            fifo.reset();
        }
    }
}

TEST(Credentials, PrivateFileIsSavedPrivatelyAndDeletedOnce)
{
    ScratchDir scratch;
    MemorySecretStore keychain;
    auto dir = scratch / "computer-connections" / "secrets";
    // The save creates both nested folders, which have not existed until now.
    ASSERT_FALSE(save_credential(keychain, dir, key, SecretStorage::PrivateFile, token).is_error());
    auto path = credential_file_path(dir, key).value();
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(path), token) << "no line feed";

    ASSERT_FALSE(delete_credential(keychain, dir, key, SecretStorage::PrivateFile).is_error());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(delete_credential(keychain, dir, key, SecretStorage::PrivateFile).is_error())
        << "a missing file counts as deleted";
    // Private-file storage never touches the keychain, whether saving or deleting.
    EXPECT_EQ(keychain.calls(), 0);
}

}
