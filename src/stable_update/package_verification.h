#pragma once

#include "support/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace stable_update {

// The version a trusted comment was signed for: its tab-separated fields must hold exactly one
// "version:X.Y.Z" (three dotted decimal numbers). Pure.
Result<std::string_view> signed_version(std::string_view trusted_comment);

// The file a trusted comment was signed for: its one "file:" field, or none when it has no such
// field. Two of them are refused. Pure.
Result<std::optional<std::string_view>> signed_file_name(std::string_view trusted_comment);

// What a release says the package is: the announced version and this platform's package name
// for it (package_file_name).
struct ExpectedPackage {
    std::string_view version;
    std::string file_name;
    bool require_signed_version = true;
};

// Checks `package` against a release: `public_key` is the base64 of a whole minisign public key
// file, `signature` the base64 of a whole signature file. The key ids must match, the signature
// ("ED" prehashed or legacy "Ed") must cover the package, the global signature must cover the
// signature and the trusted comment, and only then: a "file:" field of the trusted comment must
// name `expected.file_name` exactly (a package signed for another platform is refused), and with
// `require_signed_version` the signed version must equal `expected.version` exactly. Blocks for
// as long as hashing the package takes.
Result<void> verify_package(
    std::string_view public_key, std::string_view signature, std::string_view package, ExpectedPackage const& expected);

}
