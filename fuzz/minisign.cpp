// The decoder of minisign public key and signature files. Properties: base64 is read only in
// its one canonical spelling, and a decoded signature written out again decodes to the same.
#include "stable_update/minisign_format.h"
#include "support/result.h"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string encode_base64(void const* bytes, std::size_t size)
{
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(
        out.data(), out.size(), static_cast<unsigned char const*>(bytes), size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

void check_signature(std::string_view file)
{
    auto decoded = stable_update::decode_minisign_signature(file);
    if (decoded.is_error())
        return;
    auto const& signature = decoded.value();
    // The raw signature line is rebuilt in its decoded order: a two-byte algorithm tag ("Ed" for
    // Legacy, "ED" otherwise), the key id, then the signature.
    std::string raw = signature.algorithm == stable_update::SignatureAlgorithm::Legacy ? "Ed" : "ED";
    raw.append(signature.key_id.begin(), signature.key_id.end());
    raw.append(signature.signature.begin(), signature.signature.end());
    // The first line is kept as read, newline included; with no newline, find gives npos and npos
    // + 1 wraps to 0, so that part is empty.
    std::string written = std::string(file.substr(0, file.find('\n') + 1)) + encode_base64(raw.data(), raw.size())
        + "\n" + "trusted comment: " + signature.trusted_comment + "\n"
        + encode_base64(signature.global_signature.data(), signature.global_signature.size()) + "\n";
    auto again = stable_update::decode_minisign_signature(written);
    VERIFY(!again.is_error());
    // Every decoded field must survive the round trip, the trusted comment and global signature
    // included.
    VERIFY(again.value().algorithm == signature.algorithm && again.value().key_id == signature.key_id
        && again.value().signature == signature.signature && again.value().trusted_comment == signature.trusted_comment
        && again.value().global_signature == signature.global_signature);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    // Accepted base64 must re-encode to exactly the input, so an accepted other padding or stray
    // character fails here.
    if (auto bytes = stable_update::decode_base64(text); !bytes.is_error())
        VERIFY(encode_base64(bytes.value().data(), bytes.value().size()) == text);
    (void)stable_update::decode_minisign_public_key(text);
    check_signature(text);
    return 0;
}
