/*
 * Turns percent escapes into bytes in one left-to-right pass over the text and leaves malformed
 * escapes as literal text.
 */
#include "support/url_decode.h"

namespace support {

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text, PlusAsSpace plus)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        // A "%" needs two characters after it: "%4" at the end stays as it is. "%41" gives 4*16+1
        // = 65.
        if (c == '%' && i + 2 < text.size()) {
            int const high = hex_digit_value(text[i + 1]);
            int const low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        // Only a literal "+" becomes a space; "%2B" was already handled above and stays "+".
        decoded.push_back(plus == PlusAsSpace::Yes && c == '+' ? ' ' : c);
    }
    return decoded;
}

}
