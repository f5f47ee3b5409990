// What supervising idle connector children costs this process: 16 children of the staged
// stand-in runtime, connected and silent, first with their output readers alone (the floor that
// any supervision pays), then started by the start-up pass with a supervisor each. Prints the CPU
// share of one core for both over the same window, their ratio, and the supervised share against
// the budget of 0.5 %. Run by hand:  build/bench/connector_supervision_bench [seconds]
#include "connector/credentials.h"
#include "connector/registration_store.h"
#include "connector/startup_pass.h"
#include "connector/supervisor.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace connector;
using namespace std::chrono;

namespace {

// The number of children started in each phase; the exit status compares the online count against
// it.
constexpr int children = 16;

// User and system time of the whole process, all threads.
duration<double> process_cpu()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Whole seconds plus microseconds, e.g. 2 s and 500000 µs give 2.5 s.
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return duration<double>(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

// Lets the children report and fall silent, then measures the idle window alone.
double idle_core_share(duration<double> window)
{
    // One second lets freshly started children report and go quiet, so their start-up work stays
    // out of the measured window.
    std::this_thread::sleep_for(milliseconds(1000));
    auto cpu_before = process_cpu();
    auto wall_before = steady_clock::now();
    std::this_thread::sleep_for(window);
    auto wall = duration<double>(steady_clock::now() - wall_before);
    // CPU seconds over wall seconds: 0.01 s of CPU in a 10 s window gives 0.001, shown below as
    // 0.1000 % of one core.
    return (process_cpu() - cpu_before) / wall;
}

// A secret store without a keychain: storing fails as unsupported, lookup finds nothing and
// removal succeeds, so credentials have to live in private files.
class NoKeychain final : public SecretStore {
public:
    Result<void> store(std::string_view, std::string_view, std::string_view, KeychainPrompt) override
    {
        return Error::make(ErrorCode::Unsupported, {});
    }
    Result<std::optional<std::string>> lookup(std::string_view, std::string_view, KeychainPrompt) override
    {
        return std::optional<std::string> {};
    }
    Result<void> remove(std::string_view, std::string_view, KeychainPrompt) override { return {}; }
    void shut_down() override { }
};

bool fail(char const* what)
{
    std::fprintf(stderr, "connector_supervision_bench: %s\n", what);
    return false;
}

}

int main(int argc, char** argv)
{
    support::ignore_sigpipe();
    // The window in seconds comes from the first argument, or 10 without one; atof gives 0 for
    // text that is not a number.
    duration<double> const window(argc > 1 ? std::atof(argv[1]) : 10.0);
    // mkdtemp overwrites the six X's in place, so afterwards pattern holds the created folder's
    // path.
    char pattern[] = "/tmp/parvel-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return fail("no temporary folder"), 1;
    std::filesystem::path root(pattern);
    auto resources = root / "resources";
    std::filesystem::create_directories(resources / "runtime");
    // Puts the staged runtime into the temporary resources tree that the runtime lookup and the
    // start-up pass are given below.
    std::filesystem::copy_file(std::filesystem::path(PARVEL_STAGE_DIR) / "resources/runtime/lumaqcode-runtime",
        resources / "runtime/lumaqcode-runtime");
    auto config = root / "config";
    auto dir = config / "computer-connections";

    Configuration configuration {
        .installation_id = std::string(32, '1'), .registrations = {}, .auto_pair_blocked = {}
    };
    NoKeychain keychain;
    for (int i = 0; i < children; ++i) {
        char home[33];
        // Each child gets a distinct 32-digit hex home instance id, e.g. the first gets 31 zeros
        // followed by 1.
        std::snprintf(home, sizeof home, "%032x", i + 1);
        Registration r { .origin = "https://home.example",
            .home_instance_id = home,
            .connector_id = std::string(32, 'c'),
            .name = "bench",
            .paired_principal_id = std::string(32, 'd'),
            .credential_epoch = std::string(32, 'e'),
            .trust_epoch = std::string(32, 'f'),
            .storage = SecretStorage::PrivateFile,
            .enabled = true };
        // Every registration needs a saved credential under the secrets folder before any of them
        // is saved.
        if (save_credential(keychain, dir / "secrets", credential_key(r), r.storage, std::string(48, 't')).is_error())
            return fail("credential not saved"), 1;
        configuration.registrations.push_back(r);
    }
    if (save_registrations(dir, configuration).is_error())
        return fail("registrations not saved"), 1;
    auto runtime = locate_connector_runtime(resources, config).value();

    // Readers alone: the same children, nobody supervising them.
    std::vector<std::pair<std::unique_ptr<ConnectorProcess>, ConnectorLines>> bare;
    for (auto const& r : configuration.registrations) {
        auto command = connector_command(runtime, dir);
        command.argv.push_back("computer-connector");
        // Each bare child is asked to connect for its own home instance, with its output lines
        // capped at connector_line_limit.
        auto spawned = spawn_connector(
            command, { { "operation", "connect" }, { "home_instance_id", r.home_instance_id } }, connector_line_limit);
        if (spawned.is_error())
            return fail("child not started"), 1;
        bare.push_back(spawned.release_value());
    }
    // Measured while all bare children are held in the vector; clearing it afterwards releases
    // them before the supervised phase.
    double const readers_only = idle_core_share(window);
    bare.clear();

    ConnectorApp app {
        .manager = std::make_shared<ConnectorManager>(),
        .keychain = std::make_shared<NoKeychain>(),
        .identifier = std::string(development_identifier),
        .resources_dir = [resources] { return Result<std::filesystem::path>(resources); },
        .config_dir = [config] { return Result<std::filesystem::path>(config); },
        .local_home_origin = [] { return std::optional<std::string> {}; },
        .executable_path = [] { return std::optional<std::filesystem::path> {}; },
    };
    // The start-up pass reads the registrations saved above and starts each connector with a
    // supervisor.
    start_connectors_worker(app);
    double const supervised = idle_core_share(window);
    // Counts the children the manager reports as online after the supervised window.
    auto [views, auto_pairing] = snapshot_computers(*app.manager).value();
    int online = 0;
    for (auto const& view : views)
        online += view.state == "online";
    // The connectors are stopped before their folder is removed.
    stop_all_connectors(*app.manager);
    std::filesystem::remove_all(root);

    std::printf(
        "%d idle connector children over %.1f s (%d online under supervision)\n", children, window.count(), online);
    std::printf("  output readers only:        %.4f %% of one core\n", readers_only * 100);
    std::printf("  readers and supervisors:    %.4f %% of one core\n", supervised * 100);
    std::printf("  supervised / readers only:  %.2f\n", readers_only > 0 ? supervised / readers_only : 0.0);
    // The budget of 0.5 % written as a fraction of one core.
    std::printf("  budget 0.5 %% of one core:   %s\n", supervised < 0.005 ? "met" : "EXCEEDED");
    // The exit status depends only on whether every child came online, not on the budget.
    return online == children ? 0 : 1;
}
