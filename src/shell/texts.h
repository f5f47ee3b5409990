#pragma once

#include <string>
#include <string_view>

// What the shell says to pages and on standard error. Byte for byte; pages compare some of them.
namespace shell::texts {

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

// Fixed answers of host commands that this build does not offer.
inline constexpr std::string_view runner_add_unavailable = "这一版还不能把这台电脑接给 agent 用";
inline constexpr std::string_view site_fetch_unavailable = "这一版还没有这项功能";
inline constexpr std::string_view pair_link_unreachable = "unreachable";

// Shell windows and openers.
inline constexpr std::string_view no_such_window = "没有这个窗口";
inline constexpr std::string_view bad_address = "地址不对";
inline constexpr std::string_view web_addresses_only = "只能打开网页地址";
inline constexpr std::string_view no_such_folder = "没有这个文件夹";
inline constexpr std::string_view own_data_only = "只能显示 App 自己的数据";
inline constexpr std::string_view prefs_title = "偏好设置";
inline constexpr std::string_view welcome_title = "Parvel";

inline std::string computers_window_failed(std::string_view error)
{
    return "无法打开连接的电脑窗口: " + std::string(error);
}
inline std::string welcome_window_failed(std::string_view error)
{
    return "无法打开欢迎窗口: " + std::string(error);
}

// Saved homes.
inline constexpr std::string_view https_or_local_only = "只能打开 https 地址，或这台电脑上的 http 地址";
inline constexpr std::string_view too_many_servers = "列表里的服务太多了，先移除一些";
inline constexpr std::string_view https_only = "只能打开 https 地址";
inline constexpr std::string_view bad_page_path = "页面地址不对";
inline constexpr std::string_view bad_login_address = "登录地址无效";

// The answer of a command whose body this build does not have yet.
inline std::string not_built_yet(std::string_view command)
{
    return "这项功能还没有接入：" + std::string(command);
}

// gray_update_enroll answers its failures with short codes.
inline constexpr std::string_view enroll_unavailable = "unavailable";

// reveal_folder without a data folder to compare with.
inline constexpr std::string_view data_folder_unavailable = "无法找到 App 的数据文件夹";

// Linux has no Tailscale application folder to start; these are Tailscale's own pages.
inline constexpr std::string_view tailscale_download_page = "https://tailscale.com/download";
inline constexpr std::string_view tailscale_dns_page = "https://login.tailscale.com/admin/dns";

inline constexpr std::string_view sign_out_script
    = "fetch('/api/auth/sign-out',{method:'POST'}).finally(()=>location.replace('/login'))";

// The local server's lifecycle and installation.
inline constexpr std::string_view not_set_up = "这台电脑上还没有设置服务";
inline constexpr std::string_view no_local_service = "这个安装包里没有本机服务";
inline constexpr std::string_view install_cancelled = "cancelled";
inline std::string install_start_failed(std::string_view error)
{
    return "start: " + std::string(error);
}

}
