/*
 * Drives each rollout call (check, report, leave, enroll and package download) against a scripted
 * service over TLS, and checks both the request bytes sent and how each reply is classified.
 * status_name folds a check result into one string, so table cases can compare a manifest, a named
 * status or an error text. Clients come from the fixture's options and are built for version
 * 0.3.20. Tests that need a shorter stall, a whole-request limit, no extra authority or an
 * unreachable address copy those options and build their own client. Most failures show up only as
 * the shared eligibility or download failure text, so the cases tell them apart by that text.
 */
#include "gray_update/rollout_api.h"
#include "gray_update/rollout_fixture.h"
#include "gray_update/texts.h"
#include "support/json.h"

#include <chrono>

using namespace gray_update;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// 40 characters lies within the 32 to 256 range that is_valid_rollout_token accepts in
// RolloutRules.Tokens.
std::string const token(40, 't');

// Builds a manifest with a single platform entry, keyed by this build's platform name, whose url
// is the release address for the same version. Passing a malformed version such as 0.3.021 yields
// a manifest the client must refuse.
Json manifest(std::string const& version = "0.3.21")
{
    return Json { { "version", version }, { "notes", "n" },
        { "platforms",
            { { std::string(platform_name()), { { "url", release_url(version) }, { "signature", "c2ln" } } } } } };
}

// A manifest reply yields manifest; any other success is a RolloutStatus, spelled out by
// rollout_status_text.
std::string status_name(Result<std::variant<ReleaseManifest, RolloutStatus>> const& result)
{
    if (result.is_error())
        return "error: " + result.error().user_text;
    if (std::holds_alternative<ReleaseManifest>(result.value()))
        return "manifest";
    return std::string(rollout_status_text(std::get<RolloutStatus>(result.value())));
}

}

TEST_F(RolloutFixture, CheckSendsTokenPlatformAndVersion)
{
    // A 204 with no status header reads as no_update.
    answer(StandInRollout::http(204));
    EXPECT_EQ(status_name(rollout_check(client(), token)), "no_update");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/desktop-rollout/check");
    EXPECT_EQ(requests[0].header("host"), std::string(rollout_host()));
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The body is compact JSON with platform before version and the client's own version, 0.3.20.
    EXPECT_EQ(requests[0].body, R"({"platform":")" + std::string(platform_name()) + R"(","version":"0.3.20"})");
    // rfind from position 0 only tests for a prefix, so the platform name must begin with linux-.
    EXPECT_EQ(std::string(platform_name()).rfind("linux-", 0), 0u);
}

TEST_F(RolloutFixture, CheckRepliesBecomeStatuses)
{
    std::string const eligibility = "error: " + std::string(texts::eligibility_failed);
    struct Case {
        char const* name;
        std::string reply;
        std::string expected;
    };
    // Only the status header's name is matched in any letter case. Its value must be one known
    // lower-case word, sent once and in visible ASCII, or the reply falls back to no_update.
    // declined is a report status rather than a check status, so it also reads as no_update. A 302
    // is not followed and, like 403 or a bad manifest, gives the eligibility error; only 401 maps
    // to enrollment_invalid.
    Case const cases[] = {
        { "paused", StandInRollout::http(204, { "x-parvel-rollout-status: paused" }), "paused" },
        { "header name in other case", StandInRollout::http(204, { "X-Parvel-Rollout-Status: up_to_date" }),
            "up_to_date" },
        { "awaiting", StandInRollout::http(204, { "x-parvel-rollout-status: awaiting_assignment" }),
            "awaiting_assignment" },
        { "unavailable", StandInRollout::http(204, { "x-parvel-rollout-status: unavailable" }), "unavailable" },
        { "value with capital", StandInRollout::http(204, { "x-parvel-rollout-status: Paused" }), "no_update" },
        { "header twice",
            StandInRollout::http(204, { "x-parvel-rollout-status: paused", "x-parvel-rollout-status: paused" }),
            "no_update" },
        { "no header", StandInRollout::http(204), "no_update" },
        { "declined is not the service's", StandInRollout::http(204, { "x-parvel-rollout-status: declined" }),
            "no_update" },
        { "byte outside visible ASCII", StandInRollout::http(204, { "x-parvel-rollout-status: paused\x01" }),
            "no_update" },
        { "token refused", StandInRollout::http(401), "enrollment_invalid" },
        { "forbidden", StandInRollout::http(403), eligibility },
        { "redirect not followed", StandInRollout::http(302, { "Location: /api/desktop-rollout/check" }), eligibility },
        { "manifest", StandInRollout::http(200, { "Content-Type: application/json" }, manifest().dump()), "manifest" },
        { "manifest not JSON", StandInRollout::http(200, {}, "{"), eligibility },
        { "manifest refused", StandInRollout::http(200, {}, manifest("0.3.021").dump()), eligibility },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.reply);
        auto before = service.request_count();
        EXPECT_EQ(status_name(rollout_check(client(), token)), c.expected);
        // Each case must send exactly one request, so no reply may lead to a retry or a followed
        // redirect.
        EXPECT_EQ(service.request_count(), before + 1);
    }
}

// Replies of up to 131072 bytes are read whether or not a length is announced. One byte more fails
// either way, and so does an announced Content-Length above the limit even when the body actually
// sent is only two bytes.
TEST_F(RolloutFixture, ReplyBodiesStopAtTheLimit)
{
    // A manifest padded with blanks to the byte count asked for.
    auto padded = [](std::size_t size) {
        auto text = manifest().dump();
        // The subtraction would wrap if size were smaller than the bare manifest; every size used
        // here is far larger than that.
        text.append(size - text.size(), ' ');
        return text;
    };
    struct Case {
        char const* name;
        std::string reply;
        bool accepted;
    };
    Case const cases[] = {
        { "exactly the limit", StandInRollout::http(200, {}, padded(131072)), true },
        { "one more, announced", StandInRollout::http(200, {}, padded(131073)), false },
        { "one more, streamed without a length", StandInRollout::http(200, {}, padded(131073), false), false },
        { "the limit, streamed without a length", StandInRollout::http(200, {}, padded(131072), false), true },
        { "a larger length announced, body short", StandInRollout::http(200, { "Content-Length: 131073" }, "{}", false),
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.reply);
        EXPECT_EQ(status_name(rollout_check(client(), token)),
            c.accepted ? "manifest" : "error: " + std::string(texts::eligibility_failed));
    }
}

TEST_F(RolloutFixture, StalledServerEndsInTheFailureText)
{
    struct Case {
        char const* name;
        StandInRollout::Reply reply;
    };
    Case const cases[] = {
        { "silent after the request", { "", {}, {}, true } },
        { "silent after the headers", { "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", {}, {}, true } },
    };
    // The stall limit drops from 30 s to 400 ms before client() reads it. A reply that goes
    // silent, either before any byte or after 1 of its 100 announced body bytes, must then fail
    // well within 5 seconds.
    read_stall = std::chrono::milliseconds(400);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_script([reply = c.reply](StandInRollout::Request const&) { return reply; });
        auto started = Clock::now();
        EXPECT_EQ(status_name(rollout_check(client(), token)), "error: " + std::string(texts::eligibility_failed));
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    }
}

TEST_F(RolloutFixture, SlowButSteadyReplyIsNotAStall)
{
    // Each wait is shorter than the stall limit, though the whole reply takes longer.
    auto body = manifest().dump();
    // Connection: close together with an exact Content-Length lets the client know when the body
    // is complete once the delayed rest arrives.
    auto head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    service.set_script([&](StandInRollout::Request const&) {
        return StandInRollout::Reply { head + body.substr(0, 10), std::chrono::milliseconds(300), body.substr(10) };
    });
    auto options = this->options();
    // A 2500 ms stall limit is well above the 300 ms gap in the scripted reply, so the reply must
    // still yield the manifest.
    options.limits.read_stall = std::chrono::milliseconds(2500);
    EXPECT_EQ(status_name(rollout_check(build_rollout_client(options, "0.3.20").release_value(), token)), "manifest");
}

TEST_F(RolloutFixture, WholeRequestLimitEndsAnExchange)
{
    // The server never answers. With the stall limit raised to 30 s, only the 500 ms check limit
    // can end the exchange within the 5-second bound.
    service.set_script([](StandInRollout::Request const&) { return StandInRollout::Reply { "", {}, {}, true }; });
    auto options = this->options();
    options.limits.read_stall = std::chrono::seconds(30);
    options.limits.check = std::chrono::milliseconds(500);
    auto started = Clock::now();
    EXPECT_EQ(status_name(rollout_check(build_rollout_client(options, "0.3.20").release_value(), token)),
        "error: " + std::string(texts::eligibility_failed));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(RolloutFixture, UnknownCertificateAuthorityIsRefused)
{
    answer(StandInRollout::http(204));
    auto options = this->options();
    // With no extra authority file, the client can only trust the system store.
    options.extra_ca_file.clear(); // the system's store does not know the stand-in's authority
    EXPECT_EQ(status_name(rollout_check(build_rollout_client(options, "0.3.20").release_value(), token)),
        "error: " + std::string(texts::eligibility_failed));
    // No recorded request shows that the TLS handshake failed before any HTTP request reached the
    // service.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(RolloutFixture, ReportStatuses)
{
    struct Case {
        int status;
        std::optional<std::string_view> failure;
    };
    // 204 is the only success. 409 maps to the paused-release text, and any other status,
    // including 200, maps to the eligibility text.
    Case const cases[] = { { 204, std::nullopt }, { 409, texts::release_paused }, { 200, texts::eligibility_failed },
        { 500, texts::eligibility_failed } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        answer(StandInRollout::http(c.status));
        auto reported = rollout_report(client(), token, "0.3.21", ReportStatus::Declined);
        EXPECT_EQ(reported.is_error(), c.failure.has_value());
        // The text is compared only when an error is both expected and present; a wrong outcome is
        // already caught by the check above.
        if (c.failure && reported.is_error()) {
            EXPECT_EQ(reported.error().user_text, *c.failure);
        }
    }
    auto last = service.requests().back();
    EXPECT_EQ(last.path, "/api/desktop-rollout/report");
    EXPECT_EQ(last.header("authorization"), "Bearer " + token);
    // The report body is compact JSON with release first, and the status is sent in lower case.
    EXPECT_EQ(last.body, R"({"release":"0.3.21","status":"declined"})");
}

TEST_F(RolloutFixture, LeaveCountsOnlyAConfirmedExit)
{
    struct Case {
        int status;
        bool out;
    };
    // A 204 counts as out, and so does a 401 where the token is refused; 500 and even 200 leave
    // the result false.
    for (auto const& c : { Case { 204, true }, Case { 401, true }, Case { 500, false }, Case { 200, false } }) {
        SCOPED_TRACE(c.status);
        answer(StandInRollout::http(c.status));
        EXPECT_EQ(rollout_leave(client(), token), c.out);
    }
    auto last = service.requests().back();
    EXPECT_EQ(last.path, "/api/desktop-rollout/leave");
    EXPECT_EQ(last.body, "");
    // Leave sends an empty body and therefore no content-type, unlike check and report.
    EXPECT_EQ(last.header("content-type"), "");
    EXPECT_EQ(last.header("authorization"), "Bearer " + token);

    auto unreachable = options();
    unreachable.connect_to = std::string(rollout_host()) + ":443:127.0.0.1:1";
    EXPECT_FALSE(rollout_leave(build_rollout_client(unreachable, "0.3.20").release_value(), token));
}

TEST_F(RolloutFixture, EnrollReplies)
{
    auto tokens = [](std::string const& body) { return StandInRollout::http(201, {}, body); };
    std::string const good(40, 'a');
    struct Case {
        char const* name;
        std::string reply;
        std::variant<std::string, EnrollFailure> expected;
    };
    // Both 201 and 200 enroll when they carry a valid token, and extra members are ignored. A
    // token of 31 characters, a token with a dot, a missing token or a duplicated token key gives
    // Unavailable, as does any unmapped status; 401, 422 and 429 each map to their own failure.
    Case const cases[] = {
        { "created, extra member", tokens(R"({"token":")" + good + R"(","device":"x"})"), good },
        { "200 also enrolls", StandInRollout::http(200, {}, R"({"token":")" + good + R"("})"), good },
        { "31-character token", StandInRollout::http(200, {}, R"({"token":")" + std::string(31, 'a') + R"("})"),
            EnrollFailure::Unavailable },
        { "token with a dot", tokens(R"({"token":")" + std::string(39, 'a') + R"(."})"), EnrollFailure::Unavailable },
        { "token twice", tokens(R"({"token":")" + good + R"(","token":")" + good + R"("})"),
            EnrollFailure::Unavailable },
        { "no token", tokens(R"({})"), EnrollFailure::Unavailable },
        { "code rejected", StandInRollout::http(401), EnrollFailure::CodeRejected },
        { "input refused", StandInRollout::http(422), EnrollFailure::InvalidInput },
        { "busy", StandInRollout::http(429), EnrollFailure::Busy },
        { "anything else", StandInRollout::http(503), EnrollFailure::Unavailable },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.reply);
        EXPECT_EQ(rollout_enroll(client(), "abcdefghij0123456789", "书房的电脑"), c.expected);
    }
    auto last = service.requests().back();
    EXPECT_EQ(last.path, "/api/desktop-rollout/enroll");
    EXPECT_EQ(last.header("authorization"), "");
    // Enroll sends no authorization header. The name goes out as literal UTF-8 characters rather
    // than escapes, with keys in the order code, name, platform, version.
    EXPECT_EQ(last.body,
        R"({"code":"abcdefghij0123456789","name":"书房的电脑","platform":")" + std::string(platform_name())
            + R"(","version":"0.3.20"})");

    auto unreachable = options();
    unreachable.connect_to = std::string(rollout_host()) + ":443:127.0.0.1:1";
    // A connection failure is reported as Network, kept apart from Unavailable, which covers bad
    // replies.
    EXPECT_EQ(rollout_enroll(build_rollout_client(unreachable, "0.3.20").release_value(), "abcdefghij0123456789", "x"),
        (std::variant<std::string, EnrollFailure>(EnrollFailure::Network)));
}

TEST_F(RolloutFixture, DownloadTakesOnlyAWhole200WithinTheLimit)
{
    auto options = this->options();
    // Limiting packages to 1000 bytes lets the cases sit exactly at the limit and one byte past
    // it.
    options.limits.package_bytes = 1000;
    auto const client = build_rollout_client(options, "0.3.20").release_value();
    std::string const package(1000, 'p');
    struct Case {
        char const* name;
        std::string reply;
        std::string url;
        bool succeeds;
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    };
    // A download succeeds only for a 200 whose body fits the limit and whose address names the
    // expected 0.3.21 file. Progress reports pair the bytes received with the announced total, or
    // nullopt when no length was sent.
    Case const cases[] = {
        { "exactly the limit", StandInRollout::http(200, {}, package), release_url("0.3.21"), true,
            { { 0, 1000 }, { 1000, 1000 } } },
        { "no length announced", StandInRollout::http(200, {}, "abc", false), release_url("0.3.21"), true,
            { { 0, std::nullopt }, { 3, std::nullopt } } },
        { "one byte more announced", StandInRollout::http(200, {}, package + "p"), release_url("0.3.21"), false, {} },
        { "one byte more streamed", StandInRollout::http(200, {}, package + "p", false), release_url("0.3.21"), false,
            {} },
        { "partial content", StandInRollout::http(206, {}, "abc"), release_url("0.3.21"), false, {} },
        { "no content", StandInRollout::http(204), release_url("0.3.21"), false, {} },
        { "address for another version", StandInRollout::http(200, {}, "abc"), release_url("0.3.20"), false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.reply);
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
        auto got = download_gray_package(client, token, c.url, "0.3.21",
            [&](std::uint64_t received, std::optional<std::uint64_t> total) { reports.emplace_back(received, total); });
        EXPECT_EQ(got.is_error(), !c.succeeds);
        if (got.is_error()) {
            EXPECT_EQ(got.error().user_text, texts::download_failed);
        }
        if (c.succeeds) {
            // The last report holds the whole package; the chunks between depend on the transport.
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.front(), c.reports.front());
            EXPECT_EQ(reports.back(), c.reports.back());
        } else if (std::string(c.name) != "one byte more streamed") {
            EXPECT_TRUE(reports.empty());
        }
    }
    // The last case uses a 0.3.20 address, yet the last recorded path is the 0.3.21 one, so that
    // case was refused before any request was sent.
    auto last = service.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.path, release_path("0.3.21"));
    EXPECT_EQ(last.header("authorization"), "Bearer " + token);
}
