#pragma once

#include <string>
#include <string_view>

// What the shell says to pages and dialogs. Byte for byte; pages compare some of them.
namespace shell::texts {

// Openers and opened links.
inline constexpr std::string_view bad_address = "地址不对";
inline constexpr std::string_view web_addresses_only = "只能打开网页地址";
inline constexpr std::string_view no_such_folder = "没有这个文件夹";
inline constexpr std::string_view own_data_only = "只能显示 App 自己的数据";
// Lines on standard error when an opened link cannot show its window; each ends where the
// error's text goes.
inline constexpr std::string_view computers_window_unopened_line = "无法打开连接的电脑窗口: ";
inline constexpr std::string_view welcome_window_unopened_line = "无法打开欢迎窗口: ";

// Saved homes.
inline constexpr std::string_view https_or_local_only = "只能打开 https 地址，或这台电脑上的 http 地址";
inline constexpr std::string_view too_many_servers = "列表里的服务太多了，先移除一些";
inline constexpr std::string_view https_only = "只能打开 https 地址";
inline constexpr std::string_view bad_page_path = "页面地址不对";
inline constexpr std::string_view bad_login_address = "登录地址无效";

// reveal_folder without a data folder to compare with.
inline constexpr std::string_view data_folder_unavailable = "无法找到 App 的数据文件夹";

// Linux has no Tailscale application folder to start; these are Tailscale's own pages.
inline constexpr std::string_view tailscale_download_page = "https://tailscale.com/download";
inline constexpr std::string_view tailscale_dns_page = "https://login.tailscale.com/admin/dns";

inline constexpr std::string_view sign_out_script
    = "fetch('/api/auth/sign-out',{method:'POST'}).finally(()=>location.replace('/login'))";

}
