/*
 * Holds the sentences the backend shows to the user. Fixed sentences are string_views over
 * literals, so a view never dangles. Sentences with a blank are small functions that join fixed
 * parts around their argument. Each call returns a new string, and each argument is inserted
 * unchanged.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Every sentence the local-home backend shows to the user.
namespace backend::texts {

// Loopback client, plain requests. The socket failures carry the system's detail separately.
inline constexpr std::string_view reply_unparsable = "后端应答无法解析";
inline constexpr std::string_view loopback_connect_failed = "无法连接本机服务";
inline constexpr std::string_view loopback_timed_out = "本机服务没有在时限内应答";
inline constexpr std::string_view loopback_io_failed = "与本机服务的连接出错";
inline constexpr std::string_view loopback_reply_not_text = "本机服务的应答不是有效的文本";
inline constexpr std::string_view loopback_reply_too_long = "本机服务的应答过长";
inline constexpr std::string_view port_unavailable = "无法在本机回环地址上取得端口";

// Loopback client, JSON exchange.
inline constexpr std::string_view exchange_no_answer = "本机服务没有应答";
inline constexpr std::string_view exchange_request_invalid = "本机配对请求无效";
inline constexpr std::string_view exchange_connection_unusable = "本机连接不可用";
inline constexpr std::string_view exchange_not_delivered = "本机配对请求没有送达";
inline constexpr std::string_view exchange_too_late = "本机服务没有及时应答";
inline constexpr std::string_view exchange_read_failed = "本机服务应答不可用";
inline constexpr std::string_view exchange_too_long = "本机服务应答过长";
inline constexpr std::string_view exchange_reply_invalid = "本机服务应答无效";
inline constexpr std::string_view exchange_redirect_refused = "本机配对拒绝重定向";

// Records.
inline constexpr std::string_view record_unsavable = "无法保存设置文件";
// Returned by add_server_address when an address does not reduce to an origin.
inline constexpr std::string_view address_not_allowed = "只能打开 https 地址，或这台电脑上的 http 地址";
// Returned by add_server_address when a new origin would pass max_saved_servers.
inline constexpr std::string_view too_many_servers = "列表里的服务太多了，先移除一些";
// Returned by home_page_path for any path that fails its checks.
inline constexpr std::string_view page_path_invalid = "页面地址不对";

// The start record and its ticket.
inline constexpr std::string_view backend_state_unavailable = "后端状态不可用";
inline constexpr std::string_view pairing_state_unavailable = "本机配对状态不可用";
inline constexpr std::string_view backend_changed = "本机后端已变化";
inline constexpr std::string_view backend_unverifiable = "无法核对本机后端";
inline constexpr std::string_view pairing_unverifiable = "无法核对本机配对";
inline constexpr std::string_view backend_stopped = "本机后端已停止";
inline constexpr std::string_view ticket_unavailable = "本机配对票据不可用";
inline constexpr std::string_view backend_changed_restart = "本机后端已变化，请重新启动本机服务";
inline constexpr std::string_view ticket_already_tried = "本机自动配对已尝试，请重新启动本机服务或手工配对";
inline constexpr std::string_view ticket_expired = "本机自动配对票据已过期，请重新启动本机服务或手工配对";

// Command line, environment and owner key.
inline std::string backend_json_missing(std::string_view key)
{
    // The key is inserted as given, for example "python" when that key is missing.
    return "backend.json 缺少 " + std::string(key);
}
inline std::string backend_json_not_absolute(std::string_view key)
{
    // Names the key whose value is present but not absolute.
    return "backend.json 的 " + std::string(key) + " 必须是绝对路径";
}
inline constexpr std::string_view owner_key_invalid = "所有者密钥文件内容不对；请从备份恢复，或在偏好设置里清空重来";
inline std::string owner_key_unsavable(std::string_view error)
{
    // The error text follows the colon unchanged; the file_exists, no_permission, disk_full and
    // file_not_created texts below fill this blank.
    return "无法保存所有者密钥：" + std::string(error);
}
inline constexpr std::string_view file_error = "无法读写本机服务的文件";
// Why the owner key could not be created, in the blank of owner_key_unsavable.
inline constexpr std::string_view file_exists = "文件已存在";
inline constexpr std::string_view no_permission = "没有权限";
inline constexpr std::string_view disk_full = "磁盘已满";
inline constexpr std::string_view file_not_created = "无法创建文件";

// Start sequence.
inline constexpr std::string_view ui_missing = "安装包里没有界面文件";
inline constexpr std::string_view ticket_invalid = "本机启动票据无效";
inline std::string spawn_failed(std::string_view error)
{
    return "后端启动失败：" + std::string(error);
}
inline constexpr std::string_view private_channel_unavailable = "本机启动私有通道不可用";
inline constexpr std::string_view ticket_not_delivered = "本机启动票据没有送达";
// How a child ended, in the blank of backend_exited.
inline std::string exit_code(int code)
{
    // Decimal code via std::to_string, for example 3 gives the prefix followed by "3"; the result
    // fills backend_exited.
    return "退出码 " + std::to_string(code);
}
inline std::string exit_signal(int signal)
{
    // Same shape as exit_code but for a signal number.
    return "信号 " + std::to_string(signal);
}
inline std::string backend_exited(std::string_view status)
{
    // The status sits inside full-width parentheses, so any exit_code or exit_signal text fits.
    return "后端已退出（" + std::string(status) + "），详见日志";
}
// The 90 is part of the fixed text and is not computed from any timeout here.
inline constexpr std::string_view backend_not_ready = "后端在 90 秒内没有应答，详见日志";
inline std::string backend_port_taken(std::uint16_t port)
{
    // The port is written in decimal, so 8080 appears as "8080" inside the sentence.
    return "本机端口 " + std::to_string(port) + " 被其他程序占用，后端没有就绪，详见日志";
}
inline constexpr std::string_view start_abandoned = "本机服务已停止";

// Requests to the local home.
inline constexpr std::string_view no_handover_code = "后端没有给出交接码";

// Acceptance check.
inline constexpr std::string_view runtime_unrunnable = "内置后端无法运行";
inline constexpr std::string_view model_client_not_started = "内置模型客户端无法启动";
inline constexpr std::string_view model_client_unavailable = "内置模型客户端不可用";
inline constexpr std::string_view model_client_check_failed = "内置模型客户端核验失败";
inline constexpr std::string_view instance_reply_invalid = "独立后端实例应答无效";
inline constexpr std::string_view version_mismatch = "随包后端显示的版本与应用不一致";
inline constexpr std::string_view account_reply_invalid = "独立后端账号应答无效";
inline constexpr std::string_view acceptance_failed = "独立后端或界面未能通过验收";
inline constexpr std::string_view handover_address_invalid = "交接地址无效";
inline constexpr std::string_view handover_failed = "独立安装登录交接失败";
// Ends in a full-width colon and carries no detail of its own.
inline constexpr std::string_view check_failed_prefix = "安装验收失败：";
inline constexpr std::string_view temp_folder_unusable = "临时文件夹不可用";
// Also ends in a full-width colon with no detail of its own.
inline constexpr std::string_view diagnostics_prefix = "独立安装临时后端诊断：";
// The runtime's own line for a start ticket it could not take, picked out of its log.
inline constexpr std::string_view runtime_ticket_refused_line = "本机启动票据不可用，服务未启动";

}
