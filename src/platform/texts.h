#pragma once

#include <string>
#include <string_view>

// Texts the platform layer gives pages and the user.
namespace platform::texts {

inline std::string command_not_found(std::string_view name)
{
    return "没有名为“" + std::string(name) + "”的命令";
}
inline std::string command_dropped(std::string_view name)
{
    return "命令“" + std::string(name) + "”没有给出结果";
}
inline constexpr std::string_view bridge_message_invalid = "无法读取页面发来的调用";
inline std::string arguments_unreadable(std::string_view name)
{
    return "无法读取命令“" + std::string(name) + "”的参数";
}
inline std::string framework_refused(std::string_view what)
{
    return "此页面没有权限使用“" + std::string(what) + "”";
}
inline constexpr std::string_view window_not_found = "找不到这个窗口";
inline constexpr std::string_view window_exists = "已有同名的窗口";
inline constexpr std::string_view display_unavailable = "无法连接桌面的显示";
// The line on standard error when the ready handler fails; it ends where the error's text goes.
inline constexpr std::string_view setup_failed_line = "Failed to setup app: ";
inline constexpr std::string_view dialog_cancel = "取消";
inline constexpr std::string_view dialog_ok = "好";
inline constexpr std::string_view opener_failed = "无法用系统默认程序打开";
inline constexpr std::string_view main_thread_timed_out = "主线程没有及时响应";
inline constexpr std::string_view main_thread_gone = "应用正在退出";
// The menus every window carries before the application's own.
inline constexpr std::string_view menu_file = "文件";
inline constexpr std::string_view menu_close_window = "关闭窗口";
inline std::string menu_quit(std::string_view product)
{
    return "退出 " + std::string(product);
}
inline constexpr std::string_view menu_window = "窗口";
inline constexpr std::string_view menu_minimize = "最小化";
inline constexpr std::string_view menu_zoom = "缩放";
inline constexpr std::string_view menu_help = "帮助";
inline std::string menu_about(std::string_view product)
{
    return "关于 " + std::string(product);
}
// The window buttons of a page that draws its own title area.
inline constexpr std::string_view button_close = "关闭";
inline constexpr std::string_view button_minimize = "最小化";
inline constexpr std::string_view button_maximize = "最大化";
inline std::string unknown_permission(std::string_view name)
{
    return "未知的权限“" + std::string(name) + "”";
}
inline std::string task_cancelled(unsigned long long id)
{
    return "后台任务 " + std::to_string(id) + " 已被取消";
}
inline std::string task_failed(unsigned long long id)
{
    return "后台任务 " + std::to_string(id) + " 失败";
}

}
