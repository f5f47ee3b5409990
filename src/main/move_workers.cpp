#include "main/move_workers.h"

#include "main/shell_bridge.h"
#include "shell/home_move.h"

namespace app {

namespace {

void spawn_move_worker(char const* name, AppHandle const& app, void (*body)(shell::ShellServices&))
{
    app.platform().workers().start(name, [app, body] { body(shell_services(app)); });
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
