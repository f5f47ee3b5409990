#pragma once

#include "platform/platform.h"
#include "support/result.h"

#include <string>

namespace stable_update {

// The update's message dialog, "Parvel 更新": with `confirm` the buttons "更新并重启" (true) and
// "稍后" (false); without, one OK button (the answer means nothing). It belongs to the window the
// person is using (where the menu that asked for the check is), else to the first shown of the
// windows versions, live, welcome, main. Blocks until the user answers: call it from a worker,
// never the main thread.
Result<bool> show_update_dialog(platform::Platform&, std::string const& message, bool confirm);

}
