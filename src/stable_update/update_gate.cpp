/*
 * Claims the gate with one atomic swap; a caller that found the flag already true gets Busy.
 */
#include "stable_update/update_gate.h"

#include "stable_update/texts.h"

namespace stable_update {

Result<GateHolder> try_acquire_update_gate(UpdateGate const& gate)
{
    if (gate.busy->exchange(true))
        return Error::make(ErrorCode::Busy, std::string(texts::gate_busy), "update gate held");
    return GateHolder(gate.busy);
}

}
