#pragma once

#include "support/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

// True for exactly 32 characters of 0-9 and a-f. Upper-case digits are refused; the
// version bits of a generated identifier are not checked.
bool is_hex_id(std::string_view text);

// A fresh identifier: 16 bytes from getentropy laid out as a random version-4 UUID, written
// as 32 lower-case hexadecimal characters without hyphens. Names installations, connectors,
// pairing previews and temporary files. Fails only when the system has no randomness to give.
Result<std::string> new_connector_id();

// 64 lower-case hexadecimal characters from 32 random bytes (owner keys, start tickets).
Result<std::string> random_hex_key();

// Fills the buffer from the system's entropy source; at most 256 bytes, as getentropy allows.
Result<void> fill_random(std::span<std::uint8_t> bytes);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<std::uint8_t const> bytes);

}
