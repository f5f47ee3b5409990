/*
 * Fetches and reads the list of model ids that an OpenAI-compatible service offers. A page's JSON
 * record is type-checked by check_list_models_input, read by read_list_models_input, turned into a
 * request URL and a key by validate_model_base_url, and sent by fetch_model_list, which hands a
 * 2xx body to parse_model_list. During the transfer the libcurl callbacks on_header and on_body
 * fill one Reply. The checks after curl_easy_perform read that Reply's flags to tell an oversize
 * body or a refused status apart from a transport failure.
 */
#include "model_settings/model_list_fetch.h"

#include "model_settings/model_env_file.h"
#include "model_settings/service_rules.h"
#include "model_settings/texts.h"
#include "support/curl_url.h"
#include "support/utf8.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

namespace model_settings {

namespace {

using Json = nlohmann::json;

// Longest model id kept from a reply, in bytes after trimming; longer ids are skipped, not cut.
constexpr std::size_t id_byte_limit = 256;
// Deepest bracket nesting that parse_model_list lets reach the JSON parser.
constexpr int nesting_limit = 64;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Every fetch failure is ErrorCode::Failed with a text for the page and a detail; only a timeout
// gets its own code.
Error fetch_error(std::string_view text, std::string detail = {})
{
    return Error::make(ErrorCode::Failed, std::string(text), std::move(detail));
}

// The reply as far as it was read: status and declared size from the headers, the body.
struct Reply {
    // Status of the latest status line; an interim 1xx status is replaced when the final one
    // arrives.
    long status = 0;
    std::optional<unsigned long long> declared_length;
    // Set at the blank line that ends the final header block; without it no status is trusted.
    bool headers_done = false;
    // Set by either callback when it stops the transfer for size, so the resulting curl error is
    // not reported as a plain failure.
    bool too_large = false;
    // Copied from FetchLimits::body_bytes before the transfer starts.
    std::size_t body_limit = 0;
    std::string body;
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// libcurl header callback. Returning fewer bytes than given (here 0) makes curl_easy_perform stop
// with an error, which is how a refused status or a declared oversize ends the transfer before any
// body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // For "HTTP/1.1 404 Not Found\r\n" the first space is at offset 8 and from_chars reads
        // 404, stopping at the next space; a line without a space gives status 0. Each status line
        // also drops a length declared in an earlier block.
        auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos)
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        reply->status = status;
        reply->declared_length.reset();
    } else if (starts_with_ignoring_case(line, "content-length:")) {
        // "content-length:" has 15 characters. The value counts only when the whole trimmed text
        // is digits, so "12 34" or "-1" leave the declared length unset.
        auto value = support::utf8::trim_white_space(line.substr(15));
        unsigned long long length = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error == std::errc() && end == value.data() + value.size())
            reply->declared_length = length;
    } else if (line == "\r\n" || line == "\n") {
        // A 1xx block is followed by another status line, so its blank line neither ends the
        // headers nor stops anything.
        if (reply->status >= 100 && reply->status < 200)
            return size * count; // an interim answer; the real one follows
        reply->headers_done = true;
        // Nothing of a refusal's body is needed, and a declared oversize is refused unread.
        if (reply->status < 200 || reply->status > 299)
            return 0;
        // Example: with a limit of 1048576, "Content-Length: 2000000" stops the transfer here.
        // Without the header, only on_body's running check applies.
        if (reply->declared_length && *reply->declared_length > reply->body_limit) {
            reply->too_large = true;
            return 0;
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    auto bytes = size * count;
    // The running total is checked before appending, so the body never grows past body_limit. With
    // a limit of 1048576, 1048000 bytes held and a chunk of 1000, the transfer stops and nothing
    // of the chunk is kept.
    if (reply->body.size() + bytes > reply->body_limit) {
        reply->too_large = true;
        return 0;
    }
    reply->body.append(data, bytes);
    return bytes;
}

// The reply's text when it failed, or none for a 2xx reply read in full.
std::optional<std::string> status_failure(long status)
{
    // 401 and 403 share one text for a refused key. 3xx gets its own text because redirects are
    // not followed. Any other non-2xx status, 1xx included, is reported with its number.
    if (status == 401 || status == 403)
        return std::string(texts::fetch_refused);
    if (status >= 300 && status <= 399)
        return std::string(texts::fetch_redirected);
    if (status >= 200 && status <= 299)
        return std::nullopt;
    return texts::fetch_status(status);
}

bool nested_too_deep(std::string_view body)
{
    // A text scan done before parsing; brackets inside strings, escaped quotes included, are not
    // counted. Example: 65 "[" in a row return true at the 65th. Unbalanced closers only lower the
    // count.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > nesting_limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool has_control_character(std::string_view text)
{
    // decode_next advances `offset` itself, so the loop has no increment.
    for (std::size_t offset = 0; offset < text.size();) {
        if (support::utf8::is_control(support::utf8::decode_next(text, offset)))
            return true;
    }
    return false;
}

}

Result<void> check_list_models_input(Json const& input)
{
    // Only these four keys are checked and extra keys are ignored; the error text is empty and the
    // detail names the key.
    for (auto const* key : { "id", "baseUrl", "apiKey" }) {
        auto it = input.find(key);
        if (it == input.end() || !it->is_string())
            return Error::make(ErrorCode::InvalidData, "", std::string("`") + key + "` must be a string");
    }
    if (auto it = input.find("clearKey"); it == input.end() || !it->is_boolean())
        return Error::make(ErrorCode::InvalidData, "", "`clearKey` must be a boolean");
    return {};
}

ListModelsInput read_list_models_input(Json const& input)
{
    // Relies on check_list_models_input having accepted `input`, so every get finds its key with
    // the right type.
    return { input["id"].get<std::string>(), input["baseUrl"].get<std::string>(), input["apiKey"].get<std::string>(),
        input["clearKey"].get<bool>() };
}

Result<ModelRequest> validate_model_base_url(ListModelsInput const& input, std::span<Profile const> stored)
{
    // The id must pass is_valid_model_id. The entered key is bounded and must not hold NUL, CR or
    // LF, since it goes into a header line.
    if (!is_valid_model_id(input.id) || input.api_key.size() > key_byte_limit || has_line_break_or_nul(input.api_key))
        return fetch_error(texts::fetch_input_invalid, "id or key");
    // Parsing and the key lookup use the trimmed URL, while the length limit is applied to the
    // text as entered.
    auto const url_text = std::string(support::utf8::trim_white_space(input.base_url));
    auto parsed = parse_model_base_url(url_text);
    if (!parsed || input.base_url.size() > url_byte_limit)
        return fetch_error(texts::fetch_address_invalid, "base URL");

    support::CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, parsed->url.c_str(), 0) != CURLUE_OK)
        return fetch_error(texts::fetch_address_invalid, "base URL");
    // Trailing slashes are removed before appending: "/v1/" and "/v1" both become "/v1/models",
    // and the root path "/" becomes "/models". Setting only the path through curl keeps scheme,
    // host and port as parsed.
    auto path = parsed->path;
    while (path.ends_with('/'))
        path.pop_back();
    path += "/models";
    auto request_url = curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK
        ? support::url_part(url.get(), CURLUPART_URL)
        : std::nullopt;
    if (!request_url)
        return fetch_error(texts::fetch_address_invalid, "request URL");

    // A saved key is reused only for the same id and the same origin. With clear_key, or with a
    // blank entered key and no usable saved key, the rule allows an empty key only for a loopback
    // address.
    auto saved = find_saved_profile(input.id, url_text, stored);
    auto key = TRY(check_api_key_rule(url_text, input.api_key, input.clear_key, saved));
    // A hand-edited file may hold a key that would split the request's headers.
    if (has_line_break_or_nul(key))
        return fetch_error(texts::fetch_input_invalid, "saved key holds a line break");
    return ModelRequest { *request_url, std::move(key) };
}

Result<std::vector<std::string>> fetch_model_list(ModelRequest const& request, FetchLimits const& limits)
{
    // The URL is parsed again so host and port can be read for the loopback setup; through
    // CURLU_DEFAULT_PORT the port falls back to the scheme's default.
    support::CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return fetch_error(texts::client_not_built, "request URL");
    auto host = support::url_part(url.get(), CURLUPART_HOST).value_or("");
    std::transform(
        host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto port = support::url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("80");
    // Only these two exact host names count; other loopback forms go through the normal resolver
    // and any proxy.
    bool const loopback_host = host == "localhost" || host == "127.0.0.1";

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return fetch_error(texts::client_not_built, "curl_easy_init");
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
    std::string authorization;
    if (!request.key.empty()) {
        authorization = "Authorization: Bearer " + request.key;
        headers.reset(curl_slist_append(headers.release(), authorization.c_str()));
    }
    std::unique_ptr<curl_slist, ListDeleter> resolve;
    if (loopback_host)
        resolve.reset(curl_slist_append(nullptr, ("localhost:" + port + ":127.0.0.1").c_str()));
    // A failed append of any list is caught here, before any option is set.
    if (!headers || (loopback_host && !resolve))
        return fetch_error(texts::client_not_built, "curl_slist_append");

    // `reply` lives on this stack frame and is handed to both callbacks, so it outlives
    // curl_easy_perform below.
    Reply reply;
    reply.body_limit = limits.body_bytes;
    auto* e = easy.get();
    // Options are set in one && chain, so the first failing setopt skips the rest and fails the
    // fetch. FOLLOWLOCATION 0 leaves a 3xx as the reply, and NOSIGNAL keeps the timeouts from
    // using signals. SUPPRESS_CONNECT_HEADERS keeps a proxy's CONNECT reply out of on_header,
    // where its status line and blank line would read as the service's.
    bool configured = curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole_request.count())) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERDATA, &reply) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply) == CURLE_OK;
    if (configured && loopback_host) {
        configured = curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
    }
    if (!configured)
        return fetch_error(texts::client_not_built, "curl_easy_setopt");

    // The order of the checks matters. A stop by either callback makes curl_easy_perform fail, so
    // the size flag and then the HTTP status are checked before the outcome; otherwise every
    // refused status or oversize would read as a generic failure.
    auto const outcome = curl_easy_perform(e);
    if (reply.too_large)
        return fetch_error(texts::list_too_large, "reply body over the limit");
    if (reply.headers_done) {
        if (auto failure = status_failure(reply.status))
            return fetch_error(*failure, "HTTP " + std::to_string(reply.status));
    }
    // A timeout is the only failure with its own error code, TimedOut.
    if (outcome == CURLE_OPERATION_TIMEDOUT)
        return Error::make(ErrorCode::TimedOut, std::string(texts::fetch_timed_out), curl_easy_strerror(outcome));
    // A CURLE_OK outcome without a finished header block still counts as failed.
    if (outcome != CURLE_OK || !reply.headers_done)
        return fetch_error(texts::fetch_failed, curl_easy_strerror(outcome));
    return parse_model_list(reply.body);
}

Result<std::vector<std::string>> parse_model_list(std::string_view body)
{
    // The depth scan runs first so the parser never sees deeply nested input; with exceptions off,
    // Json::parse marks any syntax error as discarded.
    if (nested_too_deep(body))
        return fetch_error(texts::list_unusable, "nested too deep");
    auto json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fetch_error(texts::list_unusable, "not a JSON object");
    auto data = json.find("data");
    if (data == json.end() || !data->is_array())
        return fetch_error(texts::list_unusable, "no data array");
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (auto const& item : *data) {
        // The cap is checked before each item, so at most model_id_limit ids are returned and the
        // rest of the array is not read.
        if (ids.size() >= model_id_limit)
            break;
        if (!item.is_object())
            continue;
        auto id = item.find("id");
        if (id == item.end() || !id->is_string())
            continue;
        // Ids are trimmed before the checks and before duplicates are compared, so " a " and "a"
        // yield one "a". Items that are not objects, lack a string id or fail a check are skipped
        // without failing the list.
        auto text = std::string(support::utf8::trim_white_space(id->get_ref<std::string const&>()));
        if (text.empty() || text.size() > id_byte_limit || has_control_character(text) || !seen.insert(text).second)
            continue;
        ids.push_back(std::move(text));
    }
    return ids;
}

}
