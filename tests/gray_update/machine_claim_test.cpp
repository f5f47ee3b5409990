/*
 * Tests the signed machine claim. A key derived from a fixed 32-byte seed sends a claim to the
 * scripted rollout service, and the reply is folded into one of four outcomes: claimed, denied,
 * not claimed or an error text. Each script answers 400 unless the path is the claim endpoint and
 * StandInRollout::verified_claim accepts the body, so every expected outcome also shows that the
 * claim was signed. The second test compares two claim bodies in a row to check for a fresh nonce
 * and an issued_at within the time of the calls.
 */
#include "connector/memory_secret_store.h"
#include "gray_update/machine_identity.h"
#include "gray_update/rollout_fixture.h"
#include "gray_update/texts.h"

using namespace gray_update;

namespace {

// Flattens a claim result into one comparable string: the error's user text, the granted token,
// and otherwise denied only for the Denied alternative, with anything else being not claimed.
std::string outcome_name(Result<ClaimOutcome> const& outcome)
{
    if (outcome.is_error())
        return "error: " + outcome.error().user_text;
    if (auto const* claimed = std::get_if<Claimed>(&outcome.value()))
        return "claimed " + claimed->machine_token;
    return std::holds_alternative<Denied>(outcome.value()) ? "denied" : "not claimed";
}

}

TEST_F(RolloutFixture, ClaimsAreSignedAndClassified)
{
    std::array<std::uint8_t, 32> seed {};
    seed.fill(3);
    auto key = MachineKey::from_seed(seed).release_value();
    std::string const machine_token(48, 'M');
    std::string const eligibility = "error: " + std::string(texts::eligibility_failed);
    struct Case {
        char const* name;
        std::string reply; // for a claim the stand-in could verify
        std::string expected;
    };
    // Only the exact lower-case verified-denial header, sent once, counts as a denial. Another
    // letter case, a repeated header or no header falls back to not claimed, while a redirect or a
    // token too short to be valid becomes the eligibility error.
    Case const cases[] = {
        { "granted", StandInRollout::http(200, {}, R"({"token":")" + machine_token + R"("})"),
            "claimed " + machine_token },
        { "verified denial", StandInRollout::http(204, { "x-parvel-machine-claim: verified-denial" }), "denied" },
        { "denial in other letter case", StandInRollout::http(204, { "x-parvel-machine-claim: Verified-Denial" }),
            "not claimed" },
        { "denial twice",
            StandInRollout::http(
                204, { "x-parvel-machine-claim: verified-denial", "x-parvel-machine-claim: verified-denial" }),
            "not claimed" },
        { "no verdict", StandInRollout::http(204), "not claimed" },
        { "redirect", StandInRollout::http(302, { "Location: https://elsewhere.example/" }), eligibility },
        { "granted with a short token", StandInRollout::http(200, {}, R"({"token":"short"})"), eligibility },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_script([reply = c.reply](StandInRollout::Request const& request) {
            if (request.path != "/api/desktop-rollout/machines/claim" || !StandInRollout::verified_claim(request.body))
                return StandInRollout::Reply { StandInRollout::http(400) };
            return StandInRollout::Reply { reply };
        });
        EXPECT_EQ(outcome_name(claim_machine(key, client())), c.expected);
    }
    // The last claim carries no authorization header, and its verified body names the same machine
    // code as the key.
    auto last = service.requests().back();
    EXPECT_EQ(last.header("authorization"), "");
    EXPECT_EQ(StandInRollout::verified_claim(last.body), machine_code(key));
}

TEST_F(RolloutFixture, ClaimsCarryFreshNoncesAndTheClock)
{
    std::array<std::uint8_t, 32> seed {};
    auto key = MachineKey::from_seed(seed).release_value();
    answer(StandInRollout::http(204));
    // issued_at is in whole seconds since the epoch, so it must lie between the clock readings
    // taken before and after both calls.
    auto before = static_cast<std::uint64_t>(std::time(nullptr));
    (void)claim_machine(key, client());
    (void)claim_machine(key, client());
    auto after = static_cast<std::uint64_t>(std::time(nullptr));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto first = nlohmann::json::parse(requests[0].body);
    auto second = nlohmann::json::parse(requests[1].body);
    EXPECT_NE(first["nonce"], second["nonce"]);
    EXPECT_GE(first["issued_at"].get<std::uint64_t>(), before);
    EXPECT_LE(second["issued_at"].get<std::uint64_t>(), after);
    EXPECT_EQ(first["version"], "0.3.20");
}
