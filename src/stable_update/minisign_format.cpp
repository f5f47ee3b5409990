/*
 * Parses the minisign public key and signature files into fixed-size fields without checking any
 * signature. Each file is capped at file_limit bytes and split into lines, and its comment lines
 * are checked for their prefix and for control bytes. Its base64 lines are decoded to an exact
 * byte count whose first two bytes name the algorithm, followed by the key id and then the key or
 * signature bytes.
 */
#include "stable_update/minisign_format.h"

#include "stable_update/texts.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace stable_update {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Far above any real file; keeps a hostile manifest from making us decode megabytes.
constexpr std::size_t file_limit = 8192;

Error malformed(std::string_view what)
{
    return Error::make(ErrorCode::InvalidData, std::string(texts::signature_format_invalid), std::string(what));
}

// Splits on line feeds; a final line feed ends the last line instead of starting an empty one.
std::vector<std::string_view> split_lines(std::string_view file)
{
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        auto end = file.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(file);
            break;
        }
        lines.push_back(file.substr(0, end));
        file.remove_prefix(end + 1);
    }
    return lines;
}

bool has_control_bytes(std::string_view text)
{
    // Tab is the only byte below 0x20 let through, so comment lines cannot carry carriage returns
    // or other control characters.
    return std::any_of(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
}

// Decodes first and compares lengths afterwards, so a line of valid base64 that decodes to the
// wrong size is refused rather than truncated or padded.
template<std::size_t N> Result<std::array<std::uint8_t, N>> decode_exact(std::string_view line, std::string_view what)
{
    auto bytes = TRY(decode_base64(line));
    if (bytes.size() != N)
        return malformed(std::string(what) + ": wrong length");
    std::array<std::uint8_t, N> out {};
    std::memcpy(out.data(), bytes.data(), N);
    return out;
}

}

Result<std::string> decode_base64(std::string_view text)
{
    if (sodium_init() < 0)
        return Error::make(ErrorCode::Failed, std::string(texts::signature_format_invalid), "sodium_init");
    // Padding is required, so the length must be a multiple of 4; the cap of 4 * file_limit
    // characters bounds the work done before any byte is looked at.
    if (text.size() > 4 * file_limit || text.size() % 4 != 0)
        return malformed("base64 length");
    // libsodium's decoder takes bytes above 0x7F for digits, so the alphabet is checked here.
    auto is_base64_byte = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
            || c == '=';
    };
    if (!std::all_of(text.begin(), text.end(), is_base64_byte))
        return malformed("base64 alphabet");
    // Three bytes per four characters gives an upper bound: 56 characters reserve 42 bytes.
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
            &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return malformed("base64");
    // Padding shortens the result: "QQ==" reserves 3 bytes but decodes to 1.
    out.resize(length);
    return out;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view file)
{
    if (file.size() > file_limit)
        return malformed("public key file too long");
    auto lines = split_lines(file);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix) || has_control_bytes(lines[0]))
        return malformed("public key lines");
    // 42 bytes: 2 algorithm bytes, an 8-byte key id at offset 2 and a 32-byte key at offset 10.
    auto raw = TRY(decode_exact<42>(lines[1], "public key"));
    if (raw[0] != 'E' || raw[1] != 'd')
        return malformed("public key algorithm");
    MinisignPublicKey key;
    std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), key.key.begin());
    return key;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view file)
{
    if (file.size() > file_limit)
        return malformed("signature file too long");
    auto lines = split_lines(file);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || has_control_bytes(lines[0])
        || !lines[2].starts_with(trusted_prefix) || has_control_bytes(lines[2]))
        return malformed("signature lines");
    // 74 bytes: 2 algorithm bytes, the 8-byte key id and the 64-byte signature from offset 10.
    auto raw = TRY(decode_exact<74>(lines[1], "signature"));
    MinisignSignature signature;
    if (raw[0] == 'E' && raw[1] == 'd')
        signature.algorithm = SignatureAlgorithm::Legacy;
    else if (raw[0] == 'E' && raw[1] == 'D')
        signature.algorithm = SignatureAlgorithm::Prehashed;
    else
        return malformed("signature algorithm");
    std::copy(raw.begin() + 2, raw.begin() + 10, signature.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), signature.signature.begin());
    // Stored without its prefix; package verification signs the signature bytes followed by
    // exactly this text.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    signature.global_signature = TRY(decode_exact<64>(lines[3], "global signature"));
    return signature;
}

}
