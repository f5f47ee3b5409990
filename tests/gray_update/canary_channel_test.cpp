/*
 * Checks which update source `choose_canary_channel` picks from the stored enrollment, the stored
 * machine seed and token, and the rollout service's answers. The service is scripted per test;
 * `valid_tokens` decides what `/check` answers each token, and `machines` decides the verdict on a
 * claimed seed. Each choice is reduced by `describe` to one short string, so the case tables
 * compare a single expected text. The tests also record the request paths and the token left in
 * storage, which fixes the order in which the enrollment, the stored token and the claim are
 * tried.
 */
#include "gray_update/canary_channel.h"
#include "gray_update/gray_fixture.h"
#include "gray_update/machine_lock.h"
#include "gray_update/texts.h"

#include <sys/stat.h>

using namespace gray_update;
using stable_update::CanaryChoice;

namespace {

// Reduces a choice to one comparable string. For a release it keeps only the first character of
// the rollout token, which is enough to tell the enrollment token ("E") from a granted machine
// token ("G"), e.g. "release 0.3.21 with E".
std::string describe(CanaryChoice const& choice)
{
    if (std::holds_alternative<stable_update::UseStableChannel>(choice))
        return "stable";
    if (auto const* none = std::get_if<stable_update::NoUpdate>(&choice))
        return none->kind == stable_update::NoUpdateKind::Enrolled ? "no update (enrolled)" : "no update (machine)";
    if (auto const* failed = std::get_if<stable_update::CheckFailed>(&choice))
        return "failed: " + failed->text;
    // Any choice not matched above is read as a Release; `std::get` throws if it holds anything
    // else, so a new alternative fails the test loudly.
    auto const& release = std::get<stable_update::Release>(choice);
    return "release " + release.version + " with " + release.rollout_token.substr(0, 1);
}

// The three failure texts the tables expect, built from the same `texts` constants the code under
// test answers with.
std::string const eligibility = "failed: " + std::string(texts::eligibility_failed);
std::string const unavailable_now = "failed: " + std::string(texts::check_unavailable);
std::string const credentials = "failed: " + std::string(texts::credentials_unusable);

}

class CanaryChoiceTable : public GrayFixture {
protected:
    CanaryChoiceTable()
    {
        // Every test in this table is offered version 0.3.21 for the running platform, so a
        // release choice always reads "release 0.3.21 …".
        manifest_document = { { "version", "0.3.21" },
            { "platforms",
                { { std::string(platform_name()), { { "url", release_url("0.3.21") }, { "signature", "c2ln" } } } } } };
    }
};

TEST_F(CanaryChoiceTable, EnrolledInstallationsAskWithTheirEnrollment)
{
    // With an enrollment stored, only the enrollment token is used; the answer is chosen per case
    // through `valid_tokens`.
    store(enrollment_secret, enrollment_token);
    struct Case {
        char const* name;
        std::string answer; // what /check gives the enrollment token; empty: 401
        std::string expected;
    };
    Case const cases[] = {
        { "up to date", "up_to_date", "no update (enrolled)" },
        { "paused", "paused", "no update (enrolled)" },
        { "token refused", "", eligibility },
        { "release", "manifest", "release 0.3.21 with E" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so an answer from the previous case cannot leak into a 401 case.
        valid_tokens.clear();
        if (!c.answer.empty())
            valid_tokens[enrollment_token] = c.answer;
        EXPECT_EQ(describe(choose_canary_channel(environment())), c.expected);
    }
    // A release keeps what the installation needs.
    valid_tokens[enrollment_token] = "manifest";
    auto choice = choose_canary_channel(environment());
    auto const& release = std::get<stable_update::Release>(choice);
    EXPECT_EQ(release.package_url, release_url("0.3.21"));
    EXPECT_EQ(release.signature, "c2ln");
    EXPECT_EQ(release.channel, stable_update::Channel::Canary);
    EXPECT_EQ(release.rollout_token, enrollment_token);

    // The same manifest without a usable updater.
    updater_section = nullptr;
    // Clearing the updater section turns the same offered release into a failure, so a release is
    // only chosen when it can actually be installed.
    EXPECT_EQ(describe(choose_canary_channel(environment())), "failed: " + std::string(texts::updater_unavailable));
    // No machine request was ever made for an enrolled installation.
    for (auto const& path : paths())
        EXPECT_EQ(path, "/check");
}

TEST_F(CanaryChoiceTable, UnreadableEnrollmentOrFailedCheck)
{
    store(enrollment_secret, enrollment_token);
    service.set_script(
        [](StandInRollout::Request const&) { return StandInRollout::Reply { StandInRollout::http(500) }; });
    // The service fails every request with 500, and with the enrollment marker as stored this is
    // reported as an eligibility failure.
    EXPECT_EQ(describe(choose_canary_channel(environment())), eligibility);
    ::chmod(marker(enrollment_secret).c_str(), 0644);
    // The same 500 script, after the marker file's mode becomes 0644, is reported as the check
    // being unavailable instead.
    EXPECT_EQ(describe(choose_canary_channel(environment())), unavailable_now);
}

TEST_F(CanaryChoiceTable, WithoutRecordsTheStableChannelAnswers)
{
    EXPECT_EQ(describe(choose_canary_channel(environment(false))), "stable");
    EXPECT_EQ(describe(choose_canary_channel(environment(true))), "stable");
    // Machine records under another identifier are not looked at.
    store(machine_token_secret, std::string(40, 'T'));
    EXPECT_EQ(describe(choose_canary_channel(environment(false))), "stable");
    // No request at all: the stable answer is reached without asking the service.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(CanaryChoiceTable, MachineIdentity)
{
    // The token stored before each case. The last column expects it to survive, to be replaced by
    // `granted_token`, or to be gone (nullopt).
    std::string const old_token(40, 'T');
    struct Case {
        char const* name;
        bool seed;
        bool token;
        std::string token_answer; // what /check gives the stored token; empty: 401
        std::string machine_verdict; // "grant", "deny", "silent", or empty: the claim fails
        std::string granted_answer; // what /check gives the granted token; empty: 401
        std::string expected;
        std::vector<std::string> requests;
        std::optional<std::string> token_after;
    };
    // Example, "token refused, claim granted": the old token is absent from `valid_tokens`, so
    // `/check` answers 401. The seed is then claimed and granted, and `/check` with the granted
    // token answers up_to_date, giving "no update (machine)" with `granted_token` stored.
    Case const cases[] = {
        { "token answered", true, true, "paused", "grant", "", "no update (machine)", { "/check" }, old_token },
        { "token refused, claim granted", true, true, "", "grant", "up_to_date", "no update (machine)",
            { "/check", "/machines/claim", "/check" }, granted_token },
        { "token refused, new token refused too", true, true, "", "grant", "", unavailable_now,
            { "/check", "/machines/claim", "/check" }, granted_token },
        { "token refused, verified denial", true, true, "", "deny", "", "stable", { "/check", "/machines/claim" },
            std::nullopt },
        { "token refused, not claimed", true, true, "", "silent", "", eligibility, { "/check", "/machines/claim" },
            old_token },
        { "token refused, claim failed", true, true, "", "", "", eligibility, { "/check", "/machines/claim" },
            old_token },
        { "token refused, no seed", false, true, "", "grant", "", credentials, { "/check" }, old_token },
        { "seed only, claim granted", true, false, "", "grant", "manifest", "release 0.3.21 with G",
            { "/machines/claim", "/check" }, granted_token },
        { "seed only, verified denial", true, false, "", "deny", "", "stable", { "/machines/claim" }, std::nullopt },
        { "seed only, claim failed", true, false, "", "", "", "stable", { "/machines/claim" }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records of the previous case so each row starts with exactly the seed and
        // token it names.
        std::filesystem::remove_all(folder.path() / "config");
        // Requests are counted cumulatively; the count taken here lets the later slice hold only
        // this case's paths.
        auto before = service.request_count();
        valid_tokens.clear();
        machines.clear();
        std::string code;
        if (c.seed)
            code = store_seed();
        if (c.token)
            store(machine_token_secret, old_token);
        if (!c.token_answer.empty())
            valid_tokens[old_token] = c.token_answer;
        if (!c.granted_answer.empty())
            valid_tokens[granted_token] = c.granted_answer;
        // An empty verdict means the claim itself fails: claims get 503, and every other path
        // still goes through the normal script.
        if (c.machine_verdict.empty()) {
            service.set_script([inner = service_script()](StandInRollout::Request const& request) {
                if (request.path.ends_with("/machines/claim"))
                    return StandInRollout::Reply { StandInRollout::http(503) };
                return inner(request);
            });
        } else if (c.seed) {
            // A verdict can only be registered for a seed that exists, since the machine code
            // comes from `store_seed`.
            machines[code] = c.machine_verdict;
        }
        EXPECT_EQ(describe(choose_canary_channel(environment())), c.expected);
        auto all = paths();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.requests);
        EXPECT_EQ(stored(machine_token_secret), c.token_after);
        // Restores the normal script so the 503 override of one case does not reach the next.
        service.set_script(service_script());
    }
}

TEST_F(CanaryChoiceTable, MachineLockHeldElsewhere)
{
    store_seed();
    store(machine_token_secret, std::string(40, 'T'));
    // Holding the lock on the seed's folder makes the machine records unusable, so the channel
    // fails with the credentials text before any request is sent.
    auto held = lock_machine_dir(marker(machine_seed_secret));
    ASSERT_FALSE(held.is_error());
    EXPECT_EQ(describe(choose_canary_channel(environment())), credentials);
    EXPECT_EQ(service.request_count(), 0u);
}
