/*
 * Turns a progress snapshot into the page script that stores the snapshot on window and fires the
 * event the progress page listens for.
 */
#include "update_progress/update_phase.h"

#include "support/json.h"

namespace update_progress {

std::string_view phase_name(UpdatePhase phase)
{
    switch (phase) {
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Verifying: return "verifying";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::Restarting: return "restarting";
    }
    // Reached only for a value outside the enumerators, which is named as the first phase.
    return "downloading";
}

std::string progress_script(Snapshot const& snapshot)
{
    nlohmann::ordered_json value;
    value["version"] = snapshot.version;
    value["phase"] = phase_name(snapshot.phase);
    value["received"] = snapshot.received;
    value["total"] = snapshot.total ? nlohmann::ordered_json(*snapshot.total) : nlohmann::ordered_json(nullptr);
    auto json = support::to_compact_json(value);
    // A failed serialization gives an empty script, which every caller treats as nothing to send.
    if (json.is_error())
        return {};
    return "window.__parvelUpdateProgress=" + json.value() + ";window.dispatchEvent(new Event('parvel-update-progress'));";
}

}
