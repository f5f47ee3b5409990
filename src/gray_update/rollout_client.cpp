/*
 * Runs one HTTPS exchange with the rollout service through a libcurl easy handle and collects its
 * final reply. send_rollout_request configures the handle and points the header, body and progress
 * callbacks at one Exchange on its stack. Those callbacks fill the RolloutReply, hold the body to
 * its limit, let the caller stop after the headers and end a transfer whose peer stalls. Whether
 * the final headers were complete decides between an error and a returned reply with its body
 * state. read_rollout_reply and header_values then read that reply, and since a RolloutClient can
 * only come from build_rollout_client, libcurl's global setup has run before any request.
 */
#include "gray_update/rollout_client.h"

#include "gray_update/texts.h"
#include "gray_update/wire_constants.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

namespace gray_update {

namespace {

using Clock = std::chrono::steady_clock;

// These let unique_ptr free the easy handle and the header lists on every return path of
// send_rollout_request.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Every failure before a usable reply shares the eligibility failure text; only `detail` tells
// them apart, e.g. "curl_easy_init" or libcurl's own message.
Error eligibility_failure(std::string detail)
{
    return Error::make(ErrorCode::Failed, std::string(texts::eligibility_failed), std::move(detail));
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Only spaces and tabs are trimmed, which is what can surround a header value once on_header has
// removed the line end.
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// ASCII-only case folding, so "Content-Length" matches "content-length"; bytes outside A to Z
// compare as they are.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// What the callbacks of one exchange see and leave behind.
struct Exchange {
    // Points at the caller's request, which lives until send_rollout_request returns, after
    // curl_easy_perform and so after every callback.
    RolloutRequest const* request = nullptr;
    std::chrono::milliseconds stall_limit {};
    RolloutReply reply;
    // Set only by a status line of 200 or more, so the blank line that closes a 1xx block does not
    // mark the headers done.
    bool in_final_headers = false;
    // Decides in send_rollout_request whether a failed transfer is an error or a reply with a body
    // state.
    bool headers_done = false;
    bool stopped_by_caller = false;
    Clock::time_point last_activity = Clock::now();
    // Byte counts seen by the previous progress call; any change between calls counts as activity.
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool stalled = false;

    // Takes the first content-length value that parses whole as an unsigned number: values "abc"
    // then "512" give 512, none gives nullopt. A value too big for 64 bits becomes UINT64_MAX so
    // it still exceeds any body limit.
    std::optional<std::uint64_t> announced_length() const
    {
        for (auto const& value : header_values(reply, "content-length")) {
            std::uint64_t length = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (error == std::errc() && end == value.data() + value.size())
                return length;
            if (error == std::errc::result_out_of_range)
                return UINT64_MAX;
        }
        return std::nullopt;
    }
};

// Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, "HTTP/2
// 200" gives 200, and a line with no space or fewer than three characters after it gives nullopt.
std::optional<long> status_of(std::string_view status_line)
{
    auto space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4)
        return std::nullopt;
    long status = 0;
    auto digits = status_line.substr(space + 1, 3);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return status;
}

// libcurl passes one header line per call, line end included; returning anything but `bytes`
// aborts the transfer, which is how an unreadable status line, an oversize announced length or a
// refusal by on_headers end it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& x = *static_cast<Exchange*>(user);
    std::size_t const bytes = size * count;
    std::string_view line(data, bytes);
    x.last_activity = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        auto status = status_of(line);
        // This abort comes before headers_done is set, so the exchange ends as an error rather
        // than a reply.
        if (!status)
            return 0;
        // An interim reply (1xx) is followed by the real one, whose headers replace its own.
        x.reply.status = *status;
        x.reply.header_lines.clear();
        x.in_final_headers = *status >= 200;
        return bytes;
    }
    if (!line.empty()) {
        x.reply.header_lines.emplace_back(line);
        return bytes;
    }
    // The blank line after a 1xx block only ends that block; the final headers are still to come.
    if (!x.in_final_headers)
        return bytes;
    x.headers_done = true;
    auto announced = x.announced_length();
    // Refusing on the announced length stops before any body arrives: a Content-Length of 200000
    // against a limit of 131072 returns the reply with TooLarge.
    if (announced && *announced > x.request->body_limit) {
        x.reply.body_state = BodyState::TooLarge;
        return 0;
    }
    // headers_done is already true here, so a refusal still returns the reply;
    // send_rollout_request then marks its body ReadFailed.
    if (x.request->on_headers && !x.request->on_headers(x.reply.status, announced)) {
        x.stopped_by_caller = true;
        return 0;
    }
    return bytes;
}

// The limit is checked before appending, so the body never exceeds body_limit: with a limit of
// 100, 60 bytes held and 50 arriving, 110 > 100 ends the transfer with TooLarge and the 60 bytes
// kept.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& x = *static_cast<Exchange*>(user);
    std::size_t const bytes = size * count;
    x.last_activity = Clock::now();
    if (x.reply.body.size() + bytes > x.request->body_limit) {
        x.reply.body_state = BodyState::TooLarge;
        return 0;
    }
    x.reply.body.append(data, bytes);
    if (x.request->on_body_progress)
        x.request->on_body_progress(x.reply.body.size());
    return bytes;
}

// libcurl calls this at least once a second while the exchange runs; a wait on the peer longer
// than the stall limit ends it.
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now)
{
    auto& x = *static_cast<Exchange*>(user);
    auto now = Clock::now();
    // A change in either count is activity, so a slow but moving transfer never stalls; only time
    // with no change at all is measured.
    if (down_now != x.last_down || up_now != x.last_up) {
        x.last_down = down_now;
        x.last_up = up_now;
        x.last_activity = now;
        return 0;
    }
    // A non-zero return makes libcurl abort; `stalled` lets the caller name the stall when the
    // headers were not complete.
    if (now - x.last_activity > x.stall_limit) {
        x.stalled = true;
        return 1;
    }
    return 0;
}

// call_once makes libcurl's global setup run exactly once even when clients are built on several
// threads at the same time.
void set_up_library()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}

std::string RolloutClient::endpoint(std::string_view path) const
{
    return "https://" + m_options.host + "/api/desktop-rollout" + std::string(path);
}

// A libcurl without TLS is refused because every request is https only; an empty host falls back
// to rollout_host().
Result<RolloutClient> build_rollout_client(RolloutOptions options, std::string app_version)
{
    set_up_library();
    auto* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
        return eligibility_failure("libcurl without TLS");
    if (options.host.empty())
        options.host = std::string(rollout_host());
    return RolloutClient(std::move(options), std::move(app_version));
}

Result<RolloutReply> send_rollout_request(RolloutClient const& client, RolloutRequest const& request)
{
    auto const& options = client.options();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return eligibility_failure("curl_easy_init");
    // libcurl would add a form content type and a 100-continue wait of its own; neither is wanted.
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Expect:"));
    // Once an append fails, `headers` is null and later appends are skipped, so the single check
    // below catches a failure at any step.
    auto add_header = [&](std::string const& line) {
        if (headers)
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    // "Content-Type:" with nothing after the colon removes libcurl's own content type instead of
    // sending an empty one.
    add_header(request.json_body ? "Content-Type: application/json" : "Content-Type:");
    if (request.bearer_token)
        add_header("Authorization: Bearer " + *request.bearer_token);
    std::unique_ptr<curl_slist, ListDeleter> connect_to;
    if (!options.connect_to.empty())
        connect_to.reset(curl_slist_append(nullptr, options.connect_to.c_str()));
    if (!headers || (!options.connect_to.empty() && !connect_to))
        return eligibility_failure("curl_slist_append");

    // The callbacks reach this stack object through the data pointers set below, which are used
    // only while curl_easy_perform runs.
    Exchange x;
    x.request = &request;
    x.stall_limit = options.limits.read_stall;
    auto* e = easy.get();
    // libcurl reads POSTFIELDS from the given pointer during the transfer, so the body must
    // outlive curl_easy_perform; this static empty string serves a POST with no json_body.
    static char const empty_body[] = "";
    // Only https is allowed, redirects are not followed, and the peer certificate and host name
    // are verified; NOSIGNAL keeps libcurl from using signals for its timeouts on these worker
    // threads.
    bool configured = curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count())) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.whole_limit.count())) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERDATA, &x) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEDATA, &x) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x) == CURLE_OK;
    // An explicit length makes libcurl send exactly that many bytes rather than measuring the body
    // up to a NUL.
    if (configured && request.method == RolloutRequest::Method::Post) {
        char const* body = request.json_body ? request.json_body->c_str() : empty_body;
        auto length = static_cast<curl_off_t>(request.json_body ? request.json_body->size() : 0);
        configured = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length) == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_POSTFIELDS, body) == CURLE_OK;
    } else if (configured) {
        configured = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    if (configured && !options.extra_ca_file.empty())
        configured = curl_easy_setopt(e, CURLOPT_CAINFO, options.extra_ca_file.c_str()) == CURLE_OK;
    if (configured && connect_to)
        configured = curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
    if (!configured)
        return eligibility_failure("curl_easy_setopt");

    auto const outcome = curl_easy_perform(e);
    // Without complete final headers every failure is an error; a stall is named as such rather
    // than as libcurl's aborted-callback message.
    if (!x.headers_done)
        return eligibility_failure(x.stalled ? "the peer stalled" : curl_easy_strerror(outcome));
    // Once headers arrived a failing transfer still returns its reply: a body still marked
    // Complete was cut short and becomes ReadFailed, while a TooLarge set by a callback stays.
    if (outcome != CURLE_OK && x.reply.body_state == BodyState::Complete)
        x.reply.body_state = BodyState::ReadFailed;
    return std::move(x.reply);
}

// Any body not read whole is an InvalidData error with the caller's text, whatever the status.
Result<std::string> read_rollout_reply(RolloutReply const& reply, std::string_view failure)
{
    if (reply.body_state != BodyState::Complete)
        return Error::make(ErrorCode::InvalidData, std::string(failure), "reply body too large or cut short");
    return reply.body;
}

std::vector<std::string> header_values(RolloutReply const& reply, std::string_view name)
{
    std::vector<std::string> values;
    for (auto const& line : reply.header_lines) {
        auto colon = line.find(':');
        if (colon == std::string::npos || !equals_ignoring_case(std::string_view(line).substr(0, colon), name))
            continue;
        values.emplace_back(trim_blanks(std::string_view(line).substr(colon + 1)));
    }
    return values;
}

}
