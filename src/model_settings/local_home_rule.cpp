#include "model_settings/local_home_rule.h"

namespace model_settings {

bool local_home_wants_restart(bool own_home_running, backend::LocalState const& state, std::uint64_t now_ms)
{
    if (own_home_running)
        return true;
    bool hold_over = !state.held || (state.held_until && now_ms >= *state.held_until);
    return state.installed && state.run && hold_over;
}

}
