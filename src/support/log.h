#pragma once

#include "support/result.h"

#include <string_view>

// Lines on standard error, for whoever runs the program. Any thread: lines of several threads
// never mix. Each blocks only as long as standard error takes a line; line breaks inside a line
// become spaces.
namespace support {

// "parvel: <where>: <code>: <detail>": the code and the English detail, never the user text,
// for failures no sentence is fixed for.
void log_error(std::string_view where, Error const& error);

// The sentence fixed for a failure, as it stands: `lead` (which ends where the error's text
// goes, as "连接后端失败: " does), the error's user text, then its code and detail in
// parentheses: "连接后端失败: 后端已退出（退出码 3），详见日志 (Failed: ...)".
void log_failure(std::string_view lead, Error const& error);

}
