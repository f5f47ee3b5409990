#pragma once

#include <string_view>

// What the command layer answers pages itself. Byte for byte; pages compare some of them.
namespace commands::texts {

// Window checks.
inline constexpr std::string_view window_unreadable = "无法核对窗口";
inline constexpr std::string_view not_host_window = "这个窗口不能使用宿主命令";
inline constexpr std::string_view computers_window_unreadable = "无法核对本机设置窗口";
inline constexpr std::string_view not_computers_window = "只有本机电脑设置窗口可以使用此操作";
inline constexpr std::string_view only_prefs_opens_computers = "只有本机偏好设置可以打开电脑设置";
inline constexpr std::string_view model_window_unreadable = "无法验证配置窗口";
inline constexpr std::string_view not_model_window = "只有模型配置窗口可以使用此操作。";
inline constexpr std::string_view not_page_window = "此窗口无法执行该操作。";

// Asynchronous commands.
inline constexpr std::string_view busy = "正在设置";
// What a command without a failure text of its own answers when its task ends without a result.
inline constexpr std::string_view task_not_done = "操作没有完成，请稍后重试。";
// The commands' own failure texts for a task that ends without a result.
inline constexpr std::string_view restore_not_done = "本机恢复未完成，请检查当前服务状态";
inline constexpr std::string_view backup_not_done = "备份没有完成";
inline constexpr std::string_view erase_not_done = "抹除没有完成";
inline constexpr std::string_view computers_unreadable = "无法读取电脑状态";
inline constexpr std::string_view computer_not_removed = "未能移除电脑配对";
inline constexpr std::string_view home_identity_unchecked = "无法核对家的身份";
inline constexpr std::string_view pairing_not_done = "配对未完成";
inline constexpr std::string_view folder_settings_not_done = "本机文件夹设置无法完成";
inline constexpr std::string_view task_browser_unchanged = "无法更改任务浏览器设置";
inline constexpr std::string_view versions_unopened = "无法打开版本管理。";
inline constexpr std::string_view share_not_done = "画面分享操作未完成";

// Fixed answers of host commands that this build does not offer.
inline constexpr std::string_view runner_add_unavailable = "这一版还不能把这台电脑接给 agent 用";
inline constexpr std::string_view site_fetch_unavailable = "这一版还没有这项功能";
inline constexpr std::string_view pair_link_unreachable = "unreachable";

// gray_update_enroll answers its failures with short codes.
inline constexpr std::string_view enroll_unavailable = "unavailable";

}
