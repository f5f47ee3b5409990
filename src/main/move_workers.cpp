/*
 * Starts the move-out and move-in bodies on named platform workers. Each body gets the local
 * home's services, looked up inside the worker when it runs.
 */
#include "main/move_workers.h"

#include "local_home/home_move.h"
#include "main/local_home_wiring.h"

namespace app {

namespace {

void spawn_move_worker(char const* name, AppHandle const& app, void (*body)(local_home::Services&))
{
    // The handle and the body pointer are captured, and the services are fetched on the worker
    // itself, not before it starts.
    app.platform().workers().start(name, [app, body] { body(local_home_services(app)); });
}

}

void spawn_move_out_worker(AppHandle const& app)
{
    spawn_move_worker("move-out", app, local_home::export_move_package);
}

void spawn_move_in_worker(AppHandle const& app)
{
    spawn_move_worker("move-in", app, local_home::import_move_package);
}

}
