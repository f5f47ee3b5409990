/*
 * Makes identifiers from system randomness and from one fixed hash. random_bytes fills a buffer
 * from getrandom, and random_hex and random_token turn that buffer into text. stable_hex_id hashes
 * text the same way on every run, and is_lower_hex checks the hex shape these ids take.
 */
#include "runtime/ids.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace runtime {

namespace {

std::vector<unsigned char> random_bytes(size_t count)
{
    std::vector<unsigned char> bytes(count);
    size_t done = 0;
    while (done < count) {
        // Short reads are continued until all count bytes are filled.
        ssize_t got = getrandom(bytes.data() + done, count - done, 0);
        if (got <= 0)
            std::abort(); // The kernel always has entropy for us after boot; nothing sane remains.
        done += static_cast<size_t>(got);
    }
    return bytes;
}

}

std::string random_hex(size_t bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, high nibble first, so 16 bytes make 32 characters.
    for (unsigned char c : random_bytes(bytes)) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string random_token(size_t length)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    // c & 63 keeps the low six bits, which pick evenly from the 64-character alphabet; length
    // bytes make length characters.
    for (unsigned char c : random_bytes(length))
        token += alphabet[c & 63];
    return token;
}

std::string stable_hex_id(std::string const& text)
{
    // Two FNV-1a runs with different offsets give 128 bits.
    auto fnv = [&](uint64_t hash) {
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        return hash;
    };
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Each 64-bit hash prints as 16 digits, most significant first, 32 in all; the same text
    // always gives the same id.
    for (uint64_t part : { fnv(14695981039346656037ull), fnv(0x9e3779b97f4a7c15ull) })
        for (int shift = 60; shift >= 0; shift -= 4)
            hex += digits[(part >> shift) & 15];
    return hex;
}

bool is_lower_hex(std::string const& text, size_t length)
{
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}
