/*
 * Runs one blocking HTTPS GET through a curl easy handle, with a Transfer record as the state that
 * curl hands to all three callbacks. on_header and on_body both go through finish_headers, which
 * reads the status and announced length once and may end the transfer for size or at the caller's
 * request. on_body then collects the body against the limit, and on_progress enforces the stall
 * limit. After curl_easy_perform returns, the flags the callbacks set are read before curl's own
 * outcome, so each stop is reported with its own reason.
 */
#include "stable_update/update_http.h"

#include "stable_update/texts.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace stable_update {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Lives on https_get's stack for the whole perform; too_large, stopped and stalled record why a
// callback ended the transfer.
struct Transfer {
    CURL* easy = nullptr;
    HttpCallbacks const* callbacks = nullptr;
    std::uint64_t limit = 0;
    HttpResponse response;
    // Set on the first call so the status read and on_response run once per transfer, whichever
    // caller reaches finish_headers first.
    bool headers_done = false;
    bool stopped = false;
    bool too_large = false;
    // The stall limit's state: when the body last grew by a step, and to how much.
    std::chrono::milliseconds stall {};
    std::uint64_t stall_bytes = 0;
    std::chrono::steady_clock::time_point progressed_at {};
    std::uint64_t progressed_to = 0;
    bool stalled = false;
};

// Returns false to end the transfer. A later call returns true even after a refusal; too_large and
// stopped keep that refusal, and https_get reads them first.
bool finish_headers(Transfer& transfer)
{
    if (transfer.headers_done)
        return true;
    transfer.headers_done = true;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // curl answers -1 when no length was announced, so a negative value leaves `announced` empty.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0)
        announced = static_cast<std::uint64_t>(length);
    // With the default 512 MiB limit, an announced 600 MiB body is refused here before any body
    // byte is taken.
    if (announced && *announced > transfer.limit) {
        transfer.too_large = true;
        return false;
    }
    if (transfer.callbacks->on_response && !transfer.callbacks->on_response(transfer.response.status, announced)) {
        transfer.stopped = true;
        return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        // A status under 200 is an interim answer (such as 100 Continue) whose blank line is
        // followed by another header block, so only a final status finishes the headers. Returning
        // 0, fewer bytes than given, makes curl abort.
        if (status >= 200 && !finish_headers(transfer))
            return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const bytes = size * count;
    // Finishes the headers if on_header did not, so on_response sees them before the first body
    // byte is kept.
    if (!finish_headers(transfer))
        return CURL_WRITEFUNC_ERROR;
    // Checked before appending, so the body never exceeds the limit: with a limit of 100 and 90
    // bytes held, a 20-byte piece is refused whole. This covers servers that announced no length
    // or a wrong one.
    if (transfer.response.body.size() + bytes > transfer.limit) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.response.body.append(data, bytes);
    if (transfer.callbacks->on_chunk)
        transfer.callbacks->on_chunk(transfer.response.body.size());
    return bytes;
}

// curl calls this about once a second even while nothing arrives; non-zero ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const now = std::chrono::steady_clock::now();
    // A negative count is taken as nothing received.
    auto const bytes = static_cast<std::uint64_t>(received < 0 ? 0 : received);
    // With stall_bytes 16384 and progressed_to 0, reaching 16384 bytes restarts the clock and the
    // next step is 32768; if the stall time passes below that, the transfer ends.
    if (bytes >= transfer.progressed_to + transfer.stall_bytes) {
        transfer.progressed_at = now;
        transfer.progressed_to = bytes;
    } else if (now - transfer.progressed_at >= transfer.stall) {
        transfer.stalled = true;
        // The stalled flag lets https_get report this abort as TimedOut instead of curl's callback
        // error.
        return 1;
    }
    return 0;
}

// Every transfer failure shows the same user text; only the detail names the step.
Error transfer_error(ErrorCode code, std::string detail)
{
    return Error::make(code, std::string(texts::download_step_failed), std::move(detail));
}

}

Result<HttpResponse> https_get(HttpRequest const& request, HttpSettings const& settings, HttpCallbacks const& callbacks)
{
    static std::once_flag global_init;
    // call_once runs the global setup a single time even when several workers call at once.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!request.url.starts_with("https://"))
        return transfer_error(ErrorCode::Refused, "not an https URL");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return transfer_error(ErrorCode::Failed, "curl_easy_init");
    // curl_slist_append returns the new head, or null leaving the old list whole. The old pointer
    // is released without freeing, being part of the new list, and the new head is owned; on null
    // the list built so far is still freed.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (auto const& header : request.headers) {
        auto* appended = curl_slist_append(headers.get(), header.c_str());
        if (!appended)
            return transfer_error(ErrorCode::Failed, "curl_slist_append");
        (void)headers.release();
        headers.reset(appended);
    }
    // progressed_at starts now, so the stall clock counts from the request's start, connecting
    // included.
    Transfer transfer { .easy = easy.get(),
        .callbacks = &callbacks,
        .limit = settings.body_limit,
        .response = {},
        .stall = settings.stall,
        .stall_bytes = settings.stall_bytes,
        .progressed_at = std::chrono::steady_clock::now() };
    CURL* e = easy.get();
    // The chain stops at the first failing option. FOLLOWLOCATION 0 returns a redirect as its 3xx
    // status; NOSIGNAL keeps curl from using signals for its timeouts; NOPROGRESS 0 turns on
    // on_progress.
    bool configured = curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_USERAGENT, "parvel-desktop-updater") == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect.count())) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    // Only requests that set whole_request, such as the manifest, get an overall time limit.
    if (configured && settings.whole_request)
        configured
            = curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.whole_request->count())) == CURLE_OK;
    // Without ca_file, curl keeps its default certificate store.
    if (configured && settings.ca_file)
        configured = curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file->c_str()) == CURLE_OK;
    if (!configured)
        return transfer_error(ErrorCode::Failed, "curl_easy_setopt");

    auto const outcome = curl_easy_perform(e);
    // These flags come before curl's outcome: a callback stop makes curl report a write or
    // callback error, which would otherwise become Io.
    if (transfer.too_large)
        return transfer_error(ErrorCode::Refused, "body over the size limit");
    if (transfer.stopped)
        return transfer_error(ErrorCode::Refused, "stopped after the headers");
    if (transfer.stalled)
        return transfer_error(ErrorCode::TimedOut,
            "stalled: under " + std::to_string(settings.stall_bytes) + " bytes in "
                + std::to_string(settings.stall.count()) + " ms");
    // Reached for the connect limit or the whole-request limit.
    if (outcome == CURLE_OPERATION_TIMEDOUT)
        return transfer_error(ErrorCode::TimedOut, curl_easy_strerror(outcome));
    if (outcome != CURLE_OK)
        return transfer_error(ErrorCode::Io, curl_easy_strerror(outcome));
    // A body-less answer (204, HEAD-like) never reached on_body.
    if (!finish_headers(transfer))
        return transfer_error(
            ErrorCode::Refused, transfer.too_large ? "body over the size limit" : "stopped after the headers");
    // Any status, 404 included, reaches the caller as a value.
    return std::move(transfer.response);
}

}
