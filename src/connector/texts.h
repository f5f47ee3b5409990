#pragma once

#include <string_view>

// User texts of the computer connector.
namespace connector::texts {

// Registration store.
inline constexpr std::string_view wrong_channel = "应用通道与本机秘密存储不一致，未启动电脑连接";
inline constexpr std::string_view config_dir_unknown = "无法找到本机配置";
inline constexpr std::string_view config_busy = "电脑配置忙，请重试";
inline constexpr std::string_view registrations_unreadable = "无法读取本机电脑配置";
inline constexpr std::string_view registrations_too_long = "电脑配置过长，未启动连接";
inline constexpr std::string_view registrations_damaged = "电脑配置损坏，未启动连接";
inline constexpr std::string_view registrations_invalid = "电脑配置身份无效，未启动连接";
inline constexpr std::string_view registrations_unserialisable = "无法保存电脑配置";
inline constexpr std::string_view auto_pair_block_unavailable = "本机自动配对停用记录不可用";
inline constexpr std::string_view no_such_registration = "没有这项本机配对";

// Credentials.
inline constexpr std::string_view identity_invalid = "电脑身份无效";
inline constexpr std::string_view credential_invalid = "电脑凭据无效";
inline constexpr std::string_view keychain_unreadable = "无法读取系统钥匙串中的电脑凭据";
inline constexpr std::string_view keychain_item_invalid = "系统钥匙串中的电脑凭据无效";
inline constexpr std::string_view keychain_not_saved = "无法将电脑凭据保存到系统钥匙串";
inline constexpr std::string_view keychain_not_deleted = "电脑连接已停用，但钥匙串凭据尚未删除，请重试移除";
inline constexpr std::string_view credential_file_unreadable = "无法读取电脑凭据";
inline constexpr std::string_view credential_file_unexaminable = "无法核对电脑凭据";
inline constexpr std::string_view credential_file_invalid = "电脑凭据文件无效";
inline constexpr std::string_view credential_file_permissions = "电脑凭据权限无效";
inline constexpr std::string_view credential_file_not_deleted = "电脑连接已停用，但凭据尚未删除，请重试移除";
inline constexpr std::string_view credential_deletion_unconfirmed = "无法确认电脑凭据已删除";

// Manager state.
inline constexpr std::string_view state_unreadable = "无法读取电脑状态";
inline constexpr std::string_view state_busy = "电脑状态忙，请重试";

// Child process.
inline constexpr std::string_view runtime_not_found = "无法找到连接器";
inline constexpr std::string_view runtime_config_not_found = "无法找到连接器配置";
inline constexpr std::string_view runtime_missing = "安装包尚未包含电脑连接器，请更新 App";
inline constexpr std::string_view dev_runtime_invalid = "本机开发连接器配置无效";
inline constexpr std::string_view connector_config_invalid = "连接器配置无效";
inline constexpr std::string_view connector_config_too_long = "连接器配置过长";
inline constexpr std::string_view connector_not_started = "无法启动电脑连接器，请更新 App";
inline constexpr std::string_view connector_pipes_missing = "连接器私有通道不可用";
inline constexpr std::string_view connector_config_not_taken = "连接器没有接收配置";
inline constexpr std::string_view connector_no_reply = "电脑连接器没有及时应答";
inline constexpr std::string_view connector_reply_invalid = "电脑连接器应答无效";
inline constexpr std::string_view connector_not_killed = "未能停止电脑连接器";
inline constexpr std::string_view connector_stop_unconfirmed = "未能确认电脑连接器已停止";

// Line protocol.
inline constexpr std::string_view connector_input_closed = "连接器私有通道已关闭";
inline constexpr std::string_view preview_command_lost = "画面分享命令未送达，请检查电脑连接";
inline constexpr std::string_view revocation_not_confirmed = "无法确认本机已撤销";
inline constexpr std::string_view home_identity_missing = "家没有提供有效的持久身份";
inline constexpr std::string_view home_protocol_incompatible = "家的电脑协议不兼容，请更新 App 或服务";
inline constexpr std::string_view pair_identity_mismatch = "配对身份与本机确认不一致，未保存凭据";
inline constexpr std::string_view pair_token_invalid = "配对凭据无效";
inline constexpr std::string_view pair_principal_invalid = "配对所有者身份无效";
inline constexpr std::string_view pair_credential_epoch_invalid = "配对凭据代次无效";
inline constexpr std::string_view pair_trust_epoch_invalid = "配对授权代次无效";
inline constexpr std::string_view pair_registration_invalid = "配对授权无效";
inline constexpr std::string_view folder_settings_not_saved = "无法保存本机文件夹设置";

// Home addresses.
inline constexpr std::string_view home_address_too_long = "家的地址过长";
inline constexpr std::string_view home_address_incomplete = "请填写完整的家的 HTTPS 地址";
inline constexpr std::string_view home_address_extras = "家的地址不能包含账号、密码、路径或查询参数";
inline constexpr std::string_view home_address_not_https = "请使用有效的 HTTPS 地址";
inline constexpr std::string_view plain_http_refused = "明文连接仅限本 App 当前启动并核对的本机服务；其它家请使用 HTTPS";

}
