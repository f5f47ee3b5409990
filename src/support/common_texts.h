#pragma once

#include <string_view>

// Sentences for failures of the shared helpers. Callers usually answer with a fixed text of their
// own and keep these only when they have nothing better to say.
namespace support::texts {

inline constexpr std::string_view program_not_found = "找不到要启动的程序。";
inline constexpr std::string_view program_not_started = "无法启动程序。";
inline constexpr std::string_view program_state_unknown = "无法确认程序的状态。";
inline constexpr std::string_view program_exchange_failed = "无法与程序交换数据。";
inline constexpr std::string_view program_timed_out = "程序没有在限定时间内结束。";
inline constexpr std::string_view program_output_too_large = "程序的输出太大。";
inline constexpr std::string_view json_unreadable = "数据不是有效的 JSON。";
inline constexpr std::string_view json_unwritable = "数据无法写成 JSON。";
inline constexpr std::string_view state_busy = "系统忙，请重试。";
inline constexpr std::string_view file_unreadable = "无法读取文件。";
inline constexpr std::string_view file_unwritable = "无法写入文件。";
inline constexpr std::string_view file_too_large = "文件太大。";
inline constexpr std::string_view version_invalid = "版本号格式不对。";

}
