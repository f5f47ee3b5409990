#pragma once

#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The deepest nesting of arrays and objects that the strict reader accepts.
inline constexpr std::size_t json_depth_limit = 128;

// Reads exactly one JSON value: a key repeated inside one object, text after the value other
// than JSON whitespace, invalid UTF-8, comments, a NUL byte anywhere in the text and nesting
// deeper than json_depth_limit are all refused (ErrorCode::InvalidData), so a value it answers
// may be copied and written without exhausting the stack. A leading UTF-8 byte order mark is
// skipped. The ordered form keeps members in reading order.
Result<nlohmann::json> parse_json_strict(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text);

// A whole number from 0 to 2^64-1 written without a fraction or exponent. Refused: negative
// numbers, 1.5, and 1e2 or 1.0 (the parser keeps those as floating point, so they are not
// whole numbers here), and every other type. "-0" counts as 0.
std::optional<uint64_t> json_as_unsigned(nlohmann::json const& value);
std::optional<uint64_t> json_as_unsigned(nlohmann::ordered_json const& value);

// One line of JSON without blanks between tokens. nlohmann::json keeps members ordered by the
// bytes of their keys, nlohmann::ordered_json in the order they were added. Fails
// (ErrorCode::InvalidData) when a string holds invalid UTF-8.
Result<std::string> to_compact_json(nlohmann::json const& value);
Result<std::string> to_compact_json(nlohmann::ordered_json const& value);

}
