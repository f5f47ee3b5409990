#pragma once

#include "stable_update/update_release.h"
#include "stable_update/update_services.h"

#include <string>
#include <variant>

namespace stable_update {

struct FlowDeclined { };
// The exit ended the confirmation: nobody declined, and nothing was reported or changed.
struct FlowUnanswered { };
struct FlowFailed {
    std::string text; // for the user; the progress window is already gone
};
// Only in tests, whose restart returns.
struct FlowRestarted { };
using FlowOutcome = std::variant<FlowDeclined, FlowUnanswered, FlowFailed, FlowRestarted>;

// A found release: the confirmation, the progress window, the download, the verification, the
// installation, then the children stopped and the process restarted. Runs on a worker and
// blocks throughout; a successful installation does not return (the restart replaces the
// process). The caller shows a failure's text (or, for the canary command, hands it on).
FlowOutcome run_release_flow(UpdateServices const&, Release const&);

}
