/*
 * Emulates the tailnet command-line tool for runs driven by a control section. run_tailscale
 * matches the argument list against four accepted shapes and takes each reply's behaviour from the
 * matching part of that section, then writes output through reply. The `serve` and `serve ... off`
 * shapes edit a JSON serve configuration in the side folder, and `serve status --json` reads that
 * file back, so separate calls see each other's effects only through it. Status comes from the
 * section's status_json or from default_status, and every served host name is derived from its
 * Self.DNSName.
 */
#include "runtime/lines.h"
#include "runtime/modes.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace runtime {

namespace {

// File name inside context.side_dir where ServeConfig keeps state between separate runs.
constexpr char const* serve_file_name = "runtime-tailscale-serve.json";
// Used by default_status and as the fallback in self_name, which strips the trailing dot.
constexpr char const* default_dns_name = "parvel-dev.tail0000.ts.net.";

Json default_status()
{
    return { { "BackendState", "Running" },
        { "CurrentTailnet", { { "MagicDNSSuffix", "tail0000.ts.net" }, { "Name", "example.tailnet" } } },
        { "Peer", Json::object() },
        { "Self", { { "DNSName", default_dns_name }, { "HostName", "parvel-dev" }, { "Online", true } } } };
}

// The serve configuration lives beside the program, so `serve status` sees what `serve` set.
struct ServeConfig {
    std::filesystem::path path;
    Json value;

    // A missing or unreadable file leaves the stream empty, and the parse then gives a non-object
    // that is replaced by an empty object, so the first `serve` starts from {}.
    explicit ServeConfig(RunContext const& context)
        : path(context.side_dir / serve_file_name)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // With no callback and exceptions off, malformed text yields a discarded value instead of
        // throwing.
        value = Json::parse(text.str(), nullptr, false);
        if (!value.is_object())
            value = Json::object();
    }
    // Rewrites the whole file, indented by two spaces and followed by a newline.
    void save() const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << value.dump(2) << "\n";
    }
};

std::string self_name(Json const& status)
{
    // Trailing dots are removed, so "host.example." becomes "host.example", which is used both in
    // the Web key "<host>:<port>" and in the printed URL.
    std::string name = status["Self"].value("DNSName", default_dns_name);
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

// Each subcommand's control (status, serve_status, serve, serve_off) may set stdout, stderr,
// stderr_repeat (standard error written that many times, to fill its pipe), exit_code,
// delay_ms, hang and hang_after_output (write the output, then wait until killed).
int reply(Json const& control, std::string const& usual_stdout)
{
    // A hang is checked before any output, so nothing at all is written.
    if (control.value("hang", false))
        hang_forever();
    sleep_ms(control.value("delay_ms", 0));
    write_out(control.value("stdout", usual_stdout));
    std::string error_text = control.value("stderr", "");
    // A stderr_repeat of 0 or less writes nothing, and the default of 1 writes the text once.
    // Empty stderr text writes zero bytes on each pass.
    for (int i = control.value("stderr_repeat", 1); i > 0; --i)
        std::fwrite(error_text.data(), 1, error_text.size(), stderr);
    std::fflush(stderr);
    if (control.value("hang_after_output", false))
        hang_forever();
    return control.value("exit_code", 0);
}

// Decides whether `serve` may change the saved configuration: only when the call would both return
// and exit 0. A hang of either kind or a nonzero exit code leaves the file as it was.
bool publishes(Json const& control)
{
    return control.value("exit_code", 0) == 0 && !control.value("hang", false)
        && !control.value("hang_after_output", false);
}

// A missing name or a non-object value gives an empty object, so every control lookup falls back
// to its defaults.
Json part(Json const& section, char const* name)
{
    auto found = section.find(name);
    return found != section.end() && found->is_object() ? *found : Json::object();
}

}

int run_tailscale(RunContext const& context)
{
    Json section = control_section(context);
    // A status_json entry replaces the whole default status, including the Self member used for
    // the host name.
    Json status = section.value("status_json", default_status());
    auto const& args = context.args;
    std::string https_prefix = "--https=";
    // The whole vector is compared, so extra or reordered arguments fall through to the
    // unknown-command branch.
    if (args == std::vector<std::string> { "status", "--json" })
        return reply(part(section, "status"), status.dump(2) + "\n");
    if (args == std::vector<std::string> { "serve", "status", "--json" })
        return reply(part(section, "serve_status"), ServeConfig(context).value.dump(2) + "\n");
    if (args.size() == 4 && args[0] == "serve" && args[1] == "--bg" && args[2].rfind(https_prefix, 0) == 0) {
        std::string port = args[2].substr(https_prefix.size());
        std::string host = self_name(status);
        Json control = part(section, "serve");
        if (publishes(control)) {
            ServeConfig config(context);
            // Serving the same port again overwrites both entries instead of adding new ones.
            config.value["TCP"][port] = { { "HTTPS", true } };
            config.value["Web"][host + ":" + port] = { { "Handlers", { { "/", { { "Proxy", args[3] } } } } } };
            config.save();
        }
        std::string url = "https://" + host + (port == "443" ? "" : ":" + port);
        // The usual output is printed even when publishes() refused the change.
        return reply(control,
            "Available within your tailnet:\n\n" + url + "/\n|-- proxy " + args[3]
                + "\n\nServe started and running in the background.\n");
    }
    if (args.size() == 3 && args[0] == "serve" && args[1].rfind(https_prefix, 0) == 0 && args[2] == "off") {
        std::string port = args[1].substr(https_prefix.size());
        Json control = part(section, "serve_off");
        // Unlike `serve`, hang_after_output does not stop the removal; it only delays the exit
        // until after the output.
        if (control.value("exit_code", 0) != 0 || control.value("hang", false))
            return reply(control, "");
        ServeConfig config(context);
        // The contains checks keep operator[] from creating empty TCP or Web members.
        if (config.value.contains("TCP"))
            config.value["TCP"].erase(port);
        if (config.value.contains("Web"))
            config.value["Web"].erase(self_name(status) + ":" + port);
        // Saved even when nothing was removed, so a missing file is created as {}.
        config.save();
        return reply(control, "");
    }
    // Every other argument list is recorded against the run and exits 1.
    record_violation(context, "tailscale arguments not understood");
    std::fprintf(stderr, "unknown command\n");
    return 1;
}

}
