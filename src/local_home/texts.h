/*
 * Holds the user-facing strings of the local home as string_view constants, plus small functions
 * that insert run-time values into fixed wording. They are grouped by the feature that shows them.
 * The constants are inline constexpr, so each has a single definition in every translation unit
 * that includes this header.
 */
#pragma once

#include <string>
#include <string_view>

// What the local home says to pages and dialogs. Byte for byte; pages compare some of them.
namespace local_home::texts {

// The desktop client's windows.
inline constexpr std::string_view no_such_window = "没有这个窗口";
inline constexpr std::string_view prefs_title = "偏好设置";
inline constexpr std::string_view welcome_title = "Parvel";

// The local home's lifecycle and installation.
inline constexpr std::string_view not_set_up = "这台电脑上还没有设置服务";
inline constexpr std::string_view no_local_service = "这个安装包里没有本机服务";
// Unlike its neighbours, this is a plain English word rather than a translated sentence.
inline constexpr std::string_view install_cancelled = "cancelled";
// Puts a fixed tag in front of the start error; an empty error leaves only the tag and colon.
inline std::string install_start_failed(std::string_view error)
{
    return "start: " + std::string(error);
}
inline std::string main_title_not_connected(std::string_view product, std::string_view e)
{
    return std::string(product) + " · 没有连上后端：" + std::string(e);
}
// On standard error when a start fails; it ends where the error's text goes.
inline constexpr std::string_view connect_failed_line = "连接后端失败: ";

// Backups, their settings and the restore.
inline constexpr std::string_view backup_file_unavailable = "无法创建私有备份文件，或同名备份已存在";
inline constexpr std::string_view backup_permissions_failed = "无法限制备份文件权限";
inline constexpr std::string_view backup_incomplete = "备份没有完成";
// This is the answer of a second backup while State::backup_busy is set (local_backup.h).
inline constexpr std::string_view backup_busy = "上一次备份还没有结束，等它完成后再试。";
// A backup made whose copy into copyTo failed, with the system's reason.
inline std::string backup_not_copied(std::string_view folder, std::string_view archive, std::string_view reason)
{
    // The folder is placed inside the fixed wording, the archive inside full-width parentheses,
    // and the system's reason is appended last.
    return "备份已做好，但没能复制到 " + std::string(folder) + "（" + std::string(archive) + "）："
        + std::string(reason);
}
inline constexpr std::string_view erase_incomplete = "抹除没有完成";
inline constexpr std::string_view pick_existing_folder = "要选一个已有的文件夹";
// no_such_backup answers a file that does not resolve; only_backups_here answers one with a wrong
// name or one outside the backup folders (accepted_archive).
inline constexpr std::string_view no_such_backup = "没有这份备份";
inline constexpr std::string_view only_backups_here = "只能从这里的备份恢复";
// restore_cancelled answers a refused confirmation; restore_not_asked answers a confirmation that
// the exit ended.
inline constexpr std::string_view restore_cancelled = "已取消恢复";
inline constexpr std::string_view restore_not_asked = "应用正在退出，没有恢复";
inline constexpr std::string_view restore_title = "恢复这份家的备份";
// The message is two adjacent literals joined into one string; the split falls mid-sentence, and
// \n\n leaves a blank line between paragraphs.
inline constexpr std::string_view restore_message = "恢复聊天、设置等家数据；备份中的额外文件另存保留，供你找回。当前家"
                                                    "数据会在旁边保留。\n\n恢复后，已连接的电脑需要重新配对。";
inline constexpr std::string_view restore_confirm = "确认恢复";
// run_home_restore uses the first two texts before any result is read, and the last three after.
inline constexpr std::string_view restore_not_started = "无法启动随包恢复程序；原来的家没有被本机界面修改";
inline constexpr std::string_view restore_channel_unavailable = "恢复程序私有通道不可用";
inline constexpr std::string_view restore_no_result = "恢复程序没有给出有效结果；请检查当前服务状态后重试";
inline constexpr std::string_view restore_unconfirmed = "无法核对恢复程序是否完成";
inline constexpr std::string_view restore_failed
    = "恢复未完成，请检查备份和本机服务状态后重试；本机界面不会删除原来的家";

// Moving a home out and in: the move workers' dialogs and the runtime call's failures.
inline constexpr std::string_view move_package_filter = "Parvel 搬家包";
inline constexpr std::string_view move_package_extension = "tar.gz";
inline constexpr std::string_view move_open_title = "选择搬家包";
inline constexpr std::string_view move_save_title = "保存搬家包";
inline constexpr std::string_view import_title = "导入搬家包";
inline constexpr std::string_view import_has_data
    = "这台电脑上的家里已经有数据。要用搬家包替换吗？原来的会挪到旁边留着，不删。";
inline constexpr std::string_view import_replace = "替换";
// This is a fragment of import_has_data, so a search for the marker also matches the full message.
inline constexpr std::string_view import_has_data_marker = "已经有数据";
inline constexpr std::string_view import_done_title = "导入好了";
inline constexpr std::string_view import_failed_title = "导入没有完成";
inline constexpr std::string_view move_out_title = "搬家";
inline constexpr std::string_view nothing_to_move = "这台电脑上还没有可以搬的家。";
inline constexpr std::string_view move_out_message
    = "把这台电脑上的家导出成一个搬家包，在新的地方导入。\n\n导出后这里不再启动它（同一个空间不能在两处同时接活）；这里"
      "的数据挪到旁边留着，不删。手机、AI 应用到新家要重新连，模型要重新填。";
inline constexpr std::string_view move_out_confirm = "导出并停用这里";
inline constexpr std::string_view move_out_failed_title = "搬家没有完成";
inline constexpr std::string_view move_not_done = "没有完成";
inline constexpr std::string_view move_no_result = "后端没有给出结果";
inline constexpr std::string_view move_busy = "上一次搬家还没有结束，等它完成后再试。";
inline constexpr std::string_view move_service_busy = "本机服务正忙，请稍后再试。";
inline constexpr std::string_view move_package_in_home = "搬家包不能放在家的文件夹里，请选一个家以外的位置。";
// The title of the application's own submenu, which the move texts name.
inline std::string_view app_menu_title(bool production)
{
    // production chooses between the two submenu titles; import_done and move_out_done take the
    // result as menu_title.
    return production ? "工作区" : "开发版";
}
inline std::string import_done(std::string_view menu_title)
{
    return "聊天、记忆、agent 和成员都搬过来了。手机、AI 应用要重新连；模型在「" + std::string(menu_title)
        + " → 模型连接…」重新填。";
}
inline std::string move_out_done(
    std::string_view package, std::string_view product, std::string_view menu_title, std::string_view kept_data)
{
    // The parts go in this order: package path, product, menu title, then kept_data appended as
    // given after the instructions.
    return "搬家包在 " + std::string(package) + "。\n\n在新的地方打开 " + std::string(product) + "，用菜单「"
        + std::string(menu_title) + " → 从搬家包导入…」导入它。" + std::string(kept_data);
}
inline std::string kept_data(std::string_view moved_folder)
{
    return "这里的数据留在 " + std::string(moved_folder) + "。";
}
inline std::string home_not_set_aside(std::string_view home)
{
    return "这里的数据没能挪到旁边，还留在 " + std::string(home) + "。这里已经停用，请不要在这里再启动它。";
}
inline std::string move_runtime_not_run(std::string_view error)
{
    return "后端没能运行：" + std::string(error);
}

// Finding the home runtime for its one-shot programs.
inline constexpr std::string_view runtime_resources_missing = "无法找到连接器";
inline constexpr std::string_view runtime_config_missing = "无法找到连接器配置";
inline constexpr std::string_view runtime_not_packaged = "安装包尚未包含电脑连接器，请更新 App";
inline constexpr std::string_view runtime_dev_config_invalid = "本机开发连接器配置无效";

// The diagnostics report.
inline constexpr std::string_view diagnostics_status = "状态：";
inline constexpr std::string_view diagnostics_environment = "这台电脑上的环境：";
inline constexpr std::string_view diagnostics_log = "后端日志（末尾）：";
// The tools the diagnostics look for: the name shown, what needs the tool, how to get it.
inline constexpr std::string_view browser_tool_name = "Chrome 一类浏览器";
inline constexpr std::string_view browser_tool_use = "agent 操作网页";
inline constexpr std::string_view browser_tool_hint
    = "装 Chromium（在终端运行 sudo apt install chromium），或 Google Chrome、Edge、Brave";
inline constexpr std::string_view git_tool_use = "开发 agent 在项目副本里改代码";
inline constexpr std::string_view git_tool_hint = "在终端运行 sudo apt install git";
inline constexpr std::string_view claude_tool_use = "agent 用 Claude Code 当执行引擎";
inline constexpr std::string_view claude_tool_hint = "按 Anthropic 的说明安装，并运行 claude 登录";
inline constexpr std::string_view opencode_tool_use = "开发 agent 用 OpenCode 当执行引擎";
inline constexpr std::string_view opencode_tool_hint = "按 opencode.ai 的说明安装";
inline constexpr std::string_view tailscale_tool_use = "手机和别的电脑连进这台电脑上的服务";
inline constexpr std::string_view tailscale_tool_hint = "从 tailscale.com 下载安装并登录";
inline std::string check_found(std::string_view name, std::string_view path)
{
    // Marks a found tool with a check sign, then its name and path joined by a full-width colon.
    return "✓ " + std::string(name) + "：" + std::string(path);
}
inline std::string check_missing(std::string_view name, std::string_view use, std::string_view hint)
{
    // Marks a missing tool with a cross sign and puts its use and hint in full-width parentheses
    // after a fixed phrase.
    return "✗ " + std::string(name) + "：没有找到（" + std::string(use) + "要用；" + std::string(hint) + "）";
}

}
