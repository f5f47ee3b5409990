/*
 * Defines entry points that answer not built yet. The window openers return an Unsupported error
 * carrying the not-built text for their caller to write, the two move workers print that text to
 * standard error themselves, and uses_gray_channel answers false.
 */
#include "main/later_work.h"

#include "main/live_texts.h"

#include <cstdio>
#include <string>

namespace app {

namespace {

// Callers of the window entry points write the error themselves; workers have nobody to.
Error not_built(std::string_view what)
{
    return Error::make(ErrorCode::Unsupported, texts::not_built_yet(what));
}

void say_not_built(std::string_view what)
{
    std::fprintf(stderr, "%s\n", texts::not_built_yet(what).c_str());
}

}

Result<void> open_computers_window(AppHandle const&) { return not_built("连接的电脑"); }
Result<void> open_version_manager(AppHandle const&) { return not_built("版本管理"); }
Result<void> open_gray_enrollment_window(AppHandle const&) { return not_built("设备登记"); }
bool uses_gray_channel(AppHandle const&) { return false; }
void spawn_move_out_worker(AppHandle const&) { say_not_built("搬家导出"); }
void spawn_move_in_worker(AppHandle const&) { say_not_built("搬家导入"); }

}
