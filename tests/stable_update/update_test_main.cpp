// The update test's own build of the program: the same run as the application's, with the
// updater settings and fault injection the test names in its environment.
#include "main/run_desktop.h"
#include "main/update_wiring.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    // The updater settings (loopback endpoints, the test's key and certificate authority) come
    // from the file the test names.
    if (char const* path = std::getenv("PARVEL_TEST_UPDATER_SETTINGS")) {
        std::ifstream file(path);
        app::override_updater_section(nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(file), {})));
    }
    // Fault injection: the rename fallback instead of the exchange, a kill at a step of the swap,
    // a shorter stall limit for the download.
    stable_update::InstallOptions install;
    stable_update::TransferLimits transfer;
    auto const* swap = std::getenv("PARVEL_TEST_SWAP");
    install.allow_exchange = !swap || std::string_view(swap) != "fallback";
    if (char const* kill_at = std::getenv("PARVEL_TEST_KILL_AT")) {
        std::string_view const name = kill_at;
        auto const step = name == "staged" ? stable_update::SwapStep::Staged
            : name == "aside"              ? stable_update::SwapStep::OldRootAside
                                           : stable_update::SwapStep::NewRootIn;
        install.on_step = [step](stable_update::SwapStep reached) {
            if (reached == step)
                ::kill(::getpid(), SIGKILL);
        };
    }
    if (char const* stall = std::getenv("PARVEL_TEST_DOWNLOAD_STALL_MS"))
        transfer.download_stall = std::chrono::milliseconds(std::atoi(stall));
    app::override_update_limits(std::move(install), transfer);
    return app::run_desktop(argc, argv);
}
