#pragma once

#include "support/result.h"

#include <string_view>

namespace stable_update {

// The version a trusted comment was signed for: its tab-separated fields must hold exactly one
// "version:X.Y.Z" (three dotted decimal numbers). Pure.
Result<std::string_view> signed_version(std::string_view trusted_comment);

// Checks `package` against a release: `public_key` is the base64 of a whole minisign public key
// file, `signature` the base64 of a whole signature file. The key ids must match, the signature
// ("ED" prehashed or legacy "Ed") must cover the package, the global signature must cover the
// signature and the trusted comment, and only then, with `require_signed_version`, the signed
// version must equal `version` exactly. Blocks for as long as hashing the package takes.
Result<void> verify_package(std::string_view public_key, std::string_view signature, std::string_view package,
    std::string_view version, bool require_signed_version);

}
