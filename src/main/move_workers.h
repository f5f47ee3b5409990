#pragma once

#include "main/app_handle.h"

namespace app {

// The move-out and move-in workers, each on a detached thread of its own.
void spawn_move_out_worker(AppHandle const&);
void spawn_move_in_worker(AppHandle const&);

}
