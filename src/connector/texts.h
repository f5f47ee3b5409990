/*
 * Holds every user-facing sentence of the computer connector as compile-time string views, grouped
 * by the area that reports them, plus three small builders that join a home, a computer or folder,
 * and a note into one dialog message. The constants are inline constexpr, so each has one
 * definition across all translation units that include the header, and reading one allocates
 * nothing. The builders return std::string because string_view has no operator+ with a literal.
 * Every argument is copied into the result, so the views passed in need only live until the call
 * returns.
 */
#pragma once

#include <string>
#include <string_view>

// User texts of the computer connector.
namespace connector::texts {

// Registration store.
inline constexpr std::string_view wrong_channel = "应用通道与本机秘密存储不一致，未启动电脑连接";
// The registration-store texts cover, in order: no configuration folder, a busy configuration, an
// unreadable file, a file that is too long, a damaged one, one with invalid identities, a failed
// save, an unavailable auto-pairing block record, and a pairing that does not exist.
inline constexpr std::string_view config_dir_unknown = "无法找到本机配置";
// Asks for a retry rather than reporting damage, which sets a busy configuration apart from an
// unreadable or damaged one.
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
// These two are general; the keychain and credential-file groups below name the storage involved,
// so the person can tell the system keychain from the private-file fallback.
inline constexpr std::string_view credential_invalid = "电脑凭据无效";
inline constexpr std::string_view keychain_unreadable = "无法读取系统钥匙串中的电脑凭据";
inline constexpr std::string_view keychain_item_invalid = "系统钥匙串中的电脑凭据无效";
inline constexpr std::string_view keychain_not_saved = "无法将电脑凭据保存到系统钥匙串";
// This text, and credential_file_not_deleted below, tell the person that the connection has
// already stopped while the credential is still stored, and ask for the removal to be retried
// rather than for a new pairing.
inline constexpr std::string_view keychain_not_deleted = "电脑连接已停用，但钥匙串凭据尚未删除，请重试移除";
inline constexpr std::string_view credential_file_unreadable = "无法读取电脑凭据";
inline constexpr std::string_view credential_file_unexaminable = "无法核对电脑凭据";
inline constexpr std::string_view credential_file_invalid = "电脑凭据文件无效";
// The modes a person is told about appear in private_file_note below; keep the two texts
// consistent if the file's modes change.
inline constexpr std::string_view credential_file_permissions = "电脑凭据权限无效";
inline constexpr std::string_view credential_file_not_deleted = "电脑连接已停用，但凭据尚未删除，请重试移除";
inline constexpr std::string_view credential_deletion_unconfirmed = "无法确认电脑凭据已删除";
// The stray list is the record of keychain credentials still awaiting cleanup; one text is for
// reading that record, the other for saving it.
inline constexpr std::string_view stray_list_unreadable = "无法读取待清理的钥匙串凭据清单";
inline constexpr std::string_view stray_list_not_saved = "无法记录待清理的钥匙串凭据";

// Manager state.
inline constexpr std::string_view state_unreadable = "无法读取电脑状态";
// Like config_busy, this asks for a retry, so it describes contention rather than a broken state.
inline constexpr std::string_view state_busy = "电脑状态忙，请重试";

// Child process.
inline constexpr std::string_view runtime_not_found = "无法找到连接器";
inline constexpr std::string_view runtime_config_not_found = "无法找到连接器配置";
// runtime_missing and connector_not_started both end by asking the person to update the app. The
// other child-process texts name a specific step: finding the runtime, taking the configuration,
// the private pipes, the reply, or stopping the process.
inline constexpr std::string_view runtime_missing = "安装包尚未包含电脑连接器，请更新 App";
inline constexpr std::string_view dev_runtime_invalid = "本机开发连接器配置无效";
inline constexpr std::string_view connector_config_invalid = "连接器配置无效";
inline constexpr std::string_view connector_config_too_long = "连接器配置过长";
inline constexpr std::string_view connector_not_started = "无法启动电脑连接器，请更新 App";
inline constexpr std::string_view connector_pipes_missing = "连接器私有通道不可用";
inline constexpr std::string_view connector_config_not_taken = "连接器没有接收配置";
// connector_no_reply and connector_reply_invalid are separate so that a late reply and a malformed
// reply read differently.
inline constexpr std::string_view connector_no_reply = "电脑连接器没有及时应答";
inline constexpr std::string_view connector_reply_invalid = "电脑连接器应答无效";
inline constexpr std::string_view connector_not_killed = "未能停止电脑连接器";
inline constexpr std::string_view connector_stop_unconfirmed = "未能确认电脑连接器已停止";

// Line protocol.
inline constexpr std::string_view connector_input_closed = "连接器私有通道已关闭";
inline constexpr std::string_view preview_command_lost = "画面分享命令未送达，请检查电脑连接";
inline constexpr std::string_view revocation_not_confirmed = "无法确认本机已撤销";
// The pair_* texts each name one field of a pairing answer that can fail on its own: the identity
// match, the token, the principal, the credential epoch, the trust epoch and the registration.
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
// The address texts go from general to specific: too long, incomplete, extra parts, not HTTPS.
inline constexpr std::string_view home_address_incomplete = "请填写完整的家的 HTTPS 地址";
// The text lists the parts that are refused: account, password, path and query parameters.
inline constexpr std::string_view home_address_extras = "家的地址不能包含账号、密码、路径或查询参数";
inline constexpr std::string_view home_address_not_https = "请使用有效的 HTTPS 地址";
// The text allows plain HTTP only for the local service that this app started and checked in the
// current run; every other home must use HTTPS.
inline constexpr std::string_view plain_http_refused
    = "明文连接仅限本 App 当前启动并核对的本机服务；其它家请使用 HTTPS";

// Pairing.
inline constexpr std::string_view too_many_previews = "待确认的配对过多，请稍后重试";
inline constexpr std::string_view app_exiting = "App 正在退出";
inline constexpr std::string_view preview_unknown = "请先重新核对家的身份";
inline constexpr std::string_view preview_expired = "身份预览已过期，请重新核对";
// The text promises a computer name and a 12-character pairing code; if the accepted code length
// changes, change this sentence too.
inline constexpr std::string_view pair_input_invalid = "请填写电脑名称和 12 位配对码";
inline constexpr std::string_view home_already_paired = "此家已有本机配对，请先移除旧配对";
inline constexpr std::string_view registrations_full = "本机配对数量已达上限，请先移除旧配对";
inline constexpr std::string_view pairing_declined = "已取消配对，请重新核对后再试";
inline constexpr std::string_view private_file_declined = "凭据未保存，连接未启动；请在家中移除本次登记后重试";
// Joins the two local refusals above into one sentence: the home already has a registration, or
// the local count is at its limit.
inline constexpr std::string_view registration_refused = "此家已有登记，或本机登记数量已达上限";
inline constexpr std::string_view paired_not_connected = "配对已保存在本机，但连接尚未就绪；请检查版本或重新打开 App";
inline constexpr std::string_view pair_confirm_title = "确认连接这台电脑";
inline constexpr std::string_view pair_confirm_label = "确认配对";
// States that pairing only registers an identity and keeps an active connection; folders must be
// chosen and granted on this computer separately.
inline constexpr std::string_view pair_confirm_note = "配对只登记身份并保持主动连接。文件夹须在本机另行选择并授权。";
inline constexpr std::string_view private_file_title = "系统秘密存储不可用";
inline constexpr std::string_view private_file_label = "使用私有文件";
inline constexpr std::string_view private_file_question = "电脑凭据尚未保存到系统钥匙串。是否明确改为本机私有文件？";
// The adjacent literals are joined at compile time; the split is only for line length. The note
// states the 0700 and 0600 modes, that the credential stays out of the home's backups, and that
// cancelling starts no connection.
inline constexpr std::string_view private_file_note
    = "这是降级存储：目录权限 0700、文件权限 "
      "0600；凭据不进入家的备份。取消后不会启动连接，家中刚创建的登记可在家里移除。";

// Automatic pairing with the local home.
inline constexpr std::string_view auto_paired = "已通过本机启动通道登记这台电脑；全部执行能力仍未就绪。";
inline constexpr std::string_view auto_disabled_removed
    = "这台电脑已在本机移除此家的连接。需要重新连接时，请在本机设置中手工配对。";
inline constexpr std::string_view auto_disabled_other
    = "此前本机自动登记未能安全完成。请在家中检查并移除可能留下的登记，再在本机设置中手工配对。";
// Like auto_owner_required, this text promises that a restart will not grant authorization by
// itself.
inline constexpr std::string_view auto_denied
    = "本机启动票据已失效，自动配对未启用。请在本机设置中手工配对；重启不会自动补授权。";
inline constexpr std::string_view auto_owner_required
    = "请先完成所有者认领或明确迁移旧家，再在本机设置中手工配对。本次自动登记已停用，不会在重启后自动补授权。";
inline constexpr std::string_view auto_secret_storage
    = "系统秘密存储不可用，本机自动配对未启用；请打开本机设置，并在家中移除本次登记后手工配对。";
inline constexpr std::string_view auto_origin_unconfirmed
    = "无法核对本机服务，自动配对未启用。请重新启动本机服务或手工配对。";
inline constexpr std::string_view auto_identity_unconfirmed
    = "本机家的身份或协议无法核对，请更新服务后重新启动，或手工配对。";
inline constexpr std::string_view auto_registrations_full = "本机配对数量已达上限，未创建新的自动登记。";
inline constexpr std::string_view auto_no_identifier = "无法生成电脑身份，自动配对未启用。";
inline constexpr std::string_view auto_not_sent
    = "本机状态无法安全保存或已有停用记录，未发送新的自动配对请求。请打开本机设置手工核对。";
inline constexpr std::string_view auto_outcome_unknown
    = "本机自动登记的结果未知。请在家中检查并移除可能留下的登记，再在本机设置中手工配对。";
inline constexpr std::string_view auto_home_changed
    = "本机服务或登记应答已变化，自动配对未启用。请在家中检查本次登记后手工配对。";
inline constexpr std::string_view auto_reply_invalid
    = "本机配对授权无法核对，未保存凭据。请在家中移除本次登记后手工配对。";
inline constexpr std::string_view auto_home_stopped = "本机服务已停止，自动配对未启用；请在家中检查本次登记。";
inline constexpr std::string_view auto_not_saved
    = "本机配对配置未能保存，自动连接未启用。请在家中移除本次登记后手工配对。";
inline constexpr std::string_view auto_block_not_saved
    = "本机配对未启用，且停用记录未能保存。请打开本机设置，并在家中检查和移除可能留下的登记。";
inline constexpr std::string_view auto_state_unavailable = "本机电脑状态不可用";
// Unlike its neighbours, this is a noun phrase for this computer rather than a sentence.
inline constexpr std::string_view auto_pair_name = "这台电脑";
// The pairing confirmation's message: the home, its identity and the computer's name, then the note.
inline std::string pair_confirm_message(
    std::string_view home, std::string_view home_instance_id, std::string_view name, std::string_view note)
{
    // Example: pair_confirm_message("h", "i", "n", "x") gives "家：h\n家身份：i\n电脑名称：n\n\nx", that is,
    // three labelled lines, a blank line, then the note. Arguments are not escaped, so a newline
    // inside one adds a line.
    return "家：" + std::string(home) + "\n家身份：" + std::string(home_instance_id) + "\n电脑名称："
        + std::string(name) + "\n\n" + std::string(note);
}
// The label of a credential's item in the desktop's keyring.
inline constexpr std::string_view keyring_item_label = "Parvel 电脑连接凭据";

// The computers window and removal.
inline constexpr std::string_view computers_window_failed = "无法打开电脑设置";
inline constexpr std::string_view computers_title = "连接的电脑";
inline constexpr std::string_view remove_title = "移除这台电脑的连接";
inline constexpr std::string_view remove_label = "停止并移除";
// Says that removal stops the connection at once and deletes the credential saved on this
// computer, while the home's registration is left for its owner to remove.
inline constexpr std::string_view remove_note
    = "立即停止这台电脑向这个家的连接，并删除本机保存的电脑凭据。家里的登记可由所有者另行移除。";
// The message of a removal or share confirmation: the home and the computer, then the note.
inline std::string computer_message(std::string_view home, std::string_view computer, std::string_view note)
{
    // Example: computer_message("h", "c", "x") gives "家：h\n电脑：c\n\nx", two labelled lines, a blank
    // line and the note.
    return "家：" + std::string(home) + "\n电脑：" + std::string(computer) + "\n\n" + std::string(note);
}
inline constexpr std::string_view removal_declined = "已取消移除";
inline constexpr std::string_view removal_marks_full = "本机停用记录已满，请先手工整理电脑配置";

// Display and browser sharing.
inline constexpr std::string_view login_needs_control = "开启本站登录前，需要允许本次页面接管";
// login_needs_control and control_needs_task form a chain of prerequisites: a site login needs
// page control, and page control needs a chosen task and a one-time task code.
inline constexpr std::string_view control_needs_task = "页面接管需要选定任务并输入一次性任务码";
inline constexpr std::string_view task_code_invalid = "请输入接管卡生成的一次性任务码";
inline constexpr std::string_view registration_gone = "电脑配对已移除或停用";
inline constexpr std::string_view share_unsupported = "电脑尚未连接，或当前连接器版本不支持分享";
inline constexpr std::string_view share_busy = "这块画面已有分享正在处理";
inline constexpr std::string_view takeover_active = "本机已有一处桌面接管授权，请先停止那次分享";
inline constexpr std::string_view share_declined = "已取消分享";
inline constexpr std::string_view connection_changed = "连接已变化，请重新确认";
inline constexpr std::string_view connection_stopped = "电脑连接已停止";
inline constexpr std::string_view desktop_read_only_title = "只读分享显示器";
inline constexpr std::string_view desktop_read_only_label = "选择显示器";
// Promises read-only viewing of one chosen display for at most five minutes; if that limit
// changes, change this text and desktop_control_note.
inline constexpr std::string_view desktop_read_only_note
    = "在接下来的「共享显示器」窗口里选一块要分享的显示器。配对人可以只读查看这块显示器，最长 5 "
      "分钟。通知和打开的窗口也可能出现在画面上。你可以在本机随时停止分享。";
inline constexpr std::string_view desktop_control_title = "允许一次桌面接管";
inline constexpr std::string_view desktop_control_label = "允许并选择显示器";
// Limits the takeover to clicks on the chosen display and typing into ordinary editable text
// boxes, for at most five minutes.
inline constexpr std::string_view desktop_control_note
    = "你即将为这个家的配对人开放一次桌面接管，最长 5 "
      "分钟。对方可以在你选定的显示器上点击，并向当前可编辑的普通文本框输入。打开的窗口和通知可能出现在画面上。可以随时"
      "在本机停止分享。";
inline constexpr std::string_view browser_title = "分享专用浏览器画面";
inline constexpr std::string_view browser_label = "打开并分享";
// Allows exactly one password and one login verification code for the named site, and says they
// travel encrypted to this computer.
inline constexpr std::string_view browser_login_note
    = "为该任务打开临时浏览器，允许所有者从原接管卡操作网页，并向指定站点提交一次密码和一次登录验证码。登录信息加密送到"
      "这台电脑。关闭窗口或点「停止分享」结束授权。";
inline constexpr std::string_view browser_control_note
    = "为该任务打开临时浏览器。允许所有者从原接管卡点击、滚动和输入普通文字，范围限于指定站点通过保护检查的页面。关闭窗"
      "口或点「停止分享」结束授权。";
inline constexpr std::string_view browser_task_note
    = "为接管卡打开一个空白的临时浏览器。请在窗口中打开卡片指定的站点，家只能查看通过保护检查的页面。";
// Promises only read-only viewing of the initial tab, for at most five minutes.
inline constexpr std::string_view browser_plain_note = "打开一个使用临时资料的浏览器。仅配对人可以只读查看初始标签页，"
                                                       "最长 5 分钟。关闭该标签页或点「停止分享」即可结束。";

// Folder settings.
inline constexpr std::string_view folder_request_invalid = "文件夹设置请求无效";
inline constexpr std::string_view folder_id_invalid = "文件夹授权无效";
inline constexpr std::string_view folder_no_permission = "请至少选择一项文件权限";
inline constexpr std::string_view pairing_changed = "电脑配对已变化，请重新打开设置";
inline constexpr std::string_view folder_not_chosen = "未选择文件夹";
inline constexpr std::string_view folder_not_local = "文件夹必须位于本机";
inline constexpr std::string_view folder_unavailable = "所选文件夹不可用";
inline constexpr std::string_view folder_name_not_text = "文件夹名称不是有效文本";
// Asks for a specific directory, which is the wording for a chosen root.
inline constexpr std::string_view folder_is_root = "请选择具体目录";
inline constexpr std::string_view folder_changed = "所选文件夹已变化，请重新选择";
inline constexpr std::string_view folder_declined = "已取消文件夹授权";
inline constexpr std::string_view folder_chooser_title = "选择在这台电脑上开放的文件夹";
inline constexpr std::string_view folder_grant_title = "保存此文件夹的本机授权";
inline constexpr std::string_view folder_grant_label = "保存授权";
inline constexpr std::string_view folder_grant_note = "支持文件协议的家可按以上范围请求访问，每次操作须在家中确认。";
// The folder grant's message: the home, the folder and the permission, then the note.
inline std::string folder_grant_message(
    std::string_view home, std::string_view folder, std::string_view permission, std::string_view note)
{
    // Example: folder_grant_message("h", "f", "p", "x") gives "家：h\n文件夹：f\n权限：p\n\nx".
    return "家：" + std::string(home) + "\n文件夹：" + std::string(folder) + "\n权限：" + std::string(permission)
        + "\n\n" + std::string(note);
}
// The third permission text covers both of the first two plus patch generation.
inline constexpr std::string_view folder_read = "读取小文本";
inline constexpr std::string_view folder_write = "安全新建小文本";
inline constexpr std::string_view folder_read_write = "读取小文本、安全新建和生成补丁";

// The task browser switch.
inline constexpr std::string_view task_browser_unreadable = "无法读取任务浏览器设置";
inline constexpr std::string_view settings_dir_missing = "找不到本机设置目录";
inline constexpr std::string_view settings_dir_not_created = "无法创建本机设置目录";
inline constexpr std::string_view task_browser_not_enabled = "无法启用任务浏览器";
inline constexpr std::string_view task_browser_not_disabled = "无法关闭任务浏览器";
inline constexpr std::string_view task_browser_declined = "已取消启用";
inline constexpr std::string_view task_browser_title = "启用任务专用浏览器";
inline constexpr std::string_view task_browser_label = "启用";
// Tells the person that each site opening is confirmed by them and that the window closes with the
// current turn.
inline constexpr std::string_view task_browser_note
    = "本机所有者可在主助理里提出打开网站。每次打开都由你确认，窗口会随当前回合关闭。";

}
