#pragma once

#include "platform/platform.h"
#include "support/result.h"

#include <string>

namespace stable_update {

// The update's message dialog, "Parvel 更新": with `confirm` the buttons "更新并重启" (Confirmed)
// and "稍后" (Refused); without, one OK button (Refused once closed: the answer means nothing).
// Either way Unanswered when the exit ended it, which is nobody's "later". It belongs to the
// window the person is using (where the menu that asked for the check is), else to the first
// shown of the windows versions, live, welcome, main. Blocks until the user answers: call it from
// a worker, never the main thread.
Result<platform::Confirmation> show_update_dialog(platform::Platform&, std::string const& message, bool confirm);

}
