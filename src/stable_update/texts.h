#pragma once

#include <string>
#include <string_view>

// What the stable update channel says to the user. Stable-channel failures send the user to the
// download page; the canary channel brings its own texts.
namespace stable_update::texts {

inline constexpr std::string_view dialog_title = "Parvel 更新";
inline constexpr std::string_view accept_button = "更新并重启";
inline constexpr std::string_view later_button = "稍后";
inline constexpr std::string_view confirm_note = "安装后 App 会自动重启，本机正在进行的对话会中断。";

inline constexpr std::string_view gate_busy = "另一个版本操作正在进行，请稍后重试。";
inline constexpr std::string_view updater_unavailable = "更新组件不可用，请打开下载页查看最新版本。";
inline constexpr std::string_view check_failed = "无法检查更新，请稍后重试。";
inline constexpr std::string_view package_url_invalid = "更新包地址无效，请从下载页安装。";
inline constexpr std::string_view up_to_date = "Parvel 已经是最新版本。";
inline constexpr std::string_view no_canary_update = "这台设备目前没有可用的灰度更新。";
inline constexpr std::string_view window_failed = "无法打开更新窗口。";

inline constexpr std::string_view download_failed = "无法下载或验签更新，请稍后重试或从下载页安装。";
inline constexpr std::string_view install_failed = "无法安装更新，请稍后重试或从下载页安装。";
inline constexpr std::string_view install_task_failed = "无法完成安装，请稍后重试。";

// The steps' own failures; the flow shows download_failed or install_failed in their place.
inline constexpr std::string_view download_step_failed = "无法下载更新。";
inline constexpr std::string_view signature_format_invalid = "签名格式无效。";
inline constexpr std::string_view package_signature_invalid = "更新包签名无效。";
inline constexpr std::string_view package_invalid = "更新包无效。";
inline constexpr std::string_view install_step_failed = "无法安装更新。";

// The confirmation: "下载并安装 Parvel <version>？", a blank line, then the note.
std::string confirm_message(std::string_view version);

}
