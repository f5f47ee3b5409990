/*
 * Checks a downloaded package against a minisign public key and signature, both received as base64
 * of the minisign files. After decoding, the key ids must match and the signature must cover the
 * package, or its BLAKE2b-512 digest for the prehashed form. A global signature must cover the
 * signature bytes followed by the trusted comment. The trusted comment's file: and version: fields
 * are then compared with what the caller expects.
 */
#include "stable_update/package_verification.h"

#include "stable_update/minisign_format.h"
#include "stable_update/texts.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

namespace stable_update {

namespace {

Error verification_refused(std::string detail)
{
    return Error::make(ErrorCode::Refused, std::string(texts::package_signature_invalid), std::move(detail));
}

bool is_plain_version(std::string_view text)
{
    int parts = 0;
    while (true) {
        auto dot = text.find('.');
        auto number = text.substr(0, dot);
        if (number.empty() || number.size() > 9
            || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return parts == 3;
}

// The value of the one tab-separated field starting with `key`; none without one.
Result<std::optional<std::string_view>> trusted_field(std::string_view trusted_comment, std::string_view key)
{
    std::optional<std::string_view> found;
    std::size_t start = 0;
    // The bound is <= so that a trailing tab still yields a final empty field.
    // "a\tfile:x\tversion:1.2.3" with key "version:" answers "1.2.3"; a second field with the same
    // key is refused rather than choosing one.
    while (start <= trusted_comment.size()) {
        auto end = trusted_comment.find('\t', start);
        auto field
            = trusted_comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (field.starts_with(key)) {
            if (found)
                return verification_refused("two " + std::string(key) + " fields in the trusted comment");
            found = field.substr(key.size());
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return found;
}

}

Result<std::string_view> signed_version(std::string_view trusted_comment)
{
    auto found = TRY(trusted_field(trusted_comment, "version:"));
    if (!found)
        return verification_refused("no version field in the trusted comment");
    if (!is_plain_version(*found))
        return verification_refused("signed version is not X.Y.Z");
    return *found;
}

Result<std::optional<std::string_view>> signed_file_name(std::string_view trusted_comment)
{
    return trusted_field(trusted_comment, "file:");
}

Result<void> verify_package(
    std::string_view public_key, std::string_view signature, std::string_view package, ExpectedPackage const& expected)
{
    if (sodium_init() < 0)
        return verification_refused("sodium_init");
    // Each argument is base64 of a whole minisign file, so it is decoded twice: once for the outer
    // text, once for the key or signature line inside.
    auto key = TRY(decode_minisign_public_key(TRY(decode_base64(public_key))));
    auto decoded = TRY(decode_minisign_signature(TRY(decode_base64(signature))));
    if (decoded.key_id != key.key_id)
        return verification_refused("signed by another key");

    auto const* message = reinterpret_cast<unsigned char const*>(package.data());
    std::size_t message_size = package.size();
    // crypto_generichash_BYTES_MAX is 64 bytes, which makes the prehashed digest BLAKE2b-512.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest {};
    if (decoded.algorithm == SignatureAlgorithm::Prehashed) {
        if (crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0) != 0)
            return verification_refused("blake2b");
        message = digest.data();
        message_size = digest.size();
    }
    if (crypto_sign_verify_detached(decoded.signature.data(), message, message_size, key.key.data()) != 0)
        return verification_refused("signature does not cover the package");

    // The global signature covers the 64 signature bytes followed by the trusted comment, so the
    // comment's fields cannot be changed without the key.
    std::vector<unsigned char> global(decoded.signature.begin(), decoded.signature.end());
    global.insert(global.end(), decoded.trusted_comment.begin(), decoded.trusted_comment.end());
    if (crypto_sign_verify_detached(decoded.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return verification_refused("global signature does not cover the trusted comment");

    // A correctly signed package for another processor must not pass as this platform's.
    if (auto file = TRY(signed_file_name(decoded.trusted_comment)); file && *file != expected.file_name)
        return verification_refused(
            "signed as " + std::string(*file) + ", this platform's package is " + std::string(expected.file_name));
    // The version is compared only when the caller requires it, and then the field must exist and
    // be plain X.Y.Z.
    if (expected.require_signed_version) {
        auto signed_for = TRY(signed_version(decoded.trusted_comment));
        if (signed_for != expected.version)
            return verification_refused(
                "signed for " + std::string(signed_for) + ", announced " + std::string(expected.version));
    }
    return {};
}

}
