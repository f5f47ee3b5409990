/*
 * User-facing messages of the model settings, grouped by the settings file, saving and the model
 * list fetch. Each is an inline constexpr view, so every unit that includes the header shares one
 * definition with static storage. Only the HTTP status message is built at run time.
 */
#pragma once

#include <string>
#include <string_view>

// What the model settings say to the user.
namespace model_settings::texts {

// The settings file.
inline constexpr std::string_view file_unreadable = "无法读取模型配置。";
// Views of string literals stay valid for the whole program, so callers may keep them or copy them
// into errors with std::string(...).
inline constexpr std::string_view stored_list_broken = "已保存的模型列表无法读取。请恢复配置后再试。";
inline constexpr std::string_view model_list_invalid = "模型列表无效，请重新打开设置。";
inline constexpr std::string_view choose_default = "请选择一个默认模型。";
inline constexpr std::string_view config_dir_invalid = "配置目录无效";
inline constexpr std::string_view config_dir_not_created = "无法创建模型配置目录";
inline constexpr std::string_view file_not_saved = "无法保存模型配置";

// Saving.
inline constexpr std::string_view settings_busy = "模型配置暂时不可用，请重试。";
inline constexpr std::string_view entry_invalid = "请填写有效的地址、模型名和 API Key，内容不能换行。";
inline constexpr std::string_view service_without_models = "请为每个模型服务选择至少一个模型。";
inline constexpr std::string_view address_incomplete = "请填写完整的模型服务地址。";
// The literal is split across two lines only for width; it is still one constexpr view.
inline constexpr std::string_view address_not_plain_http
    = "模型地址应使用 http 或 https，并且不包含账号、密码或查询参数。";
inline constexpr std::string_view saved_service_changed = "模型服务的已保存配置已变更，请重新打开设置。";
inline constexpr std::string_view key_required = "请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。";

// The model list fetch.
inline constexpr std::string_view settings_unreachable = "无法访问模型配置。";
inline constexpr std::string_view fetch_input_invalid = "模型配置或 API Key 无效。";
inline constexpr std::string_view fetch_address_invalid = "请填写有效的 HTTP 或 HTTPS 模型服务地址。";
inline constexpr std::string_view client_not_built = "无法建立模型服务连接。";
inline constexpr std::string_view fetch_timed_out = "获取模型列表超时，请稍后重试。";
inline constexpr std::string_view fetch_failed = "无法获取模型列表，请检查服务地址或手动填写模型 ID。";
inline constexpr std::string_view fetch_refused = "服务拒绝访问模型列表，请确认 API Key 有效。";
inline constexpr std::string_view fetch_redirected = "服务返回了重定向，请填写实际的服务地址。";
inline constexpr std::string_view list_too_large = "模型列表过大。你可以手动填写模型 ID。";
inline constexpr std::string_view list_unusable = "服务未返回可用的模型列表。你可以手动填写模型 ID。";
// Returns an owned std::string, not a view, because the text is assembled on each call.
// std::to_string writes the status in decimal, so 404 appears as "HTTP 404" inside the brackets.
inline std::string fetch_status(long status)
{
    return "服务未返回模型列表（HTTP " + std::to_string(status) + "）。你可以手动填写模型 ID。";
}

}
