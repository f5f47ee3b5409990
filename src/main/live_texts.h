#pragma once

#include <string>
#include <string_view>

// What the live window, its hooks, the connect flow, setup, the menu and the run events say.
namespace app::texts {

// Live window and consent window.
inline constexpr std::string_view login_address_invalid = "登录地址无效";
inline constexpr std::string_view consent_title = "连接 AI 应用";

// Connect flow.
inline constexpr std::string_view connection_gate_unavailable = "本机服务状态不可用，请稍后重试。";
inline std::string main_title_not_connected(std::string_view product, std::string_view e)
{
    return std::string(product) + " · 没有连上后端：" + std::string(e);
}

// Setup and the first window.
inline constexpr std::string_view production_runtime_missing = "正式版缺少随包后端，请重新安装 Parvel";
inline constexpr std::string_view preview_title = "Parvel Dev · 界面预览";
inline constexpr std::string_view preview_page = "index.html?lang=zh-Hans";

}
