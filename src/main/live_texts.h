#pragma once

#include <string>
#include <string_view>

// What the live window, its hooks, setup, the menu and the run events say.
namespace app::texts {

// Live window and consent window.
inline constexpr std::string_view login_address_invalid = "登录地址无效";
inline constexpr std::string_view consent_title = "连接 AI 应用";

// Connect flow.
inline constexpr std::string_view connection_gate_unavailable = "本机服务状态不可用，请稍后重试。";

// Lines on standard error: each ends where the error's text goes (support::log_failure).
inline std::string home_unopened_line(std::string_view address)
{
    return "无法打开 " + std::string(address) + ": ";
}
inline constexpr std::string_view app_window_unopened_line = "无法打开 Parvel 窗口: ";
inline constexpr std::string_view window_unopened_line = "无法打开窗口: ";
inline constexpr std::string_view release_page_unopened_line = "无法打开发布页: ";
inline constexpr std::string_view enrollment_window_unopened_line = "无法打开设备登记窗口: ";
inline constexpr std::string_view live_window_reload_failed_line = "无法重新连接主窗口: ";
inline constexpr std::string_view live_window_unopened_line = "无法打开主窗口: ";
inline constexpr std::string_view model_settings_unopened_line = "无法打开模型配置窗口: ";
inline constexpr std::string_view codex_unopened_line = "无法在 Codex 中打开会话: ";
inline constexpr std::string_view consent_window_unopened_line = "无法打开授权确认窗口: ";
// The menu's computers item writes the error's text alone.
inline constexpr std::string_view computers_window_unopened_line = "";
// The application cannot be built (no display, for one).
inline constexpr std::string_view start_failed_line = "Parvel failed to start: ";

// Setup and the first window.
inline constexpr std::string_view production_runtime_missing = "正式版缺少随包后端，请重新安装 Parvel";
inline constexpr std::string_view preview_title = "Parvel Dev · 界面预览";
inline constexpr std::string_view preview_page = "index.html?lang=zh-Hans";

}
