#include "main/later_work.h"

#include "main/live_texts.h"

#include <string>

namespace app {

namespace {

// Callers of the window entry points write the error themselves; workers have nobody to.
Error not_built(std::string_view what)
{
    return Error::make(ErrorCode::Unsupported, texts::not_built_yet(what));
}

}

Result<void> open_computers_window(AppHandle const&) { return not_built("连接的电脑"); }

}
