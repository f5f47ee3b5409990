/*
 * Runs the installation acceptance check. check_standalone_install makes a fresh home in a unique
 * temporary folder and probes the packaged runtime's model client. It then starts the runtime and
 * has verify_standalone_runtime question it over loopback HTTP, before killing the child and
 * removing the folder. When a step fails, the end of the backend log is reduced to a diagnostics
 * line of traceback locations and exception names, so no raw log text is shown.
 * run_check_standalone turns the outcome into the success line or a failure text with exit code 1.
 */
#include "backend/acceptance_check.h"

#include "backend/api_requests.h"
#include "backend/texts.h"
#include "places/home_place.h"
#include "support/identifiers.h"
#include "support/json.h"
#include "support/regular_file.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace backend {

namespace {

// Only the last 16 KiB of the backend log is read for diagnostics.
constexpr std::size_t log_tail_bytes = 16384;
// At most this many items, the latest ones, go into the diagnostics line.
constexpr std::size_t max_digest_items = 12;

// Every check failure uses ErrorCode::Failed; `text` is the user-facing message and `detail` the
// underlying cause.
Error check_failure(std::string_view text, std::string detail = {})
{
    return Error::make(ErrorCode::Failed, std::string(text), std::move(detail));
}

// Members looked up along a path; none when any step is missing.
nlohmann::json const* member(nlohmann::json const& value, std::initializer_list<char const*> path)
{
    // Example: the path {"desktopSetup","step"} on {"desktopSetup":{"step":"purpose"}} returns the
    // "purpose" node. On {"desktopSetup":"x"}, the second step meets a non-object and gives
    // nullptr. An empty path returns `value` itself.
    nlohmann::json const* current = &value;
    for (auto const* key : path) {
        if (!current->is_object())
            return nullptr;
        auto found = current->find(key);
        if (found == current->end())
            return nullptr;
        // The result points into `value`, so it is valid only while that object lives unchanged.
        current = &*found;
    }
    return current;
}

// A missing member, a non-text member or different text all give false. An expected "" matches
// only a member that exists and is an empty string.
bool text_member_equals(nlohmann::json const& value, std::initializer_list<char const*> path, std::string_view expected)
{
    auto const* found = member(value, path);
    return found && found->is_string() && found->get_ref<std::string const&>() == expected;
}

// A failed bounded parse becomes nullopt; each caller maps that to its own invalid-reply text.
std::optional<nlohmann::json> parse_body(std::string const& body)
{
    auto parsed = support::parse_json_bounded(body);
    if (!parsed)
        return std::nullopt;
    return parsed.release_value();
}

Result<void> probe_model_client(
    std::filesystem::path const& runtime, std::filesystem::path const& check_dir, std::chrono::milliseconds limit)
{
    support::SpawnOptions probe;
    // The runtime reports its capabilities in a cleared environment, with HOME set to the check
    // folder and a minimal PATH, so the user's settings cannot affect the answer.
    probe.argv = { runtime.string(), "model-capabilities" };
    probe.working_directory = check_dir;
    probe.environment = support::Environment::cleared();
    probe.environment.set("HOME", check_dir.string());
    probe.environment.set("PATH", "/usr/bin:/bin");
    auto ran = support::run_to_completion(std::move(probe), std::nullopt, limit);
    if (ran.is_error()) {
        // A time-out means the client never answered. Any other run error means the runtime could
        // not be run at all.
        bool hung = ran.error().code == ErrorCode::TimedOut;
        return check_failure(hung ? texts::model_client_not_started : texts::runtime_unrunnable, ran.error().detail);
    }
    auto const& output = ran.value();
    if (!output.status.is_success())
        return check_failure(texts::model_client_not_started);
    auto capabilities = parse_body(output.out);
    if (!capabilities)
        return check_failure(texts::model_client_unavailable);
    auto const* tools = member(*capabilities, { "native_tools_client" });
    auto const* sent = member(*capabilities, { "inference_sent" });
    // Passes only when native_tools_client is boolean true and inference_sent is boolean false, as
    // in {"native_tools_client":true,"inference_sent":false}. A missing or non-boolean member
    // fails as well.
    if (!tools || !tools->is_boolean() || !tools->get<bool>() || !sent || !sent->is_boolean() || sent->get<bool>())
        return check_failure(texts::model_client_check_failed);
    return {};
}

// Any failure to open, stat or read gives an empty tail, for which diagnostics_line produces no
// line.
std::string read_log_tail(std::filesystem::path const& log)
{
    auto opened = support::open_regular_for_reading(log);
    if (opened.is_error())
        return {};
    auto const fd = opened.release_value();
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return {};
    auto size = static_cast<std::size_t>(info.st_size);
    // Example: a 20000-byte log is read from offset 3616, giving 16384 bytes. A 100-byte log is
    // read whole from 0.
    auto start = size > log_tail_bytes ? size - log_tail_bytes : 0;
    std::string tail(size - start, '\0');
    // Uses a single pread; a short read is trimmed by the resize below.
    auto got = ::pread(fd.get(), tail.data(), tail.size(), static_cast<off_t>(start));
    if (got < 0)
        return {};
    tail.resize(static_cast<std::size_t>(got));
    return tail;
}

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::string> traceback_location(std::string_view line)
{
    constexpr std::string_view opening = "File \"";
    constexpr std::string_view closing = "\", line ";
    // The search starts after the opening text, which the caller has already matched with
    // starts_with.
    auto close = line.find(closing, opening.size());
    if (close == std::string_view::npos)
        return std::nullopt;
    auto path = line.substr(opening.size(), close - opening.size());
    if (auto slash = path.find_last_of("/\\"); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    // The base name must be 3 to 80 characters long, use only word characters, '-' and '.', and
    // end in ".py".
    bool name_ok = path.size() >= 3 && path.size() <= 80 && path.ends_with(".py")
        && std::all_of(path.begin(), path.end(), [](char c) { return is_word_char(c) || c == '-' || c == '.'; });
    auto number = line.substr(close + closing.size());
    // The cut at the first comma drops ", in run". A single leading '+' is accepted.
    number = number.substr(0, number.find(','));
    if (!number.empty() && number.front() == '+')
        number.remove_prefix(1);
    std::uint32_t value = 0;
    // Overflow of uint32 and any non-digit both fail: "42" gives 42, but "4x" is rejected because
    // the parse stops before the end.
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    bool number_ok = !number.empty() && error == std::errc {} && end == number.data() + number.size();
    if (!name_ok || !number_ok)
        return std::nullopt;
    // The number is printed again from its value, so "+7" becomes "7" and leading zeros disappear.
    return std::string(path) + ":" + std::to_string(value);
}

}

Result<void> verify_standalone_runtime(VerificationContext const& context, LoopbackLimits const& limits)
{
    // Requests go in a fixed order, and the first failure decides the error text. TRY passes
    // transport failures through unchanged.
    auto const port = context.port;

    auto instance = TRY(local_http_request(port, "GET", "/api/instance", std::nullopt, limits));
    auto instance_body = parse_body(instance.body);
    if (!instance_body)
        return check_failure(texts::instance_reply_invalid);
    // The body is parsed first so that a non-JSON reply gets its own text. After that, a wrong
    // status and a wrong version both give version_mismatch.
    if (instance.status != 200 || !text_member_equals(*instance_body, { "version" }, context.version))
        return check_failure(texts::version_mismatch);

    auto account = TRY(local_http_request(port, "GET", "/api/app/me", context.api_token, limits));
    auto account_body = parse_body(account.body);
    if (!account_body)
        return check_failure(texts::account_reply_invalid);

    // The same path without a token must be refused with 401, which shows that the token is
    // required.
    auto anonymous = TRY(local_http_request(port, "GET", "/api/app/me", std::nullopt, limits));
    if (anonymous.status != 401)
        return check_failure(texts::acceptance_failed, "unauthenticated account request was not refused");
    // A fresh home is at the "purpose" setup step, carries the owner name given at creation and
    // has an empty email.
    bool fresh_account = account.status == 200
        && text_member_equals(*account_body, { "desktopSetup", "step" }, "purpose")
        && text_member_equals(*account_body, { "user", "name" }, context.owner_name)
        && text_member_equals(*account_body, { "user", "email" }, "");
    if (!fresh_account)
        return check_failure(texts::acceptance_failed, "account is not the fixture's");
    auto onboarding = TRY(local_http_request(port, "GET", "/onboarding", std::nullopt, limits));
    if (onboarding.status != 200)
        return check_failure(texts::acceptance_failed, "onboarding page did not answer 200");

    auto handover = TRY(request_handover_url(port, context.api_token, limits));
    auto const own_origin = "http://127.0.0.1:" + std::to_string(port);
    // This ensures the login URL leads back to this same port before it is followed.
    if (!handover.starts_with(own_origin + "/"))
        return check_failure(texts::handover_address_invalid);
    // Only the part after the origin is requested, for example "/api/auth/handover/<code>".
    auto login = TRY(local_http_request(port, "GET", handover.substr(own_origin.size()), std::nullopt, limits));
    // Both redirect forms log the window in.
    if (login.status != 302 && login.status != 303)
        return check_failure(texts::handover_failed);
    return {};
}

// Each line has malformed UTF-8 replaced and a trailing CR and white space trimmed, and is then
// classified. Lines of any other form add nothing.
std::vector<std::string> diagnostic_items(std::string_view log_tail)
{
    std::vector<std::string> items;
    auto const text = support::utf8::replace_malformed(log_tail);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // A last line without a newline is consumed whole, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = support::utf8::trim_white_space(line);

        // A traceback line that fails to parse is dropped instead of reaching the colon test
        // below.
        if (line.starts_with("File \"")) {
            if (auto location = traceback_location(line))
                items.push_back(std::move(*location));
            continue;
        }
        // Only the text before the first colon can be kept, so "ValueError: bad input" gives
        // "ValueError" and the message is never copied. The name must be at most 64 word
        // characters and end in Error or Exception.
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            auto name = line.substr(0, colon);
            bool is_exception = name.size() <= 64 && (name.ends_with("Error") || name.ends_with("Exception"))
                && std::all_of(name.begin(), name.end(), is_word_char);
            if (is_exception)
                items.emplace_back(name);
            // A line with a colon that is not an exception is skipped, so it can never match the
            // ticket-refusal line.
            continue;
        }
        // Only an exact match of the whole trimmed line counts.
        if (line == texts::runtime_ticket_refused_line)
            items.emplace_back(line);
    }
    return items;
}

std::optional<std::string> diagnostics_line(std::string_view log_tail)
{
    auto items = diagnostic_items(log_tail);
    if (items.empty())
        return std::nullopt;
    // Example: with 15 items, joining starts at index 3, so items 3 to 14 are used; with 5 items,
    // all are kept.
    auto first = items.size() > max_digest_items ? items.size() - max_digest_items : 0;
    std::string line(texts::diagnostics_prefix);
    for (auto i = first; i < items.size(); ++i) {
        if (i != first)
            line += " -> ";
        line += items[i];
    }
    return line;
}

Result<void> check_standalone_install(
    std::filesystem::path const& resources_dir, std::string_view version, CheckOptions const& options)
{
    auto const runtime = resources_dir / "runtime" / "lumaqcode-runtime";
    auto temp_root = options.temp_root;
    if (temp_root.empty()) {
        // An empty TMPDIR or one naming no folder is the user's to mend: a failed check, not a crash.
        std::error_code error;
        temp_root = std::filesystem::temp_directory_path(error);
        if (error || temp_root.empty())
            return check_failure(texts::temp_folder_unusable, "temp_directory_path: " + error.message());
    }
    // The process id and a random key make the folder name unique across concurrent checks. If the
    // key cannot be made, the function returns before anything is created.
    auto const check_dir
        = temp_root / ("parvel-installed-check-" + std::to_string(::getpid()) + "-" + TRY(support::random_hex_key()));

    // Wrapping the steps in a lambda gives every TRY one exit point, so the cleanup below runs
    // whichever step fails.
    auto run = [&]() -> Result<void> {
        TRY(places::create_home_place(check_dir, places::FreshPlace::Yes, std::string(check_owner_name)));
        TRY(probe_model_client(runtime, check_dir, options.capability_probe_limit));
        auto const api_token = TRY(support::random_hex_key());
        StartLocation location { { places::home_folder(check_dir), resources_dir / "web" }, check_dir / "backend.log" };
        auto started = TRY(start_runtime_for_check(runtime, location, api_token, version, check_dir, options.start));
        auto verified = verify_standalone_runtime(
            { started.port, std::string(version), api_token, std::string(check_owner_name) }, options.requests);
        (void)started.child.kill(SIGKILL);
        (void)started.child.wait();
        return verified;
    };
    auto outcome = run();

    // The log is read only on failure, and before remove_all deletes the folder that holds it.
    if (outcome.is_error()) {
        if (auto line = diagnostics_line(read_log_tail(check_dir / "backend.log"))) {
            if (options.report)
                options.report(*line);
            else
                std::cerr << *line << '\n';
        }
    }
    std::error_code ignored;
    // Errors while removing the folder are ignored so they cannot replace the check's own outcome.
    std::filesystem::remove_all(check_dir, ignored);
    return outcome;
}

int run_check_standalone(
    Result<std::filesystem::path> const& resources_dir, std::string_view version, CheckOptions const& options)
{
    // A resources folder that was not found is reported with its own error, and no step runs.
    auto outcome = resources_dir.is_error() ? Result<void>(resources_dir.error())
                                            : check_standalone_install(resources_dir.value(), version, options);
    if (outcome.is_error()) {
        std::cerr << texts::check_failed_prefix << outcome.error().user_text << '\n';
        return 1;
    }
    // Flushed so the success line reaches a pipe before the process exits.
    std::cout << check_success_line << '\n' << std::flush;
    return 0;
}

}
