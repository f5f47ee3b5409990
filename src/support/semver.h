#pragma once

#include "support/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support::semver {

// A version as Semantic Versioning 2.0.0 writes it: MAJOR.MINOR.PATCH, an optional pre-release
// after "-" and optional build metadata after "+", each a list of dot-separated identifiers.
struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// Strict: no leading "v", no leading zeros in numbers or numeric pre-release identifiers, no
// empty identifiers, only [0-9A-Za-z-] in identifiers, numbers up to 2^64-1. Fails with
// ErrorCode::InvalidData.
Result<Version> parse(std::string_view text);

// Precedence: numbers first, then a version with a pre-release before the one without it,
// then the pre-release identifiers in turn (numeric ones by value and before alphanumeric ones,
// alphanumeric ones by bytes, a shorter list first when all else is equal). Build metadata is
// ignored, so "1.0.0+a" and "1.0.0+b" are equivalent.
std::weak_ordering compare(Version const& a, Version const& b);

// The canonical text, build metadata included.
std::string to_string(Version const& version);

}
