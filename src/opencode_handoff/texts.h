#pragma once

#include <string>
#include <string_view>

// What the hand-off of a home session to OpenCode says when it fails.
namespace opencode_handoff::texts {

inline constexpr std::string_view desktop_unsupported = "本机 OpenCode 桌面版暂不支持此会话交接";
inline constexpr std::string_view working_dir_invalid = "工作目录无效";
inline constexpr std::string_view cli_not_found = "找不到 OpenCode CLI";
inline constexpr std::string_view launch_dir_invalid = "启动目录无效";
inline constexpr std::string_view terminal_failed = "终端没有打开会话";
inline constexpr std::string_view file_error = "无法写入启动脚本";
// The line on standard error; it ends where the failure's text goes.
inline constexpr std::string_view handoff_failed_line = "无法在 OpenCode 中打开会话: ";

}
