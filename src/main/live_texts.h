#pragma once

#include <string>
#include <string_view>

// What the live window, its hooks, the connect flow, setup, the menu and the run events say.
namespace app::texts {

// Live window and consent window.
inline constexpr std::string_view login_address_invalid = "登录地址无效";
inline std::string live_reload_failed(std::string_view e) { return "无法重新连接主窗口: " + std::string(e); }
inline std::string live_open_failed(std::string_view e) { return "无法打开主窗口: " + std::string(e); }
inline constexpr std::string_view consent_title = "连接 AI 应用";
inline std::string consent_open_failed(std::string_view e) { return "无法打开授权确认窗口: " + std::string(e); }
inline std::string model_settings_open_failed(std::string_view e) { return "无法打开模型配置窗口: " + std::string(e); }
inline std::string codex_open_failed(std::string_view e) { return "无法在 Codex 中打开会话: " + std::string(e); }

// Connect flow.
inline constexpr std::string_view connection_gate_unavailable = "本机服务状态不可用，请稍后重试。";
inline std::string connect_failed(std::string_view e) { return "连接后端失败: " + std::string(e); }
inline std::string main_title_not_connected(std::string_view product, std::string_view e)
{
    return std::string(product) + " · 没有连上后端：" + std::string(e);
}

// Setup and the first window.
inline constexpr std::string_view production_runtime_missing = "正式版缺少随包后端，请重新安装 Parvel";
inline constexpr std::string_view preview_title = "Parvel Dev · 界面预览";
inline constexpr std::string_view preview_page = "index.html?lang=zh-Hans";
inline std::string cannot_open(std::string_view what, std::string_view e)
{
    return "无法打开 " + std::string(what) + ": " + std::string(e);
}

// Menu and run events.
inline std::string app_window_failed(std::string_view e) { return "无法打开 Parvel 窗口: " + std::string(e); }
inline std::string window_failed(std::string_view e) { return "无法打开窗口: " + std::string(e); }
inline std::string release_page_failed(std::string_view e) { return "无法打开发布页: " + std::string(e); }
inline std::string enrollment_failed(std::string_view e) { return "无法打开设备登记窗口: " + std::string(e); }

}
