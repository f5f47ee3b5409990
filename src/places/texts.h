/*
 * User-facing texts for the errors that creating a home place can report.
 */
#pragma once

#include <string_view>

namespace places::texts {

inline constexpr std::string_view data_dir_not_created = "无法创建应用数据目录。";
inline constexpr std::string_view home_folder_not_created = "无法创建家的文件夹。";
inline constexpr std::string_view setup_marker_not_written = "无法写入家的首次设置标记。";

}
