#pragma once

#include <string>
#include <string_view>

// What the live window, its hooks, setup, the menu and the run events say.
namespace app::texts {

// Live window and consent window.
inline constexpr std::string_view login_address_invalid = "登录地址无效";
inline constexpr std::string_view consent_title = "连接 AI 应用";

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

// The application menu's items.
inline constexpr std::string_view menu_connect = "连接本机后端";
inline constexpr std::string_view menu_models = "模型配置…";
inline constexpr std::string_view menu_computers = "连接的电脑…";
inline constexpr std::string_view menu_desktop_preview = "桌面界面（示例数据）";
inline constexpr std::string_view menu_characters = "史莱姆外观";
inline constexpr std::string_view menu_settings = "偏好设置…";
inline constexpr std::string_view menu_welcome = "添加或切换服务…";
inline constexpr std::string_view menu_move_out = "搬家：导出并停用这里…";
inline constexpr std::string_view menu_move_in = "从搬家包导入…";
inline constexpr std::string_view menu_preferences_preview = "偏好设置预览（示例数据）";
inline constexpr std::string_view menu_versions = "版本管理";
inline constexpr std::string_view menu_check_update = "检查更新…";
inline constexpr std::string_view menu_latest_download = "下载最新版本…";
inline constexpr std::string_view menu_stable_download = "公开稳定版下载…";
inline constexpr std::string_view menu_releases = "管理 GitHub 发布…";

// Window titles.
inline constexpr std::string_view model_settings_title = "配置模型";
inline std::string versions_title(std::string_view product)
{
    return std::string(product) + " · 版本管理";
}
inline constexpr std::string_view enrollment_title = "Parvel · 设备登记";
inline constexpr std::string_view characters_title = "Parvel Dev · 史莱姆外观";
inline constexpr std::string_view preferences_preview_title = "Parvel Dev · 偏好设置预览";

// Setup and the first window.
inline constexpr std::string_view production_runtime_missing = "正式版缺少随包后端，请重新安装 Parvel";
inline constexpr std::string_view preview_title = "Parvel Dev · 界面预览";
inline constexpr std::string_view preview_page = "index.html?lang=zh-Hans";

}
