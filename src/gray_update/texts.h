#pragma once

#include <string_view>

// What the canary channel says to the user, and the short codes the enrollment page matches.
namespace gray_update::texts {

// The rollout service.
inline constexpr std::string_view eligibility_failed = "无法核对灰度更新资格，请稍后重试或打开版本管理。";
inline constexpr std::string_view release_paused = "这台设备的更新已暂停或撤回，安装已停止。";
inline constexpr std::string_view download_failed = "无法下载或验签灰度更新，请稍后重试。";
inline constexpr std::string_view verify_failed = "灰度更新验签失败，安装已停止。";

// The stored secrets.
inline constexpr std::string_view credentials_unusable = "无法访问本机灰度凭据，请在版本管理中检查设备登记。";

// The update check on the canary channel.
inline constexpr std::string_view check_unavailable = "暂时无法检查更新，请稍后重试。";
inline constexpr std::string_view updater_unavailable = "更新组件不可用，请打开下载页查看最新版本。";
inline constexpr std::string_view release_metadata_invalid = "灰度更新元数据无效，请联系发布管理员。";

// The commands and windows.
inline constexpr std::string_view not_supported = "当前安装形式不支持灰度更新。";
inline constexpr std::string_view leave_failed = "无法退出灰度，请联网后重试。";
inline constexpr std::string_view leave_before_machine_code = "请先退出当前灰度，再复制机器码。";
inline constexpr std::string_view not_enrolled = "这台设备尚未登记。";
inline constexpr std::string_view versions_not_opened = "无法打开版本管理。";
inline constexpr std::string_view enrollment_window_not_opened = "无法打开设备登记窗口。";
// The application quit while the update's confirmation was open.
inline constexpr std::string_view quitting_before_an_answer = "应用正在退出，更新未安装。";

}
