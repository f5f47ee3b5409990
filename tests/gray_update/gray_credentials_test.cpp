/*
 * Checks how the canary channel keeps its secrets: each one is a keychain item, and a small marker
 * file under desktop-rollout in the configuration folder says the item is there. The tests set up
 * folders, markers and keychain states by hand. They then check what the read, store, forget and
 * remove calls report, and in which order they touch the marker and the item. They also cover how
 * the machine lock and the machine key behave. MemorySecretStore stands in for the keychain, and
 * its failure and timeout switches drive the failure paths.
 */
#include "connector/credentials.h"
#include "connector/memory_secret_store.h"
#include "gray_update/gray_credentials.h"
#include "gray_update/machine_identity.h"
#include "gray_update/machine_lock.h"
#include "gray_update/rollout_fixture.h"
#include "gray_update/texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using namespace gray_update;
namespace fs = std::filesystem;

namespace {

// The tests look items up under this service, with the accounts built below.
std::string const service(connector::credential_service);
// Builds an account of 32 zeros, a colon, 31 zeros and then last, 65 characters in all. The tests
// pair account('0') with the enrollment secret, '1' with the machine seed and '2' with the machine
// token.
std::string account(char last)
{
    return std::string(32, '0') + ":" + std::string(31, '0') + last;
}

// Creates the parent folder and sets it to 0700, because permissions replaces the bits by default.
// That matches what store_gray_secret leaves, so only the file's own content and mode differ
// between cases.
void write_file(fs::path const& path, std::string const& content, mode_t mode = 0600)
{
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all);
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// Folds a read result into one string so a table can compare all three outcomes: the error's user
// text, "secret " plus the value, or "nothing" when no secret was found.
std::string user_text(Result<std::optional<std::string>> const& result)
{
    if (result.is_error())
        return result.error().user_text;
    return result.value() ? "secret " + *result.value() : "nothing";
}

// Each test gets an empty temporary folder as its configuration folder and an empty in-memory
// keychain.
class GrayCredentials : public ::testing::Test {
protected:
    // release_value assumes the name is one of the accepted secrets; the next test shows that
    // other names give an error.
    fs::path marker(std::string_view name) { return gray_secret_path(folder.path(), name).release_value(); }

    TempFolder folder;
    MemorySecretStore keychain;
};

}

TEST_F(GrayCredentials, PathsOnlyForTheThreeSecrets)
{
    // The enrollment marker sits at <folder>/desktop-rollout/enrollment. Other names get no path,
    // even the lock file's name from the same folder.
    EXPECT_EQ(marker(enrollment_secret), folder.path() / "desktop-rollout" / "enrollment");
    EXPECT_TRUE(gray_secret_path(folder.path(), "machine.lock").is_error());
    EXPECT_EQ(gray_secret_path(folder.path(), "owner-key").error().user_text, texts::credentials_unusable);
}

TEST_F(GrayCredentials, MarkerChecks)
{
    // A 40-character token, a length the read accepts.
    std::string const token(40, 'k');
    std::string const refused(texts::credentials_unusable);
    auto const enrollment = marker(enrollment_secret);
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string expected;
    };
    // Each row starts from the state the loop sets up and changes one thing. A missing folder or
    // marker reads as nothing. A regular 0600 file holding exactly "keychain" and one line feed,
    // with its item present, reads as the secret, and the sticky bit does not spoil it. Every
    // other row is refused with the generic unusable text, not treated as absent.
    Case const cases[] = {
        { "no folder", [] {}, "nothing" },
        { "folder without marker", [&] { fs::create_directories(enrollment.parent_path()); }, "nothing" },
        { "a file in the folder's place", [&] { std::ofstream(enrollment.parent_path()) << "x"; }, refused },
        { "a link to a folder in the folder's place",
            [&] {
                fs::create_directories(folder.path() / "elsewhere");
                fs::create_directory_symlink(folder.path() / "elsewhere", enrollment.parent_path());
            },
            refused },
        { "as stored", [&] { write_file(enrollment, "keychain\n"); }, "secret " + token },
        { "no final line feed", [&] { write_file(enrollment, "keychain"); }, refused },
        { "a second line feed", [&] { write_file(enrollment, "keychain\n\n"); }, refused },
        { "mode 0644", [&] { write_file(enrollment, "keychain\n", 0644); }, refused },
        { "mode 0600 with the sticky bit", [&] { write_file(enrollment, "keychain\n", 01600); }, "secret " + token },
        { "second hard link",
            [&] {
                write_file(enrollment, "keychain\n");
                fs::create_hard_link(enrollment, enrollment.parent_path() / "other");
            },
            refused },
        { "a link in the marker's place",
            [&] {
                write_file(folder.path() / "real", "keychain\n");
                fs::create_directories(enrollment.parent_path());
                fs::create_symlink(folder.path() / "real", enrollment);
            },
            refused },
        { "a folder in the marker's place", [&] { fs::create_directories(enrollment); }, refused },
        { "larger than 4096 bytes", [&] { write_file(enrollment, "keychain\n" + std::string(4096, ' ')); }, refused },
        { "marker without its item",
            [&] {
                write_file(enrollment, "keychain\n");
                keychain.fail_lookup = true;
            },
            refused },
    };
    // Resets the folder and the keychain for every row, so the arrange step is the only
    // difference. fail_lookup must be cleared because one row sets it.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
        keychain.fail_lookup = false;
        keychain.put(service, account('0'), token);
        c.arrange();
        EXPECT_EQ(user_text(read_gray_secret(keychain, enrollment)), c.expected);
    }
}

TEST_F(GrayCredentials, MarkerOwnedByAnotherUserIsRefused)
{
    // Only root may hand a file to another user. The marker is otherwise valid, so ownership alone
    // causes the refusal.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    auto const enrollment = marker(enrollment_secret);
    write_file(enrollment, "keychain\n");
    keychain.put(service, account('0'), std::string(40, 'k'));
    ASSERT_EQ(::chown(enrollment.c_str(), 65534, 65534), 0);
    EXPECT_EQ(user_text(read_gray_secret(keychain, enrollment)), texts::credentials_unusable);
}

TEST_F(GrayCredentials, StoredValuesMustKeepTheTokenRule)
{
    auto const token_marker = marker(machine_token_secret);
    write_file(token_marker, "keychain\n");
    // A 31-character value and a 40-character one ending in a dot are both refused on reading,
    // while 40- and 41-character runs of letters pass elsewhere in this file. The rule is applied
    // to what the keychain returns.
    for (auto const& bad : { std::string(31, 'a'), std::string(39, 'a') + "." }) {
        SCOPED_TRACE(bad);
        keychain.put(service, account('2'), bad);
        EXPECT_EQ(user_text(read_gray_secret(keychain, token_marker)), texts::credentials_unusable);
    }
    auto const seed_marker = marker(machine_seed_secret);
    write_file(seed_marker, "keychain\n");
    // 64 upper-case characters: the seed must be lower-case hexadecimal, so this item reads as
    // unusable even with a valid marker.
    keychain.put(service, account('1'), std::string(64, 'A'));
    auto seed = read_machine_seed(keychain, seed_marker);
    ASSERT_TRUE(seed.is_error());
    EXPECT_EQ(seed.error().user_text, texts::credentials_unusable);
}

TEST_F(GrayCredentials, StoreWritesTheItemThenTheMarker)
{
    auto const enrollment = marker(enrollment_secret);
    std::string const token(40, 'e');

    // When the keychain refuses the write, no marker may appear: the item is written first and the
    // marker only after it.
    keychain.fail_store = true;
    EXPECT_EQ(store_gray_secret(keychain, enrollment, token).error().user_text, texts::credentials_unusable);
    EXPECT_FALSE(fs::exists(enrollment));
    keychain.fail_store = false;

    ASSERT_FALSE(store_gray_secret(keychain, enrollment, token).is_error());
    struct stat info { };
    ASSERT_EQ(::lstat(enrollment.c_str(), &info), 0);
    // The marker ends up 0600 and its folder 0700.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(enrollment.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(user_text(read_gray_secret(keychain, enrollment)), "secret " + token);

    // An item without its marker counts as not stored, and storing again repairs it.
    fs::remove(enrollment);
    EXPECT_EQ(user_text(read_gray_secret(keychain, enrollment)), "nothing");
    // The new 41-character value replaces the old one under the same account.
    ASSERT_FALSE(store_gray_secret(keychain, enrollment, std::string(41, 'f')).is_error());
    EXPECT_EQ(user_text(read_gray_secret(keychain, enrollment)), "secret " + std::string(41, 'f'));
}

// A write the keychain gave up on is looked at again; an item whose state stays unknown is taken
// away unless a marker already names it.
TEST_F(GrayCredentials, AWriteWithoutAnAnswerIsLookedAtAgain)
{
    using Write = MemorySecretStore::Write;
    // Keeps the settling window small so that rows whose lookups time out end quickly.
    connector::KeychainSettle const settle { .limit = std::chrono::milliseconds(50),
        .pause = std::chrono::milliseconds(1) };
    auto const enrollment = marker(enrollment_secret);
    std::string const token(40, 'e');
    struct Case {
        char const* name;
        bool marker_before;
        ErrorCode code;
        Write write;
        bool lookups_time_out;
        bool stored;
        bool item_after;
    };
    // Rows cover five outcomes. A write times out but landed, so a lookup finds it. A write times
    // out and never landed. A write landed but the lookups time out too, so its state stays
    // unknown and the item is taken away. A cancelled write fails and removes the item even though
    // it was written. An unknown item is kept when an earlier marker names it.
    Case const cases[] = {
        { "written all the same", false, ErrorCode::TimedOut, Write::Now, false, true, true },
        { "not written", false, ErrorCode::TimedOut, Write::Never, false, false, false },
        { "no answer to the looks either", false, ErrorCode::TimedOut, Write::Now, true, false, false },
        { "the exit", false, ErrorCode::Cancelled, Write::Now, false, false, false },
        { "no answer, with a marker before", true, ErrorCode::TimedOut, Write::Now, true, false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
        // A fresh keychain per row, so prompts() counts only this row's calls and no switch
        // carries over.
        MemorySecretStore keychain;
        if (c.marker_before) {
            ASSERT_FALSE(store_gray_secret(keychain, enrollment, std::string(40, 'o')).is_error());
        }
        keychain.end_stores_unknown(c.code, c.write);
        keychain.lookups_time_out = c.lookups_time_out;
        auto stored = store_gray_secret(keychain, enrollment, token, connector::KeychainPrompt::Allowed, settle);
        ASSERT_EQ(stored.is_error(), !c.stored);
        if (!c.stored) {
            EXPECT_EQ(stored.error().user_text, texts::credentials_unusable);
        }
        EXPECT_EQ(keychain.has(service, account('0')), c.item_after);
        // A marker is written only for a stored secret, and an earlier marker is left in place
        // when the store fails.
        EXPECT_EQ(gray_marker_exists(enrollment).value(), c.stored || c.marker_before);
        auto const prompts = keychain.prompts();
        EXPECT_EQ(std::count(prompts.begin(), prompts.end(), connector::KeychainPrompt::Allowed), 1)
            << "only the write itself may ask the person";
    }
}

TEST_F(GrayCredentials, ForgetRemovesTheMarkerFirst)
{
    auto const token_marker = marker(machine_token_secret);
    std::string const token(40, 'm');

    // Already gone: a failure, and the item stays.
    keychain.put(service, account('2'), token);
    // With no marker there is nothing to forget: the call fails and leaves the keychain item
    // alone.
    EXPECT_EQ(forget_gray_secret(keychain, token_marker).error().user_text, texts::credentials_unusable);
    EXPECT_TRUE(keychain.has(service, account('2')));

    // A keychain that will not let go still leaves the secret forgotten.
    ASSERT_FALSE(store_gray_secret(keychain, token_marker, token).is_error());
    keychain.fail_remove = true;
    // Removing the marker is what counts, so a failing keychain removal still yields success.
    EXPECT_FALSE(forget_gray_secret(keychain, token_marker).is_error());
    EXPECT_FALSE(fs::exists(token_marker));
    EXPECT_EQ(user_text(read_gray_secret(keychain, token_marker)), "nothing");
    keychain.fail_remove = false;

    ASSERT_FALSE(store_gray_secret(keychain, token_marker, token).is_error());
    EXPECT_FALSE(forget_gray_secret(keychain, token_marker).is_error());
    // When the keychain lets go, the item goes too.
    EXPECT_FALSE(keychain.has(service, account('2')));
}

TEST_F(GrayCredentials, LeavingRemovesTheItemBeforeTheMarker)
{
    // A keychain that refuses (a locked keyring, a dismissed prompt) leaves the enrollment whole:
    // the device still counts as enrolled, with its token, so leaving again can finish the job.
    auto const enrollment = marker(enrollment_secret);
    std::string const token(40, 'e');
    ASSERT_FALSE(store_gray_secret(keychain, enrollment, token).is_error());
    keychain.fail_remove = true;
    // Unlike forget, remove takes the item first. When that fails it stops before the marker, so
    // marker and item both survive.
    EXPECT_EQ(remove_gray_secret(keychain, enrollment).error().user_text, texts::credentials_unusable);
    EXPECT_EQ(gray_marker_exists(enrollment).value(), true);
    EXPECT_EQ(user_text(read_gray_secret(keychain, enrollment)), "secret " + token);
    keychain.fail_remove = false;
    EXPECT_FALSE(remove_gray_secret(keychain, enrollment).is_error());
    EXPECT_EQ(gray_marker_exists(enrollment).value(), false);
    EXPECT_FALSE(keychain.has(service, account('0')));
}

TEST_F(GrayCredentials, MachineCredentialsPresent)
{
    auto const seed = marker(machine_seed_secret);
    auto const token = marker(machine_token_secret);
    // Presence is judged from the two markers alone, and either one is enough. Content is not
    // checked, so "anything" counts, but a folder in a marker's place is an error rather than
    // absence.
    EXPECT_FALSE(machine_credentials_present(seed, token).value());
    write_file(token, "anything");
    EXPECT_TRUE(machine_credentials_present(seed, token).value());
    fs::remove(token);
    write_file(seed, "anything");
    EXPECT_TRUE(machine_credentials_present(seed, token).value());
    fs::remove(seed);
    fs::create_directory(token);
    EXPECT_TRUE(machine_credentials_present(seed, token).is_error());
}

TEST_F(GrayCredentials, MachineLockExcludesThreadsAndProcesses)
{
    auto const seed = marker(machine_seed_secret);
    // The lock is machine.lock beside the seed marker. The folder does not exist yet, so
    // lock_machine_dir must create it.
    auto const lock_file = seed.parent_path() / "machine.lock";
    {
        auto held = lock_machine_dir(seed);
        ASSERT_FALSE(held.is_error());
        struct stat info { };
        ASSERT_EQ(::lstat(lock_file.c_str(), &info), 0);
        // The lock file is created with mode 0600.
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        Result<MachineLock> second = Error::make(ErrorCode::Failed, "not run");
        // A second attempt from another thread of this process also fails, so holding the lock
        // excludes this process's other callers too.
        std::thread([&] { second = lock_machine_dir(seed); }).join();
        ASSERT_TRUE(second.is_error());
        EXPECT_EQ(second.error().user_text, texts::credentials_unusable);

        // Another program, which inherits nothing from us, finds the lock taken.
        auto command = "flock -n -E 7 '" + lock_file.string() + "' true";
        // flock -n exits with 7 (set by -E) when it cannot take the lock at once, and with 0 after
        // running true otherwise.
        int status = std::system(command.c_str());
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
    // Leaving the scope destroyed the MachineLock, which released the lock.
    auto command = "flock -n -E 7 '" + lock_file.string() + "' true";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
    // The returned lock is a temporary, so it is released again at the end of this statement.
    EXPECT_FALSE(lock_machine_dir(seed).is_error());

    // Held by another process, this process cannot take it.
    int ready[2];
    // The pipe signals when the child holds the lock. O_CLOEXEC keeps both ends out of exec'd
    // programs, and the child clears it on the write end alone so the shell under flock can write
    // there.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // flock -x waits for the lock, then runs a shell that writes one line to the pipe and sleeps,
    // holding the lock until it is killed.
    auto holder
        = "exec flock -x '" + lock_file.string() + "' sh -c 'echo held >&" + std::to_string(ready[1]) + "; sleep 30'";
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0); // so that the holder and its shell go together
        ::fcntl(ready[1], F_SETFD, 0);
        ::execl("/bin/sh", "sh", "-c", holder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    // One byte read means the shell has written, which happens only once flock holds the lock.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    auto blocked = lock_machine_dir(seed);
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The result was taken while the holder lived. The negative pid signals the whole group made
    // by setpgid, and waitpid reaps the child before the check.
    EXPECT_TRUE(blocked.is_error());
}

TEST_F(GrayCredentials, LockAndMarkersRefuseLinks)
{
    auto const seed = marker(machine_seed_secret);
    fs::create_directories(seed.parent_path());
    write_file(folder.path() / "target", "");
    // A symbolic link in the lock file's place, pointing at an ordinary file, is refused rather
    // than followed.
    fs::create_symlink(folder.path() / "target", seed.parent_path() / "machine.lock");
    EXPECT_TRUE(lock_machine_dir(seed).is_error());
}

TEST_F(GrayCredentials, MachineCodeIsMadeOnceAndKept)
{
    auto first = load_or_create_machine_key(keychain, folder.path());
    ASSERT_FALSE(first.is_error());
    // The code is "linux-" followed by 64 lower-case hexadecimal characters: 6 + 64 = 70.
    EXPECT_EQ(first.value().size(), 70u);
    EXPECT_EQ(first.value().rfind("linux-", 0), 0u);
    EXPECT_EQ(first.value().find_first_not_of("0123456789abcdef", 6), std::string::npos);
    // A second call returns the same code instead of making a new seed.
    EXPECT_EQ(load_or_create_machine_key(keychain, folder.path()).value(), first.value());

    // The stored seed is 64 lower-case hexadecimal characters, and its key is the code's.
    auto seed = read_machine_seed(keychain, marker(machine_seed_secret));
    ASSERT_FALSE(seed.is_error());
    ASSERT_TRUE(seed.value().has_value());
    // The code is derived from the stored seed.
    EXPECT_EQ(machine_code(*seed.value()), first.value());

    auto held = lock_machine_dir(marker(machine_seed_secret));
    ASSERT_FALSE(held.is_error());
    // While the test holds the machine lock, the call fails instead of waiting, so it takes that
    // same lock.
    EXPECT_EQ(load_or_create_machine_key(keychain, folder.path()).error().user_text, texts::credentials_unusable);
}

TEST_F(GrayCredentials, TokenWithoutSeedGetsNoNewSeed)
{
    ASSERT_FALSE(store_gray_secret(keychain, marker(machine_token_secret), std::string(40, 't')).is_error());
    // A token without a seed is refused rather than given a new seed: neither the seed marker nor
    // its keychain item appears.
    EXPECT_EQ(load_or_create_machine_key(keychain, folder.path()).error().user_text, texts::credentials_unusable);
    EXPECT_FALSE(fs::exists(marker(machine_seed_secret)));
    EXPECT_FALSE(keychain.has(service, account('1')));
}

TEST(MachineClaims, MessageAndSignature)
{
    // A fixed seed and a fixed nonce make the claim repeatable.
    std::array<std::uint8_t, 32> seed {};
    seed.fill(7);
    auto key = MachineKey::from_seed(seed).release_value();
    std::array<std::uint8_t, 16> nonce {};
    nonce.fill(0xab);
    auto claim = sign_machine_claim(key, "0.3.20", 1765000000, nonce);
    EXPECT_EQ(claim.machine_code, machine_code(key));
    // The nonce is sent as lower-case hex, so 16 bytes of 0xab give 32 characters.
    EXPECT_EQ(claim.nonce, "abababababababababababababababab");
    EXPECT_EQ(claim.signature.size(), 128u);
    // The signed message is the context line, the machine code, the version, the issue time and
    // the nonce, joined by line feeds with none at the end.
    EXPECT_EQ(claim_message(claim.machine_code, "0.3.20", 1765000000, claim.nonce),
        std::string(claim_context_line) + "\n" + claim.machine_code
            + "\n0.3.20\n1765000000\nabababababababababababababababab");

    auto body = R"({"machine_code":")" + claim.machine_code + R"(","version":"0.3.20","issued_at":1765000000,"nonce":")"
        + claim.nonce + R"(","signature":")" + claim.signature + R"("})";
    EXPECT_EQ(StandInRollout::verified_claim(body), claim.machine_code);
    auto tampered = body;
    // Changing the issue time by one breaks verification, since the time is part of the signed
    // message.
    tampered.replace(tampered.find("1765000000"), 10, "1765000001");
    EXPECT_EQ(StandInRollout::verified_claim(tampered), std::nullopt);
}
