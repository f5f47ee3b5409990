/*
 * Draws random bytes with getentropy and writes them as lower-case hexadecimal. new_connector_id
 * shapes 16 bytes as a version-4 UUID, random_hex_key uses 32 bytes, and is_hex_id checks the
 * 32-character form.
 */
#include "support/identifiers.h"

#include "support/storage_texts.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace support {

bool is_hex_id(std::string_view text)
{
    if (text.size() != 32)
        return false;
    for (char c : text) {
        bool digit = c >= '0' && c <= '9';
        bool lower = c >= 'a' && c <= 'f';
        if (!digit && !lower)
            return false;
    }
    return true;
}

Result<void> fill_random(std::span<std::uint8_t> bytes)
{
    // getentropy takes at most 256 bytes per call, so a larger request is refused here with its
    // own detail.
    if (bytes.size() > 256)
        return Error::make(
            ErrorCode::Failed, std::string(texts::random_key_unavailable), "getentropy: more than 256 bytes asked");
    if (::getentropy(bytes.data(), bytes.size()) != 0)
        return Error::make(ErrorCode::Failed, std::string(texts::random_key_unavailable),
            std::string("getentropy: ") + std::strerror(errno));
    return {};
}

std::string hex_lower(std::span<std::uint8_t const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

Result<std::string> new_connector_id()
{
    std::array<std::uint8_t, 16> bytes {};
    auto filled = fill_random(bytes);
    if (filled.is_error())
        return Error::make(ErrorCode::Failed, std::string(texts::identifier_unavailable), filled.error().detail);
    // Sets the version nibble (high four bits of byte 6) to 4 and the top two bits of byte 8 to
    // binary 10. For example, 0xd3 in byte 6 becomes 0x43, so the 13th hex character is always 4.
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    return hex_lower(bytes);
}

Result<std::string> random_hex_key()
{
    std::array<std::uint8_t, 32> bytes {};
    TRY(fill_random(bytes));
    return hex_lower(bytes);
}

}
