#pragma once

#include "support/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The two minisign files as the updater receives them, decoded without any judgement of trust:
// pure functions over bytes, so they can be fed anything.
namespace stable_update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id {};
    std::array<std::uint8_t, 32> key {};
};

enum class SignatureAlgorithm {
    Legacy,    // "Ed": the signature covers the file itself
    Prehashed, // "ED": the signature covers the file's BLAKE2b-512 digest
};

struct MinisignSignature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature {};
};

// Standard base64 with padding and nothing else (no blanks, no line breaks).
Result<std::string> decode_base64(std::string_view text);

// A public key file: "untrusted comment: ..." and the key line "Ed" + key id + key in base64,
// each line ended by a line feed (the last one may lack it). Nothing else is accepted.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view file);

// A signature file: the untrusted comment, the signature line, "trusted comment: ..." and the
// global signature line, exactly four lines in this order (a final line feed is optional).
Result<MinisignSignature> decode_minisign_signature(std::string_view file);

}
