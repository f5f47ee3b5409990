/*
 * Decides whether a model settings save restarts the local home.
 */
#include "model_settings/local_home_rule.h"

namespace model_settings {

bool local_home_wants_restart(bool own_home_running, backend::LocalState const& state, std::uint64_t now_ms)
{
    return own_home_running || backend::local_home_meant_to_run(state, now_ms);
}

}
