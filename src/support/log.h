#pragma once

#include "support/result.h"

#include <string_view>

namespace support {

// Writes "parvel: <where>: <code>: <detail>" to standard error as one line, for whoever runs the
// program: the code and the English detail, never the user text, which pages and dialogs show
// themselves. Line breaks inside the detail become spaces. Any thread: lines of several threads
// never mix. Blocks only as long as standard error takes a line.
void log_error(std::string_view where, Error const& error);

}
