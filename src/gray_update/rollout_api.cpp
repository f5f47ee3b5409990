/*
 * Speaks the rollout service's HTTP protocol. Each call builds a request, sends it with
 * send_rollout_request and maps the status code to a result. Bodies are compact JSON whose keys
 * keep their written order, because OrderedJson preserves insertion order. Check, report, leave
 * and download send the enrollment token as a bearer token; enroll and machine claim send none and
 * get a token back through reply_token.
 */
#include "gray_update/rollout_api.h"

#include "gray_update/texts.h"
#include "gray_update/wire_constants.h"
#include "support/json.h"

namespace gray_update {

namespace {

using OrderedJson = nlohmann::ordered_json;

Error eligibility_error(std::string detail)
{
    return Error::make(ErrorCode::Failed, std::string(texts::eligibility_failed), std::move(detail));
}

Error download_error(std::string detail)
{
    return Error::make(ErrorCode::Failed, std::string(texts::download_failed), std::move(detail));
}

// Builds a request to the service's own endpoint with a per-call time limit and the shared reply
// size limit. Callers add the bearer token and the body.
RolloutRequest post(RolloutClient const& client, std::string_view path, std::chrono::milliseconds limit)
{
    RolloutRequest request;
    request.url = client.endpoint(path);
    request.whole_limit = limit;
    request.body_limit = client.options().limits.reply_bytes;
    return request;
}

// Every body here is built from texts we hold, so it always encodes.
std::string compact(OrderedJson const& body)
{
    return support::to_compact_json(body).release_value();
}

// The `token` of an enrollment or claim reply: an object with exactly one `token` text.
std::optional<std::string> reply_token(RolloutReply const& reply)
{
    // read_rollout_reply checks the reply first. Any failure, a non-object body or a token
    // breaking the token rule gives none, which each caller turns into its own failure.
    auto body = read_rollout_reply(reply, texts::eligibility_failed);
    if (body.is_error())
        return std::nullopt;
    // The strict reader refuses a repeated key, so a second `token` makes the body unreadable.
    auto parsed = support::parse_json_strict(body.value());
    if (parsed.is_error() || !parsed.value().is_object())
        return std::nullopt;
    auto token = parsed.value().find("token");
    if (token == parsed.value().end() || !token->is_string()
        || !is_valid_rollout_token(token->get_ref<std::string const&>()))
        return std::nullopt;
    return token->get<std::string>();
}

}

Result<std::variant<ReleaseManifest, RolloutStatus>> rollout_check(
    RolloutClient const& client, std::string const& token)
{
    auto request = post(client, "/check", client.options().limits.check);
    request.bearer_token = token;
    request.json_body = compact(OrderedJson { { "platform", platform_name() }, { "version", client.app_version() } });
    auto reply = TRY(send_rollout_request(client, request));
    // 200 carries a manifest that must parse and pass check_release_manifest against the client's
    // host. 204 means no release, with the status read from a header. 401 means the token is no
    // longer accepted. Anything else fails, for example "check answered 500".
    switch (reply.status) {
    case 200: {
        auto body = TRY(read_rollout_reply(reply, texts::eligibility_failed));
        auto manifest = support::parse_json_bounded(body);
        if (manifest.is_error())
            return eligibility_error("manifest is not JSON");
        TRY(check_release_manifest(manifest.value(), client.host()));
        return std::variant<ReleaseManifest, RolloutStatus>(ReleaseManifest { manifest.release_value() });
    }
    case 204:
        return std::variant<ReleaseManifest, RolloutStatus>(rollout_status_from_header(reply));
    case 401:
        return std::variant<ReleaseManifest, RolloutStatus>(RolloutStatus::EnrollmentInvalid);
    default:
        return eligibility_error("check answered " + std::to_string(reply.status));
    }
}

Result<void> rollout_report(
    RolloutClient const& client, std::string const& token, std::string const& version, ReportStatus status)
{
    auto request = post(client, "/report", client.options().limits.report);
    request.bearer_token = token;
    request.json_body = compact(OrderedJson { { "release", version }, { "status", report_status_text(status) } });
    auto reply = TRY(send_rollout_request(client, request));
    // 204 is success. 409 comes back as Refused with the release-paused text, so callers can tell
    // it apart from other failures.
    if (reply.status == 204)
        return {};
    if (reply.status == 409)
        return Error::make(ErrorCode::Refused, std::string(texts::release_paused), "report answered 409");
    return eligibility_error("report answered " + std::to_string(reply.status));
}

bool rollout_leave(RolloutClient const& client, std::string const& token)
{
    auto request = post(client, "/leave", client.options().limits.leave);
    request.bearer_token = token;
    auto reply = send_rollout_request(client, request);
    // True on 204 and also on 401, where the token is already refused. A network failure or any
    // other status gives false.
    return !reply.is_error() && (reply.value().status == 204 || reply.value().status == 401);
}

std::variant<std::string, EnrollFailure> rollout_enroll(
    RolloutClient const& client, std::string const& code, std::string const& name)
{
    auto request = post(client, "/enroll", client.options().limits.enroll);
    request.json_body = compact(OrderedJson {
        { "code", code }, { "name", name }, { "platform", platform_name() }, { "version", client.app_version() } });
    auto reply = send_rollout_request(client, request);
    // Enrollment never fails as a Result: a transport failure is Network, and each status maps to
    // one EnrollFailure, for example 429 to Busy. A 200 or 201 without a readable token counts as
    // Unavailable, like any unlisted status.
    if (reply.is_error())
        return EnrollFailure::Network;
    switch (reply.value().status) {
    case 200:
    case 201:
        if (auto token = reply_token(reply.value()))
            return std::move(*token);
        return EnrollFailure::Unavailable;
    case 401:
        return EnrollFailure::CodeRejected;
    case 422:
        return EnrollFailure::InvalidInput;
    case 429:
        return EnrollFailure::Busy;
    default:
        return EnrollFailure::Unavailable;
    }
}

Result<ClaimOutcome> post_machine_claim(RolloutClient const& client, MachineClaim const& claim)
{
    auto request = post(client, "/machines/claim", client.options().limits.claim);
    request.json_body = compact(OrderedJson {
        { "machine_code", claim.machine_code },
        { "version", claim.version },
        { "issued_at", claim.issued_at },
        { "nonce", claim.nonce },
        { "signature", claim.signature },
    });
    auto reply = TRY(send_rollout_request(client, request));
    if (reply.status == 200) {
        if (auto token = reply_token(reply))
            return ClaimOutcome(Claimed { std::move(*token) });
        return eligibility_error("claim reply unreadable");
    }
    if (reply.status == 204) {
        // Only a single header value equal to "verified-denial" is a denial. A missing, repeated
        // or different value gives NotClaimed.
        auto verdict = header_values(reply, "x-parvel-machine-claim");
        if (verdict.size() == 1 && verdict.front() == "verified-denial")
            return ClaimOutcome(Denied {});
        return ClaimOutcome(NotClaimed {});
    }
    return eligibility_error("claim answered " + std::to_string(reply.status));
}

Result<std::string> download_gray_package(RolloutClient const& client, std::string const& token, std::string const& url,
    std::string const& version, DownloadProgress const& progress)
{
    // The address is checked against the service's host, the version and this platform's package
    // suffix before anything is sent.
    if (!check_release_url(url, client.host(), version, package_suffix()))
        return download_error("package address refused");
    auto const limit = client.options().limits.package_bytes;
    std::optional<std::uint64_t> total;
    RolloutRequest request;
    request.method = RolloutRequest::Method::Get;
    request.url = url;
    request.bearer_token = token;
    request.whole_limit = client.options().limits.download;
    request.body_limit = limit;
    // Runs when the headers arrive, and answers false for any status but 200. An announced length
    // of 0 is treated as unknown. Otherwise the length becomes the total for every later progress
    // report, starting with a report of 0 bytes.
    request.on_headers = [&](long status, std::optional<std::uint64_t> announced) {
        if (status != 200)
            return false;
        if (announced && *announced != 0)
            total = announced;
        if (progress)
            progress(0, total);
        return true;
    };
    // Each body chunk reports the running byte count, with the total from the headers if there was
    // one.
    request.on_body_progress = [&](std::uint64_t received) {
        if (progress)
            progress(received, total);
    };
    auto reply = send_rollout_request(client, request);
    if (reply.is_error())
        return download_error(reply.error().detail);
    // A 200 whose body state is not Complete still fails, so a partial package is never returned.
    if (reply.value().status != 200 || reply.value().body_state != BodyState::Complete)
        return download_error("package reply " + std::to_string(reply.value().status));
    return std::move(reply.value().body);
}

}
