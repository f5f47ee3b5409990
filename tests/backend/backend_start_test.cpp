/*
 * Tests the start of the backend child through start_packaged_runtime and start_dev_runtime, run
 * against a RuntimeCopy whose control JSON scripts how its server behaves and whose recorded
 * events (start, stdin, request, violation) show what the child really received. Each test makes
 * its own ScratchDir, so the data folder, log and backend.port file begin fresh. The tests check
 * the child's argv and filtered environment, the one ticket line on its input, health polling,
 * keeping or re-choosing the port, refusing a stranger on the port, cleanup after failed starts
 * and the modes of the files the start writes; deliver_start_ticket is also tested alone over a
 * pipe.
 */
#include "backend/backend_start.h"

#include "backend/port_squatter.h"
#include "backend/runtime_copy.h"
#include "backend/texts.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace backend;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Fixed 64-character owner key; the tests expect it back in StartedHome::owner_key and as the
// child's PARVEL_API_TOKEN.
std::string const owner_key(64, 'e');

// Only the poll interval is shortened to 20 ms, so health retries come quickly; the readiness and
// socket limits keep their StartLimits defaults unless a test sets them.
StartLimits quick_limits()
{
    StartLimits limits;
    limits.poll_interval = 20ms;
    return limits;
}

// Home folder at data/home with the runtime copy's web folder, and the log at data/backend.log;
// the tests find backend.port beside the log in the same data folder.
StartLocation location_in(ScratchDir const& dirs, RuntimeCopy const& runtime)
{
    return { { dirs / "data/home", runtime.web() }, dirs / "data/backend.log" };
}

// The one ticket line and the end of input, as the child received them.
void expect_single_ticket_line(std::vector<json> const& stdin_events, StartedHome const& started)
{
    // Exactly one stdin record means the ticket went out in a single line; "complete" marks that
    // the line reached its newline.
    ASSERT_EQ(stdin_events.size(), 1u);
    auto const& line = stdin_events[0];
    EXPECT_TRUE(line.value("complete", false));
    // The line is compact JSON with parent_pid before ticket and no spaces, so the child receives
    // this process's pid and the exact ticket that the start reports back.
    EXPECT_EQ(line.value("line", ""),
        R"({"parent_pid":)" + std::to_string(::getpid()) + R"(,"ticket":")" + *started.info.pairing_ticket + R"("})");
    EXPECT_EQ(started.info.pairing_ticket->size(), start_ticket_length);
    EXPECT_TRUE(started.info.pairing_ticket->starts_with(start_ticket_prefix));
}

// Signal 0 only tests that the pid exists; a zombie still counts, so a false result also shows the
// child was reaped.
bool is_alive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

}

// The three 503 answers force three failed health checks before the fourth succeeds, which the
// request count checks further down.
TEST(BackendStart, PackagedRuntimeGetsItsCommandEnvironmentAndTicket)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    // The first three health checks fail, so the start must keep polling.
    runtime.set_control(
        { { "server", { { "routes", { { "GET /api/health/quick", { { "status", 503 }, { "count", 3 } } } } } } } });

    ::setenv("TEST_MARKER_KEPT", "kept", 1);
    ::setenv("PYTHONPATH", "/leak/path", 1);
    ::setenv("PYTHONHOME", "/leak/home", 1);
    ::setenv("PARVEL_PUBLIC_URL", "https://leak.example.net", 1);
    ::setenv("PARVEL_DESKTOP_MODEL_SETTINGS_FILE", "/leak/model.env", 1);
    // The model file mixes allowed keys with keys the start must not take over (HOME, the API
    // token, a proxy, the public URL), a line without '=', and a repeated key whose later value
    // must win.
    write_file(dirs / "data/model.env",
        "OPENAI_API_KEY=sk-test\nHOME=/evil\nPARVEL_API_TOKEN=stolen\nhttp_proxy=http://proxy\n"
        "PARVEL_PUBLIC_URL=https://evil.example.net\nLLM_MODEL_CHEAP=small\nbroken line\nOPENAI_API_KEY=sk-later\n");
    // Mixed-case host with a path and trailing newline; the expected environment below shows the
    // start keeps only the scheme and lowercased host.
    write_file(dirs / "data/public-url", "https://Parvel.Tail.ts.net/somewhere\n");
    // Stale content that must be gone after the start, showing the log is truncated rather than
    // appended to.
    write_file(dirs / "data/backend.log", "OLD CONTENT OF AN EARLIER START\n");

    // Arguments: program, model settings file, location, owner key, version string recorded in the
    // child's environment, and limits.
    auto started = start_packaged_runtime(
        runtime.program(), dirs / "data/model.env", location_in(dirs, runtime), owner_key, "0.3.20", quick_limits());
    ASSERT_FALSE(started.is_error()) << started.error().user_text << " " << started.error().detail;
    auto const& home = started.value();
    EXPECT_EQ(home.owner_key, owner_key);
    // The recorded info must describe the same child and port that the start returned, and the
    // port must also be written to backend.port as bare decimal text.
    EXPECT_EQ(home.info.pid, static_cast<std::uint32_t>(home.child.pid()));
    EXPECT_EQ(home.info.port, home.port);
    EXPECT_EQ(read_file(dirs / "data/backend.port"), std::to_string(home.port));

    auto starts = runtime.events("start");
    ASSERT_EQ(starts.size(), 1u);
    auto const& start = starts[0];
    // The child listens on loopback only, on the chosen port.
    EXPECT_EQ(start["argv"],
        json({ runtime.program().string(), "server", "--host", "127.0.0.1", "--port", std::to_string(home.port),
            "--native-computer-control" }));
    EXPECT_EQ(start["cwd"], (dirs / "data/home").string());
    auto const& env = start["env"];
    // Values here come from three sources: fixed values set by the start, the model file
    // (OPENAI_API_KEY takes its later value "sk-later"), and the parent environment
    // (TEST_MARKER_KEPT, HOME). PARVEL_PUBLIC_URL and PARVEL_DESKTOP_MODEL_SETTINGS_FILE show the
    // parent's values being replaced, and HOME and the token show the model file cannot override
    // them.
    std::map<std::string, std::string> const expected {
        { "PYTHONNOUSERSITE", "1" },
        { "PARVEL_WORKSPACE_SCOPE", "general" },
        { "PARVEL_ENABLE_BROWSER_CONTROL", "0" },
        { "PARVEL_APP_UI_DIR", runtime.web().string() },
        { "PARVEL_API_TOKEN", owner_key },
        { "PARVEL_SUPERVISOR_PID", std::to_string(::getpid()) },
        { "PARVEL_IM", "" },
        { "PARVEL_CRON", "0" },
        { "PARVEL_HEARTBEAT", "0" },
        { "PARVEL_BUNDLED_DESKTOP", "1" },
        { "PARVEL_BUNDLED_DESKTOP_VERSION", "0.3.20" },
        { "PARVEL_DESKTOP_MODEL_SETTINGS_FILE", (dirs / "data/model.env").string() },
        { "PARVEL_PUBLIC_URL", "https://parvel.tail.ts.net" },
        { "OPENAI_API_KEY", "sk-later" },
        { "LLM_MODEL_CHEAP", "small" },
        { "TEST_MARKER_KEPT", "kept" },
        { "HOME", std::getenv("HOME") ? std::getenv("HOME") : "" },
    };
    for (auto const& [name, value] : expected) {
        SCOPED_TRACE(name);
        // "<absent>" tells a missing variable apart from one set to an empty value, as PARVEL_IM
        // must be.
        EXPECT_EQ(env.value(name, "<absent>"), value);
    }
    // Interpreter paths from the parent and the proxy from the model file must not reach the
    // packaged child.
    for (auto const* absent : { "PYTHONPATH", "PYTHONHOME", "http_proxy" })
        EXPECT_FALSE(env.contains(absent)) << absent;

    expect_single_ticket_line(runtime.events("stdin"), home);
    EXPECT_EQ(runtime.events("stdin_end").size(), 1u);

    // Polling went on until the first success and no further.
    auto health = runtime.events("request", "server", [](auto const& found) { return found.size() >= 4; });
    EXPECT_EQ(health.size(), 4u);
    for (auto const& request : health)
        EXPECT_EQ(request.value("target", ""), "/api/health/quick");

    // The runtime copy records a violation event when it sees something it does not expect;
    // dumping them makes a failure readable.
    EXPECT_TRUE(runtime.events_now("violation").empty()) << json(runtime.events_now("violation")).dump();

    auto log = read_file(dirs / "data/backend.log");
    EXPECT_EQ(log.find("OLD CONTENT"), std::string::npos);
}

// The development form runs the interpreter named in a BackendJson on a source tree instead of a
// packaged program.
TEST(BackendStart, DevelopmentFormRunsTheInterpreterDescription)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    // In the development form the control file and transcript live in the source tree.
    std::filesystem::create_directories(dirs / "source");
    // The control file and its events sit in the source folder here, so the events are read with
    // events_in on that folder.
    runtime.set_control(json::object(), dirs / "source");
    // PATH in the env file must not replace the real PATH, while PARVEL_MODEL must pass through.
    write_file(dirs / "dev.env", "PARVEL_MODEL=big\nPATH=/evil\n");
    ::setenv("PARVEL_BUNDLED_DESKTOP", "1", 1);
    ::setenv("PYTHONHOME", "/kept/home", 1);

    // Interpreter, source folder and env file, in that order.
    BackendJson description { runtime.program(), dirs / "source", dirs / "dev.env" };
    auto started = start_dev_runtime(description, location_in(dirs, runtime), owner_key, quick_limits());
    ASSERT_FALSE(started.is_error()) << started.error().user_text;

    auto starts = RuntimeCopy::events_in(dirs / "source", "start");
    ASSERT_EQ(starts.size(), 1u);
    // The interpreter runs the module src.runtime_entry with the same server arguments as the
    // packaged form.
    EXPECT_EQ(starts[0]["argv"],
        json({ runtime.program().string(), "-m", "src.runtime_entry", "server", "--host", "127.0.0.1", "--port",
            std::to_string(started.value().port), "--native-computer-control" }));
    auto const& env = starts[0]["env"];
    // Unlike the packaged form, PYTHONPATH points at the source tree and the parent's PYTHONHOME
    // is kept.
    EXPECT_EQ(env.value("PYTHONPATH", ""), (dirs / "source").string());
    EXPECT_EQ(env.value("PYTHONHOME", ""), "/kept/home");
    EXPECT_EQ(env.value("PARVEL_MODEL", ""), "big");
    EXPECT_NE(env.value("PATH", ""), "/evil");
    // Bundled-desktop variables are dropped even when the parent has them set, since this is not
    // the bundled form.
    EXPECT_FALSE(env.contains("PARVEL_BUNDLED_DESKTOP"));
    EXPECT_FALSE(env.contains("PARVEL_BUNDLED_DESKTOP_VERSION"));
    EXPECT_FALSE(env.contains("PARVEL_DESKTOP_MODEL_SETTINGS_FILE"));
    expect_single_ticket_line(RuntimeCopy::events_in(dirs / "source", "stdin"), started.value());
}

TEST(BackendStart, ReportsFailedStarts)
{
    struct Case {
        char const* name;
        json control;
        // Long where reaching the limit would hide the fault; where it must be reached, still long
        // enough for a sanitized runtime on a busy machine to start and record its start (seen to
        // take up to 2.4 s).
        std::chrono::milliseconds readiness;
        std::string expected;
    };
    // The exit case has a 60 s limit so the error can only come from the exit; the other two must
    // run into the 5 s readiness limit, one by answering 503 and one by never answering.
    Case const cases[] = {
        { "exits before healthy", { { "server", { { "exit_code", 3 } } } }, 60s, texts::backend_exited("退出码 3") },
        { "never healthy", { { "server", { { "routes", { { "GET /api/health/quick", { { "status", 503 } } } } } } } },
            5s, std::string(texts::backend_not_ready) },
        { "silent health", { { "server", { { "routes", { { "GET /api/health/quick", { { "silent", true } } } } } } } },
            5s, std::string(texts::backend_not_ready) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dirs;
        RuntimeCopy runtime(dirs.path());
        runtime.set_control(c.control);
        auto limits = quick_limits();
        limits.readiness = c.readiness;
        // No model settings file is given, so the start runs without one.
        auto started = start_packaged_runtime(
            runtime.program(), std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", limits);
        ASSERT_TRUE(started.is_error());
        EXPECT_EQ(started.error().user_text, c.expected);
        auto starts = runtime.events("start");
        ASSERT_EQ(starts.size(), 1u);
        // Even a failed start must kill and reap its child.
        EXPECT_FALSE(is_alive(starts[0].value("pid", 0))) << "a failed start leaves no child";
    }
}

// Three starts in a row on one data folder must all use the port chosen first and leave it in
// backend.port.
TEST(BackendStart, KeepsItsPortAcrossRestarts)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    std::optional<std::uint16_t> first_port;
    // The first round fixes the expected port; later rounds compare against it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto started = start_packaged_runtime(
            runtime.program(), std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", quick_limits());
        ASSERT_FALSE(started.is_error()) << started.error().user_text << " " << started.error().detail;
        auto& home = started.value();
        if (!first_port)
            first_port = home.port;
        EXPECT_EQ(home.port, *first_port);
        EXPECT_EQ(read_file(dirs / "data/backend.port"), std::to_string(*first_port));
        // The home closes each answered connection first, which leaves its side on its own port
        // for a while after it is gone.
        for (int request = 0; request < 3; ++request) {
            // Answered requests make the closing side hold the port after the child is killed,
            // which the next round's start must cope with.
            auto reply = local_http_request(home.port, "GET", "/api/instance", std::nullopt);
            ASSERT_FALSE(reply.is_error()) << reply.error().detail;
            EXPECT_EQ(reply.value().status, 200);
        }
        // Stopped as the application stops it.
        ASSERT_FALSE(home.child.kill(SIGKILL).is_error());
        ASSERT_FALSE(home.child.wait().is_error());
    }
}

TEST(BackendStart, RefusesWithoutTheWebInterface)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    // The web folder's index.html is replaced by a directory, so the check must require a regular
    // file.
    std::filesystem::remove(runtime.web() / "index.html");
    std::filesystem::create_directories(runtime.web() / "index.html"); // a folder does not count
    auto started = start_packaged_runtime(
        runtime.program(), std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", quick_limits());
    ASSERT_TRUE(started.is_error());
    EXPECT_EQ(started.error().user_text, texts::ui_missing);
    // The missing interface is found before anything is written: no data folder exists and no
    // child was started.
    EXPECT_FALSE(std::filesystem::exists(dirs / "data"));
    EXPECT_TRUE(runtime.events_now("start").empty());
}

// The start says why the system would not run the program.
TEST(BackendStart, ReportsSpawnFailuresWithTheSystemsReason)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    // A script with only owner read permission, so running it is refused.
    std::ofstream(dirs / "not-executable") << "#!/bin/sh\n";
    std::filesystem::permissions(dirs / "not-executable", std::filesystem::perms::owner_read);
    struct Case {
        char const* name;
        std::filesystem::path program;
        std::string text;
    };
    // Each expected text is the start-failure text followed by the system's own reason for that
    // case.
    Case const cases[] = {
        { "missing", dirs / "no-such-runtime", "后端启动失败：没有那个文件或目录" },
        { "not executable", dirs / "not-executable", "后端启动失败：权限不够" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start_packaged_runtime(
            c.program, std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", quick_limits());
        ASSERT_TRUE(started.is_error());
        EXPECT_EQ(started.error().user_text, c.text);
    }
}

TEST(BackendStart, DeliversTheTicketLineOnce)
{
    int ends[2];
    // O_CLOEXEC keeps these pipe ends out of any child started meanwhile, which would hold the
    // pipe open and hide the end of input.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    // deliver_start_ticket takes ownership of the write end and must close it after writing.
    ASSERT_FALSE(deliver_start_ticket(UniqueFd(ends[1]), R"({"a":1})").is_error());
    std::string received(64, '\0');
    auto got = ::read(reader.get(), received.data(), received.size());
    ASSERT_GT(got, 0);
    received.resize(static_cast<std::size_t>(got));
    // The given line arrives unchanged with one newline added.
    EXPECT_EQ(received, "{\"a\":1}\n");
    // A read of 0 is end of input, which only happens once no write end is left open.
    EXPECT_EQ(::read(reader.get(), received.data(), 1), 0) << "the pipe is closed after the line";

    // A child that closed its input cannot take the ticket.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    // With no reader the write fails; the call must turn that into ticket_not_delivered rather
    // than report success.
    auto refused = deliver_start_ticket(UniqueFd(ends[1]), "{}");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().user_text, texts::ticket_not_delivered);
}

// A port held by another listener must fail the start even if that listener answers health checks.
TEST(BackendStart, AStrangerOnThePortNeverMakesTheStartSucceed)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    // The runtime comes up but does not listen yet, so a stranger can take the port first.
    runtime.set_control({ { "server", { { "start_delay_ms", 60000 } } } });
    auto limits = quick_limits();
    // Long enough for the stranger to be listening well before the limit, on a busy machine too.
    limits.readiness = 10s;
    // The start runs on another thread so the test can take the port while the start is polling.
    auto start = std::async(std::launch::async, [&] {
        return start_packaged_runtime(
            runtime.program(), std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", limits);
    });
    // events is relied on here to wait for the child's start record, since the start runs on
    // another thread; the port file is already written by then.
    auto starts = runtime.events("start");
    ASSERT_EQ(starts.size(), 1u);
    auto const port = static_cast<std::uint16_t>(std::stoi(read_file(dirs / "data/backend.port")));
    std::optional<PortSquatter> squatter;
    squatter.emplace(port);

    auto started = start.get();
    // Success here would mean an answer from a listener outside the child counted as readiness.
    ASSERT_TRUE(started.is_error()) << "a stranger's health answer made the start succeed";
    EXPECT_EQ(started.error().user_text, texts::backend_port_taken(port));
    EXPECT_FALSE(is_alive(starts[0].value("pid", 0))) << "a failed start leaves no child";
    auto requests = squatter->requests();
    EXPECT_FALSE(requests.empty()) << "the stranger was asked for the health check";
    // Health checks sent to the stranger must not carry the owner key in an Authorization header.
    for (auto const& request : requests)
        EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
}

// If another program binds the chosen port before the child listens, the start must choose another
// port and start a second child.
TEST(BackendStart, APortTakenBeforeTheChildListensIsChosenAgain)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    // The runtime listens a while after it started: a stranger takes the port first, as another
    // program may between the port's choice and the runtime's listen.
    runtime.set_control({ { "server", { { "start_delay_ms", 1500 } } } });
    auto limits = quick_limits();
    limits.readiness = 30s;
    auto start = std::async(std::launch::async, [&] {
        return start_packaged_runtime(
            runtime.program(), std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", limits);
    });
    ASSERT_EQ(runtime.events("start").size(), 1u);
    auto const taken = static_cast<std::uint16_t>(std::stoi(read_file(dirs / "data/backend.port")));
    PortSquatter squatter(taken);

    auto started = start.get();
    ASSERT_FALSE(started.is_error()) << started.error().user_text << " " << started.error().detail;
    // The new port differs from the taken one and replaces it in backend.port; two start records
    // show one restart.
    EXPECT_NE(started.value().port, taken);
    EXPECT_EQ(read_file(dirs / "data/backend.port"), std::to_string(started.value().port));
    EXPECT_EQ(runtime.events("start").size(), 2u);
    // The stranger may have been polled, but never with the owner key.
    for (auto const& request : squatter.requests())
        EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
    (void)started.value().child.kill(SIGKILL);
    (void)started.value().child.wait();
}

// A listener whose process descends from the started child must count as the child's, as when an
// interpreter runs the server as its own child.
TEST(BackendStart, AListenerInTheChildsOwnTreeCounts)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    std::filesystem::create_directories(dirs / "source");
    runtime.set_control(json::object(), dirs / "source");
    // An interpreter that starts the server as its own child rather than becoming it.
    auto const wrapper = dirs / "interpreter.sh";
    // The script passes all arguments to the runtime copy and exits with its status, so the server
    // is a grandchild of the start.
    write_file(wrapper, "#!/bin/sh\n\"" + runtime.program().string() + "\" \"$@\"\nexit $?\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // No env file in this description.
    BackendJson description { wrapper, dirs / "source", std::nullopt };
    auto started = start_dev_runtime(description, location_in(dirs, runtime), owner_key, quick_limits());
    ASSERT_FALSE(started.is_error()) << started.error().user_text << " " << started.error().detail;
    auto starts = RuntimeCopy::events_in(dirs / "source", "start");
    ASSERT_EQ(starts.size(), 1u);
    // The listening process is a different pid from the child the start holds, so the start found
    // it through the child's process tree.
    EXPECT_NE(starts[0].value("pid", 0), started.value().child.pid()) << "the listener is a grandchild";
}

// The readiness limit must bound the whole start even when one health request could last far
// longer.
TEST(BackendStart, TheReadinessLimitHoldsWhateverTheServerDoes)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    // The hanging route accepts the request and never answers.
    runtime.set_control({ { "server", { { "routes", { { "GET /api/health/quick", { { "hang", true } } } } } } } });
    auto limits = quick_limits();
    limits.readiness = 1500ms;
    // Socket limits far beyond the readiness limit, as a server that trickles its reply gets.
    limits.health.read = 600s;
    limits.health.overall = 600s;
    auto const before = std::chrono::steady_clock::now();
    auto started = start_packaged_runtime(
        runtime.program(), std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", limits);
    ASSERT_TRUE(started.is_error());
    EXPECT_EQ(started.error().user_text, texts::backend_not_ready);
    // 300 s is far below the 600 s socket limits and well above 1.5 s, so passing means the
    // readiness limit cut the request short.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 300s) << "the start waited for the health request's limit";
}

TEST(BackendStart, LogAndPortFilesAreOwnAndPrivate)
{
    ScratchDir dirs;
    RuntimeCopy runtime(dirs.path());
    write_file(dirs / "victim-log", "keep me");
    write_file(dirs / "victim-port", "keep me too");
    std::filesystem::create_directories(dirs / "data");
    // Links in place of the log and port files point at files the start must not write through.
    std::filesystem::create_symlink(dirs / "victim-log", dirs / "data/backend.log");
    std::filesystem::create_symlink(dirs / "victim-port", dirs / "data/backend.port");
    auto started = start_packaged_runtime(
        runtime.program(), std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", quick_limits());
    // The start must refuse and leave both link targets untouched.
    EXPECT_TRUE(started.is_error()) << "a link in the log's place is refused";
    EXPECT_EQ(read_file(dirs / "victim-log"), "keep me");
    EXPECT_EQ(read_file(dirs / "victim-port"), "keep me too");

    std::filesystem::remove(dirs / "data/backend.log");
    std::filesystem::remove(dirs / "data/backend.port");
    // With the links gone the same start succeeds and creates the files itself.
    started = start_packaged_runtime(
        runtime.program(), std::nullopt, location_in(dirs, runtime), owner_key, "0.3.20", quick_limits());
    ASSERT_FALSE(started.is_error()) << started.error().user_text << " " << started.error().detail;
    struct Case {
        char const* name;
        std::filesystem::path path;
        unsigned mode;
    };
    // Files readable and writable by the owner only, and the home folder open to the owner only.
    Case const cases[] = {
        { "log", dirs / "data/backend.log", 0600 },
        { "port", dirs / "data/backend.port", 0600 },
        { "home folder", dirs / "data/home", 0700 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat info { };
        // lstat checks the path itself rather than anything it might link to.
        ASSERT_EQ(::lstat(c.path.c_str(), &info), 0);
        // 07777 keeps permission and special bits and drops the file type bits.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}
