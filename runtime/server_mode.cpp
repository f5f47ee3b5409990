/*
 * Runs a loopback HTTP home server that is given a one-time start ticket on standard input.
 * run_server checks the arguments, reads and validates the ticket line, and reads this mode's
 * control section, which may end the server at once or delay its start. It then starts a watcher
 * that exits when the starting process is gone, fills a shared Server and hands every request to
 * respond. Each request is recorded and matched against the control section's routes; otherwise
 * usual_response answers the health, instance, pairing, handover, session and page routes.
 * Server's mutex guards the ticket flag, handover codes, sessions and route counters, because
 * requests arrive on several threads.
 */
#include "runtime/environment.h"
#include "runtime/home_pages.h"
#include "runtime/home_state.h"
#include "runtime/http.h"
#include "runtime/ids.h"
#include "runtime/lines.h"
#include "runtime/modes.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#ifndef PARVEL_RUNTIME_VERSION
// Used when the build names no version, and again at start when the bundled-version variable is
// set but empty.
#define PARVEL_RUNTIME_VERSION "0.0.0"
#endif

namespace runtime {

namespace {

constexpr char const* ticket_refused = "本机启动票据不可用，服务未启动";
constexpr char const* session_cookie = "parvel_session";

// The fields above the mutex are fixed before serving starts; the ones below it change per request
// and are read or written only under that lock.
struct Server {
    explicit Server(RunContext const& run_context)
        : context(run_context)
    {
    }

    // Held by reference, so the RunContext must outlive the Server and every request thread.
    RunContext const& context;
    uint16_t port = 0;
    std::string owner_key;
    // Native pairing must present this as "Native <ticket>" in Authorization, and only once.
    std::string ticket;
    std::string version;
    std::string instance_id;

    std::mutex mutex; // guards everything below
    // Set by the first accepted native pairing; after that the ticket is refused even when it is
    // sent correctly.
    bool ticket_spent = false;
    // One-time codes issued by POST /api/auth/handover and removed by the handover redirect that
    // uses them.
    std::set<std::string> handover_codes;
    // Tokens handed out in the parvel_session cookie; sign-out removes the one it is given.
    std::set<std::string> sessions;
    // How many times each control route key has matched so far, compared with that route's count.
    std::map<std::string, int> route_uses;
};

// The parsed form of the single JSON line read from standard input at start.
struct StartTicket {
    std::string text;
    pid_t parent_pid = 0;
};

// Expects exactly one object holding only parent_pid (an unsigned number) and ticket ("pvl_" then
// 64 lowercase hex characters); any other shape gives none, and run_server then stops with status
// 1.
std::optional<StartTicket> read_ticket(RunContext const& context, StdinReader& input)
{
    auto line = input.read_line();
    if (!line)
        return std::nullopt;
    auto value = parse_checked_line(context, *line, "ticket line");
    // Whatever follows the line would be a second message; the pipe should simply end.
    if (auto extra = input.read_line_for(std::chrono::seconds(5)))
        record_violation(context, "more input after the ticket line");
    else if (input.timed_out())
        record_violation(context, "standard input stayed open after the ticket line");
    // size() == 2 turns away any extra key, so a valid ticket object with one more member is
    // refused.
    if (!value || !value->is_object() || value->size() != 2)
        return std::nullopt;
    auto pid = value->find("parent_pid");
    auto ticket = value->find("ticket");
    if (pid == value->end() || !pid->is_number_unsigned() || ticket == value->end() || !ticket->is_string())
        return std::nullopt;
    // The prefix is the application's fixed ticket prefix.
    std::string text = ticket->get<std::string>();
    // rfind at position 0 is a prefix test, and substr(4) drops the four prefix characters, so a
    // whole ticket is 68 characters.
    if (text.rfind("pvl_", 0) != 0 || !is_lower_hex(text.substr(4), 64))
        return std::nullopt;
    // A mismatch is only recorded; the ticket's pid is still returned and later watched.
    if (pid->get<long long>() != static_cast<long long>(context.parent_at_start))
        record_violation(context, "parent_pid is not the parent's process identifier");
    return StartTicket { text, static_cast<pid_t>(pid->get<long long>()) };
}

// Ends the server when the application that started it is gone: the supervisor named in the
// environment, the parent named in the ticket, or our own parent (we were handed to another).
void watch_supervisor(RunContext const& context, pid_t ticket_parent)
{
    // Zero when the variable is missing; atol also gives zero for text that is not a number, and
    // gone() ignores zero.
    pid_t supervisor = 0;
    if (auto value = env_value("PARVEL_SUPERVISOR_PID"))
        supervisor = static_cast<pid_t>(std::atol(value->c_str()));
    // The thread is detached and never joined, and it captures context by reference, so the
    // RunContext must live as long as the process.
    std::thread([&context, supervisor, ticket_parent] {
        // Signal 0 only probes whether the process exists; ESRCH means it does not, while other
        // errors such as EPERM count as still alive.
        auto gone = [](pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; };
        while (true) {
            // Checked every 500 ms; _exit ends the whole process at once, without running
            // destructors or atexit handlers.
            if (gone(supervisor) || gone(ticket_parent) || getppid() != context.parent_at_start) {
                record(context, { { "event", "exit" }, { "reason", "supervisor gone" } });
                _exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }).detach();
}

// An empty owner key never matches, so with PARVEL_API_TOKEN unset or empty, a header reading
// "Bearer " alone opens nothing.
bool has_owner_key(Server const& server, HttpRequest const& request)
{
    auto value = request.header("Authorization");
    return !server.owner_key.empty() && value && *value == "Bearer " + server.owner_key;
}

// Locks because other request threads may add or remove sessions at the same time.
bool is_signed_in(Server& server, HttpRequest const& request)
{
    auto token = request.cookie(session_cookie);
    std::lock_guard lock(server.mutex);
    return token && server.sessions.contains(*token);
}

Json unauthorised_body()
{
    return { { "error", "unauthorized" } };
}

// "/a/b/c" as "", "a", "b", "c"; none when a segment is empty.
std::vector<std::string> path_segments(std::string const& path)
{
    // The leading empty part is allowed only as the first element; for example "/a//b" or "/a/"
    // gives an empty vector, while "/a/b" gives "", "a", "b".
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (parts.size() > 1 && parts.back().empty())
            return {};
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

// "/org/<org>/<tail>" split into organisation and tail; none for other paths.
std::optional<std::pair<std::string, std::string>> org_page(std::string const& path)
{
    // For "/org/abc/settings/about" the result is "abc" and "settings/about"; "/org//home" and
    // "/org/abc" give none.
    if (!path.starts_with("/org/"))
        return std::nullopt;
    auto slash = path.find('/', 5);
    if (slash == std::string::npos || slash == 5)
        return std::nullopt;
    return std::make_pair(path.substr(5, slash - 5), path.substr(slash + 1));
}

HttpResponse native_pair(Server& server, HttpRequest const& request)
{
    auto authorization = request.header("Authorization");
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_discarded() && dump_compact(body) != request.body)
        record_violation(server.context, "native pairing body is not compact JSON");
    // Only {connector_id: 32 lowercase hex, name: string} is accepted; a body that is not compact
    // JSON is recorded but still accepted.
    if (!body.is_object() || body.size() != 2 || !body["connector_id"].is_string()
        || !is_lower_hex(body["connector_id"].get<std::string>(), 32) || !body["name"].is_string())
        return HttpResponse::json(400, { { "error", "bad request" } });
    {
        // The ticket is tested and marked spent under one lock, so two concurrent pairings cannot
        // both succeed.
        std::lock_guard lock(server.mutex);
        if (!authorization || *authorization != "Native " + server.ticket || server.ticket_spent)
            return HttpResponse::json(403, { { "error", "ticket refused" } });
        server.ticket_spent = true;
    }
    // The credential values are random on each call; only connector_id and home_instance_id carry
    // fixed values.
    return HttpResponse::json(200,
        { { "connector_id", body["connector_id"] }, { "credential_epoch", random_hex(16) },
            { "home_instance_id", server.instance_id }, { "paired_principal_id", random_hex(16) },
            { "token", random_hex(32) }, { "trust_epoch", random_hex(16) } });
}

HttpResponse handover_redirect(Server& server, std::string const& code)
{
    std::string session = random_token(43);
    {
        std::lock_guard lock(server.mutex);
        // Zero erased means the code was never issued or was already used, so each code yields at
        // most one session.
        if (server.handover_codes.erase(code) == 0)
            return HttpResponse::html(404, pages::handover_used());
        server.sessions.insert(session);
    }
    auto response = HttpResponse::redirect(std::string("/org/") + pages::organisation_id + "/home");
    response.headers.emplace_back(
        "Set-Cookie", std::string(session_cookie) + "=" + session + "; Path=/; HttpOnly; SameSite=Lax");
    return response;
}

// Tries routes in a fixed order: public API routes, then /api/app/ routes that need the owner key
// or a session, then the owner-only handover code, then GET-only pages.
HttpResponse usual_response(Server& server, HttpRequest const& request)
{
    auto const& path = request.path;
    bool get = request.method == "GET";
    bool post = request.method == "POST";

    if (get && path == "/api/health/quick")
        return HttpResponse::json(200, { { "ok", true } });
    // Answers the CORS preflight for the instance route; respond then adds the allowed origin to
    // this reply as well.
    if (request.method == "OPTIONS" && path == "/api/instance") {
        HttpResponse preflight;
        preflight.status = 204;
        preflight.content_type = "text/plain";
        preflight.headers.emplace_back("Access-Control-Allow-Methods", "GET");
        preflight.headers.emplace_back("Access-Control-Allow-Headers", "Accept, Content-Type");
        return preflight;
    }
    if (get && path == "/api/instance")
        return HttpResponse::json(200,
            { { "api", 1 }, { "minApi", 1 }, { "name", "Parvel" }, { "ownerClaim", false },
                { "url", "http://127.0.0.1:" + std::to_string(server.port) }, { "version", server.version } });
    if (get && path == "/api/computers/identity")
        return HttpResponse::json(200,
            { { "features", { "control-only" } }, { "home_instance_id", server.instance_id }, { "protocol_max", 1 },
                { "protocol_min", 1 } });
    if (post && path == "/api/computers/native-pair")
        return native_pair(server, request);
    // The rest of the path is the code itself; an empty or unknown code gets the used-link page.
    if (get && path.starts_with("/api/auth/handover/"))
        return handover_redirect(server, path.substr(std::strlen("/api/auth/handover/")));
    if (get && path.starts_with("/api/computers/downloads/")) {
        std::string id = path.substr(std::strlen("/api/computers/downloads/"));
        // Any 32-character lowercase hex id gets the same sample text, with its first 8 characters
        // in the file name.
        if (!is_lower_hex(id, 32))
            return HttpResponse::json(404, { { "error", "not found" } });
        HttpResponse response;
        response.content_type = "text/plain; charset=utf-8";
        response.headers.emplace_back(
            "Content-Disposition", "attachment; filename=\"parvel-" + id.substr(0, 8) + ".txt\"");
        response.body = "这是家里的一份示例下载文件。\n";
        return response;
    }
    // Drops the server-side session when the cookie names one, and always tells the browser to
    // clear the cookie.
    if (post && path == "/api/auth/sign-out") {
        if (auto token = request.cookie(session_cookie)) {
            std::lock_guard lock(server.mutex);
            server.sessions.erase(*token);
        }
        auto response = HttpResponse::json(200, { { "ok", true } });
        response.headers.emplace_back("Set-Cookie", std::string(session_cookie) + "=; Path=/; Max-Age=0");
        return response;
    }

    if (path.starts_with("/api/app/")) {
        // Either credential is enough here: Authorization: Bearer <owner key>, or a session cookie
        // the server still holds.
        if (!has_owner_key(server, request) && !is_signed_in(server, request))
            return HttpResponse::json(401, unauthorised_body());
        if (get && path == "/api/app/me") {
            // Missing marker fields fall back to step "done" and an empty owner name and email.
            Json marker = read_setup_marker();
            return HttpResponse::json(200,
                { { "desktopSetup", { { "step", marker.value("step", "done") } } },
                    { "user",
                        { { "email", marker.value("ownerEmail", "") },
                            { "name", marker.value("ownerDisplayName", "") } } } });
        }
        if (get && path == "/api/app/authorize-requests")
            return HttpResponse::json(200, { { "requests", Json::array() } });
        auto parts = path_segments(path);
        // With the leading empty part, /api/app/organizations/ORG/personal-codex-agent/X/session
        // gives parts[4] "ORG", parts[5] the kind and parts[7] "session"; for personal-opencode,
        // parts[7] is the session id.
        bool organisation_path = parts.size() == 8 && parts[3] == "organizations";
        if (get && organisation_path && parts[5] == "personal-codex-agent" && parts[7] == "session")
            return HttpResponse::json(200,
                { { "running", false }, { "sessionId", request.query_param("sessionId").value_or("default") },
                    { "threadId", pages::codex_thread_id } });
        if (get && organisation_path && parts[5] == "personal-opencode" && parts[6] == "sessions") {
            std::error_code ignored;
            return HttpResponse::json(200,
                { { "cwd", std::filesystem::current_path(ignored).string() }, { "desktopReady", true },
                    { "id", parts[7] }, { "nativeId", pages::opencode_native_id }, { "running", false } });
        }
        return HttpResponse::json(404, { { "error", "not found" } });
    }
    // Issues a one-time handover code only to the owner key; a session cookie is not enough for
    // this.
    if (post && path == "/api/auth/handover") {
        if (!has_owner_key(server, request))
            return HttpResponse::json(401, unauthorised_body());
        std::string code = random_token(40);
        std::lock_guard lock(server.mutex);
        server.handover_codes.insert(code);
        return HttpResponse::json(200, { { "code", code } });
    }

    // Past this point only GET is served, so any other method on a path not listed above gets 405
    // rather than 404.
    if (!get)
        return HttpResponse::json(405, { { "error", "method not allowed" } });
    if (path == "/")
        return HttpResponse::redirect(
            is_signed_in(server, request) ? std::string("/org/") + pages::organisation_id + "/home" : "/login");
    if (path == "/login")
        return HttpResponse::html(200, pages::login());
    if (path == "/onboarding")
        return HttpResponse::html(200, pages::onboarding());
    if (path == "/owner")
        return HttpResponse::html(200, pages::owner());
    if (path == "/desktop/handover")
        return HttpResponse::html(200, pages::desktop_handover());
    if (path == "/autorizar")
        return HttpResponse::html(200, pages::authorize(request.query_param("req").value_or("")));
    // Any organisation name is accepted, but the page needs a session; an unknown tail falls
    // through to the 404 page.
    if (auto org = org_page(path)) {
        if (!is_signed_in(server, request))
            return HttpResponse::redirect("/login");
        if (org->second == "home") {
            Json marker = read_setup_marker();
            return HttpResponse::html(200, pages::home(marker.value("ownerDisplayName", ""), marker.contains("step")));
        }
        if (org->second == "settings/about")
            return HttpResponse::html(200, pages::about());
        if (org->second == "codex-sessions")
            return HttpResponse::html(200, pages::codex_sessions());
    }
    return HttpResponse::html(404, pages::not_found());
}

// A control route key is "METHOD /path"; a trailing '*' matches any rest, and "*" as method any
// method.
bool route_matches(std::string const& key, HttpRequest const& request)
{
    auto space = key.find(' ');
    if (space == std::string::npos)
        return false;
    std::string method = key.substr(0, space);
    std::string pattern = key.substr(space + 1);
    if (method != "*" && method != request.method)
        return false;
    if (!pattern.empty() && pattern.back() == '*')
        return request.path.starts_with(pattern.substr(0, pattern.size() - 1));
    return pattern == request.path;
}

std::optional<Json> control_route(Server& server, Json const& section, HttpRequest const& request)
{
    auto routes = section.find("routes");
    if (routes == section.end() || !routes->is_object())
        return std::nullopt;
    // Routes are tried in nlohmann::json's sorted key order, and a matching route's counter goes
    // up before the count test. A route with count 2 thus applies to its first two matches; later
    // ones move on to the next route or the usual reply.
    for (auto const& [key, route] : routes->items()) {
        if (!route.is_object() || !route_matches(key, request))
            continue;
        std::lock_guard lock(server.mutex);
        int used = server.route_uses[key]++;
        if (route.contains("count") && used >= route.value("count", 0))
            continue;
        return route;
    }
    return std::nullopt;
}

// The instance reply is public, and the desktop client's pages ask for it from their own
// scheme: like a real home, it may be read from any origin. Its preflight is answered too.
HttpResponse readable_from_any_origin(HttpRequest const& request, HttpResponse response)
{
    // Raw, silent and hanging replies are left without the header.
    if (request.path == "/api/instance" && !response.raw && !response.silent && !response.hang)
        response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return response;
}

HttpResponse respond_to_request(Server& server, HttpRequest const& request);

HttpResponse respond(Server& server, HttpRequest const& request)
{
    return readable_from_any_origin(request, respond_to_request(server, request));
}

HttpResponse respond_to_request(Server& server, HttpRequest const& request)
{
    // Every request is recorded first, before any control route can delay, replace or withhold the
    // reply.
    Json headers = Json::array();
    for (auto const& [name, value] : request.headers)
        headers.push_back({ name, value });
    record(server.context,
        { { "event", "request" }, { "method", request.method }, { "target", request.target }, { "headers", headers },
            { "body", request.body } });
    std::string expected_host = "127.0.0.1:" + std::to_string(server.port);
    if (request.header("Host") != expected_host)
        record_violation(
            server.context, "Host is not " + expected_host + " on " + request.method + " " + request.target);

    // Read afresh for each request, so edits to the control file take effect on the next request.
    Json section = control_section(server.context);
    auto route = control_route(server, section, request);
    if (!route)
        return usual_response(server, request);
    // The delay applies before every kind of reply, including raw, silent and hang.
    sleep_ms(route->value("delay_ms", 0));
    HttpResponse response;
    // raw wins over everything else; after it, silent or hang win over status, body and text.
    if (auto raw = route->find("raw"); raw != route->end() && raw->is_string()) {
        response.raw = raw->get<std::string>();
        return response;
    }
    response.silent = route->value("silent", false);
    response.hang = route->value("hang", false);
    if (response.silent || response.hang)
        return response;
    // status, body or text replace the reply with a JSON 200 built from body, an empty object when
    // absent; without them the usual reply is kept and only adjusted. For example {"status":503}
    // alone gives 503 with an empty object.
    bool replaces = route->contains("status") || route->contains("body") || route->contains("text");
    response
        = replaces ? HttpResponse::json(200, route->value("body", Json::object())) : usual_response(server, request);
    if (route->contains("status"))
        response.status = route->value("status", 200);
    if (auto text = route->find("text"); text != route->end() && text->is_string()) {
        response.body = text->get<std::string>();
        response.content_type = "text/plain; charset=utf-8";
    }
    // Applies a JSON merge patch when the body parses as JSON, so {"ok":null} removes ok; a body
    // that is not JSON, such as a text reply, is left as it is.
    if (auto merge = route->find("merge"); merge != route->end()) {
        Json body = Json::parse(response.body, nullptr, false);
        if (!body.is_discarded()) {
            body.merge_patch(*merge);
            response.body = dump_compact(body);
        }
    }
    if (auto type = route->find("content_type"); type != route->end() && type->is_string())
        response.content_type = type->get<std::string>();
    // Non-string header values are sent as their JSON text, for example 5 as "5".
    if (auto extra = route->find("headers"); extra != route->end() && extra->is_object())
        for (auto const& [name, value] : extra->items())
            response.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return response;
}

std::optional<uint16_t> parse_server_arguments(RunContext const& context)
{
    std::vector<std::string> const& args = context.args;
    // Expects args[0] to be the mode word; a different layout is only recorded, and any --port
    // followed by 1 to 65535 is still used.
    bool exact = args.size() == 6 && args[1] == "--host" && args[2] == "127.0.0.1" && args[3] == "--port"
        && args[5] == "--native-computer-control";
    if (!exact)
        record_violation(context, "server arguments are not: --host 127.0.0.1 --port <port> --native-computer-control");
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "--port")
            continue;
        char* end = nullptr;
        long port = std::strtol(args[i + 1].c_str(), &end, 10);
        // strtol must use up the whole text, so "80x" is refused, and "" parses as 0 and fails the
        // range test.
        if (*end == '\0' && port > 0 && port <= 65535)
            return static_cast<uint16_t>(port);
    }
    return std::nullopt;
}

}

int run_server(RunContext const& context)
{
    auto port = parse_server_arguments(context);
    if (!port) {
        std::fprintf(stderr, "server needs --port <port>\n");
        return 2;
    }
    StdinReader input(context);
    auto ticket = read_ticket(context, input);
    if (!ticket) {
        std::fprintf(stderr, "%s\n", ticket_refused);
        return 1;
    }
    // Read once here for start-up; an exit_code ends the server before the watcher starts or the
    // port is opened.
    Json section = control_section(context);
    if (section.contains("exit_code")) {
        std::fprintf(stderr, "stopping as the control file says\n");
        return section.value("exit_code", 1);
    }
    watch_supervisor(context, ticket->parent_pid);
    sleep_ms(section.value("start_delay_ms", 0));

    // The request handler captures this shared pointer, so the Server lives as long as that
    // handler is held.
    auto server = std::make_shared<Server>(context);
    server->port = *port;
    server->owner_key = env_value("PARVEL_API_TOKEN").value_or("");
    server->ticket = ticket->text;
    // A missing variable falls back here; a variable that is set but empty is caught just below.
    server->version = env_value("PARVEL_BUNDLED_DESKTOP_VERSION").value_or(PARVEL_RUNTIME_VERSION);
    if (server->version.empty())
        server->version = PARVEL_RUNTIME_VERSION;
    server->instance_id = home_instance_id();

    int listener = open_loopback_listener(*port);
    if (listener < 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", *port, std::strerror(errno));
        return 1;
    }
    // This line on standard output announces that the server is ready; it is flushed because
    // output to a pipe is block-buffered.
    std::printf("serving the home on http://127.0.0.1:%u\n", *port);
    std::fflush(stdout);
    serve_forever(listener, [server](HttpRequest const& request) { return respond(*server, request); });
}

}
