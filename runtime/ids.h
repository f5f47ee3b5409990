#pragma once

#include <string>

namespace runtime {

// `bytes` random bytes from the system, as lowercase hexadecimal text.
std::string random_hex(size_t bytes);

// Random text of letters, digits, '-' and '_' (hand-over codes, session cookies).
std::string random_token(size_t length);

// 32 lowercase hexadecimal characters that depend only on `text` (not a secret: an identity).
std::string stable_hex_id(std::string const& text);

bool is_lower_hex(std::string const& text, size_t length);

}
