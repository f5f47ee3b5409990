#include "main/move_workers.h"

#include "main/shell_bridge.h"
#include "platform/detached_thread.h"
#include "shell/home_move.h"

#include <cstdio>
#include <cstdlib>

namespace app {

namespace {

void spawn_move_worker(char const* name, AppHandle const& app, void (*body)(shell::ShellServices&))
{
    auto started = platform::spawn_detached(name, [app, body] { body(shell_services(app)); });
    if (started.is_error()) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}

void spawn_move_out_worker(AppHandle const& app)
{
    spawn_move_worker("move-out", app, shell::export_move_package);
}

void spawn_move_in_worker(AppHandle const& app)
{
    spawn_move_worker("move-in", app, shell::import_move_package);
}

}
