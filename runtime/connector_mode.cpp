/*
 * Plays a connector child from a control script: run_connector reads one configuration line from
 * standard input and picks the operation's section of the control data. "identity" and "pair" get
 * one reply, built by identity_reply or pair_reply. "connect" hands over to connect, which is
 * marked noreturn, writes state and preview lines and then answers command lines through
 * handle_command until input ends. Connection holds the ids and per-slot generations that every
 * written line repeats, and the display capture in progress; its generations must be filled before
 * any preview line is built.
 */
#include "runtime/desktop_capture.h"
#include "runtime/http.h"
#include "runtime/ids.h"
#include "runtime/lines.h"
#include "runtime/modes.h"

#include <map>

namespace runtime {

namespace {

// Counted with the newline: 8191 characters plus the newline make 8192 and pass the check in
// run_connector, while 8192 characters are reported.
constexpr size_t config_line_limit = 8192;

// The port of a loopback http origin that the configuration allows, or none.
std::optional<uint16_t> loopback_port(Json const& config)
{
    std::string const prefix = "http://127.0.0.1:";
    std::string origin = config.value("origin", "");
    if (!config.value("allow_loopback_http", false) || origin.rfind(prefix, 0) != 0)
        return std::nullopt;
    std::string digits = origin.substr(prefix.size());
    // At most five digits, so stoi cannot overflow or throw; "99999" passes this check but fails
    // the range, and "0" is refused.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int port = std::stoi(digits);
    if (port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(port);
}

// A loopback home answers for itself; any other origin gets an identity derived from its address,
// so that the same origin always names the same home.
Json identity_reply(Json const& config)
{
    std::string instance_id = stable_hex_id(config.value("origin", ""));
    if (auto port = loopback_port(config)) {
        auto reply = loopback_get(*port, "/api/computers/identity", 10000);
        // Parsing without exceptions gives a discarded value for bad text, and a non-200 or
        // missing reply gives null; either fails the object check and becomes an error reply.
        Json body = reply && reply->first == 200 ? Json::parse(reply->second, nullptr, false) : Json();
        if (!body.is_object() || !body["home_instance_id"].is_string())
            return { { "error", "无法连接这个家" }, { "type", "error" } };
        instance_id = body["home_instance_id"].get<std::string>();
    }
    return { { "features", { "control-only" } }, { "home_instance_id", instance_id }, { "protocol_max", 1 },
        { "protocol_min", 1 }, { "type", "identity" } };
}

Json pair_reply(Json const& config)
{
    std::string code = config.value("code", "");
    // Exactly twelve characters from A–Z and 2–7: "ABCDEFGH2345" passes, while lowercase letters
    // or the digits 0, 1, 8 and 9 give the error.
    if (code.size() != 12 || code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") != std::string::npos)
        return { { "error", "配对码无效" }, { "type", "error" } };
    // The ids are echoed from the configuration; the epochs, principal and token are drawn anew on
    // each call.
    return { { "connector_id", config.value("connector_id", "") }, { "credential_epoch", random_hex(16) },
        { "home_instance_id", config.value("home_instance_id", "") }, { "paired_principal_id", random_hex(16) },
        { "token", random_hex(32) }, { "trust_epoch", random_hex(16) }, { "type", "paired" } };
}

// ${name} in a scripted line is replaced by that value.
std::string fill_in(std::string line, std::map<std::string, std::string> const& values)
{
    for (auto const& [name, value] : values) {
        std::string placeholder = "${" + name + "}";
        // The search resumes after the inserted value, so a value that holds its own placeholder
        // is not replaced again; names are handled in sorted order, so a value can still hold a
        // placeholder whose name comes later.
        for (size_t at = line.find(placeholder); at != std::string::npos;
             at = line.find(placeholder, at + value.size()))
            line.replace(at, placeholder.size(), value);
    }
    return line;
}

struct Connection {
    std::string home_instance_id;
    std::string connector_id;
    std::map<std::string, std::string> generations; // "browser" and "desktop"
    std::optional<std::string> desktop_capture; // the capture helper the application named
    std::unique_ptr<DesktopCapture> capture; // the display share in progress

    Json state_line(std::string const& state) const
    {
        return { { "connector_id", connector_id }, { "home_instance_id", home_instance_id }, { "state", state },
            { "type", "state" } };
    }
    Json preview_line(std::string const& kind, std::string const& state) const
    {
        return { { "connector_id", connector_id }, { "generation", generations.at(kind) },
            { "home_instance_id", home_instance_id }, { "state", state }, { "type", kind + "_preview" } };
    }
};

// Answers one command line of the application; true when the child should end.
bool handle_command(RunContext const& context, Connection& connection, Json const& command, bool share_replies)
{
    // Exact equality: a revocation line with any further member is treated as an unknown command.
    if (command == Json { { "type", "revocation_persisted" } })
        return true;
    static std::map<std::string, std::pair<std::string, bool>> const shares = {
        { "desktop_preview_start", { "desktop", true } },
        { "desktop_preview_stop", { "desktop", false } },
        { "browser_preview_start", { "browser", true } },
        { "browser_preview_stop", { "browser", false } },
    };
    auto share = shares.find(command.value("type", ""));
    if (share == shares.end()) {
        record_violation(context, "unknown command line " + dump_compact(command));
        return false;
    }
    auto const& [kind, start] = share->second;
    // A command without a generation compares as the empty string and is refused like one for an
    // old generation.
    if (command.value("generation", "") != connection.generations.at(kind)) {
        record_violation(context, "share command for another generation");
        return false;
    }
    // With replies turned off, commands are still checked and violations recorded, but nothing is
    // written.
    if (!share_replies)
        return false;
    // A display share goes through the capture helper when the application named one: the
    // share is reported once the user picked a display.
    if (kind == "desktop" && connection.desktop_capture) {
        // Any running capture is stopped first, on start and stop alike, so at most one share runs
        // at a time.
        if (connection.capture) {
            connection.capture->stop();
            connection.capture.reset();
        }
        if (start) {
            // The callback holds the connection by reference; connect stops the capture before
            // finishing, and each state the helper reports is written as a desktop preview line.
            connection.capture = DesktopCapture::start(context, *connection.desktop_capture,
                command.value("allow_control", false), [&connection](std::string const& state) {
                    write_json_line(connection.preview_line("desktop", state));
                });
            // When the helper could not be started, the slot is reported idle below.
            if (connection.capture)
                return false;
        }
        write_json_line(connection.preview_line(kind, "idle"));
        return false;
    }
    std::string state = "idle";
    if (start)
        state = kind == "desktop" && command.value("allow_control", false) ? "sharing_with_control" : "sharing";
    write_json_line(connection.preview_line(kind, state));
    return false;
}

// The long-running connection: state lines, announced share slots, then command lines until the
// input ends. Control members: states (the state lines to report, default connecting then
// online), previews (announce the share slots, default true), lines (raw lines with ${...}
// placeholders written after that), share_replies (answer share commands, default true),
// revoked_exit_code (status after revocation_persisted).
[[noreturn]] void connect(RunContext const& context, StdinReader& input, Json const& config, Json const& section)
{
    auto script = ReplyScript::from(section);
    // Hanging comes before any output, so the application sees no state line at all.
    if (script.hang)
        hang_forever();
    Connection connection { config.value("home_instance_id", ""), config.value("connector_id", ""), {}, std::nullopt,
        nullptr };
    if (config.contains("desktop_capture") && config["desktop_capture"].is_string())
        connection.desktop_capture = config["desktop_capture"].get<std::string>();
    // A section can fix the generations so that scripted command lines match them; otherwise each
    // run draws fresh ones.
    connection.generations["browser"] = section.value("browser_generation", random_hex(16));
    connection.generations["desktop"] = section.value("desktop_generation", random_hex(16));
    sleep_ms(script.delay_ms);
    for (auto const& state : section.value("states", std::vector<std::string> { "connecting", "online" }))
        write_json_line(connection.state_line(state));
    if (section.value("previews", true)) {
        write_json_line(connection.preview_line("browser", "idle"));
        write_json_line(connection.preview_line("desktop", "idle"));
    }
    std::map<std::string, std::string> values = { { "home_instance_id", connection.home_instance_id },
        { "connector_id", connection.connector_id }, { "browser_generation", connection.generations["browser"] },
        { "desktop_generation", connection.generations["desktop"] } };
    for (auto const& line : section.value("lines", std::vector<std::string> {}))
        write_out(fill_in(line, values) + "\n");
    bool share_replies = section.value("share_replies", true);
    while (auto line = input.read_line()) {
        auto command = parse_checked_line(context, *line, "command line");
        if (command && handle_command(context, connection, *command, share_replies)) {
            // Revocation ends the child at once, after the exit event with the scripted status is
            // recorded.
            int code = section.value("revoked_exit_code", 0);
            record(context, { { "event", "exit" }, { "code", code } });
            std::exit(code);
        }
    }
    // End of input stops a share still running before the script finishes.
    if (connection.capture)
        connection.capture->stop();
    script.exit_after_reply = true;
    if (script.ignore_eof)
        hang_forever();
    finish(context, input, script);
}

}

int run_connector(RunContext const& context)
{
    StdinReader input(context);
    auto line = input.read_line();
    // An overlong line is only reported; it is still parsed below.
    if (line && line->size() + 1 > config_line_limit)
        record_violation(context, "configuration line longer than 8192 bytes");
    // A missing or unparsable line leaves a null configuration, whose empty operation ends in the
    // unknown-operation branch.
    Json config = line ? parse_checked_line(context, *line, "configuration line").value_or(Json()) : Json();
    std::string operation = config.is_object() ? config.value("operation", "") : "";
    Json section = control_section(context);
    Json operation_section
        = section.contains(operation) && section[operation].is_object() ? section[operation] : Json::object();
    // connect never returns, so the code below runs only for the other operations.
    if (operation == "connect")
        connect(context, input, config, operation_section);
    auto script = ReplyScript::from(operation_section);
    Json usual;
    if (operation == "identity") {
        usual = identity_reply(config);
    } else if (operation == "pair") {
        usual = pair_reply(config);
    } else {
        record_violation(context, "unknown connector operation");
        usual = { { "error", "unknown operation" }, { "type", "error" } };
    }
    answer(script, usual);
    finish(context, input, script);
}

}
