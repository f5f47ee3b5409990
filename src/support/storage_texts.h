/*
 * User texts that the private-storage, random-key, identifier and folder helpers can put into an
 * Error.
 */
#pragma once

#include <string_view>

// User texts of the identifier, random-key, private-storage and application-folder helpers.
namespace support::texts {

// Being inline constexpr string_views, each constant has one definition across translation units,
// and callers copy it with std::string(...).
inline constexpr std::string_view identifier_unavailable = "无法生成电脑身份";
inline constexpr std::string_view random_key_unavailable = "无法生成随机密钥";

inline constexpr std::string_view private_dir_not_created = "无法创建本机私有目录";
inline constexpr std::string_view private_dir_invalid = "本机私有目录无效";
inline constexpr std::string_view private_dir_mode_not_set = "无法限制本机目录权限";
inline constexpr std::string_view private_file_parent_invalid = "本机配置目录无效";
inline constexpr std::string_view private_file_not_saved = "无法保存本机电脑配置";

inline constexpr std::string_view config_dir_unresolved = "无法确定应用的配置目录：找不到用户主目录。";
inline constexpr std::string_view data_dir_unresolved = "无法确定应用的数据目录：找不到用户主目录。";

}
