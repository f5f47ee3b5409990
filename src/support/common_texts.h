#pragma once

#include <cerrno>
#include <string>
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

// The system's reason for a failed call, in the words the system itself has for it in Simplified
// Chinese: the causes a program start or a file's copy meets by name, any other by its number.
inline std::string system_reason(int error_number)
{
    switch (error_number) {
    case ENOENT:
        return "没有那个文件或目录";
    case EACCES:
        return "权限不够";
    case EPERM:
        return "不允许的操作";
    case ENOEXEC:
        return "可执行文件格式错误";
    case ETXTBSY:
        return "文本文件忙";
    case ENOTDIR:
        return "不是目录";
    case EISDIR:
        return "是一个目录";
    case ELOOP:
        return "符号链接的层数过多";
    case ENAMETOOLONG:
        return "文件名过长";
    case E2BIG:
        return "参数列表过长";
    case ENOMEM:
        return "无法分配内存";
    case EAGAIN:
        return "资源暂时不可用";
    case EMFILE:
        return "打开的文件过多";
    case ENFILE:
        return "系统中打开的文件过多";
    case EIO:
        return "输入/输出错误";
    case ENOSPC:
        return "设备上没有空间";
    case EROFS:
        return "只读文件系统";
    case EDQUOT:
        return "超出磁盘配额";
    case EFBIG:
        return "文件过大";
    case EEXIST:
        return "文件已存在";
    default:
        return "系统错误 " + std::to_string(error_number);
    }
}

}
