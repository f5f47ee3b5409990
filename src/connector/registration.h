#pragma once

#include "support/result.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace connector {

// Where a registration's credential lives.
enum class SecretStorage { Keychain, PrivateFile };

std::string_view secret_storage_name(SecretStorage); // "keychain", "private_file"
std::optional<SecretStorage> secret_storage_from_name(std::string_view);

// One home that this computer is registered with; its home_instance_id names it everywhere.
struct Registration {
    std::string origin;
    std::string home_instance_id;
    std::string connector_id;
    std::string name;
    std::string paired_principal_id;
    std::string credential_epoch;
    std::string trust_epoch;
    SecretStorage storage = SecretStorage::Keychain;
    bool enabled = true;

    bool operator==(Registration const&) const = default;
};

inline constexpr std::size_t max_registrations = 16;
inline constexpr std::size_t max_auto_pair_blocks = 256;
inline constexpr std::size_t max_registrations_file_bytes = 65536;

// The whole of registrations.json. The block map is ordered by key bytes, as it is written.
struct Configuration {
    std::string installation_id;
    std::vector<Registration> registrations;
    std::map<std::string, std::string> auto_pair_blocked;

    bool operator==(Configuration const&) const = default;
};

// The reasons automatic pairing leaves a home alone.
bool is_auto_pair_block_reason(std::string_view);

// Not empty once surrounding white space is dropped, at most 64 scalar values (counted on the
// untrimmed text), no C0 or C1 control character.
bool is_valid_computer_name(std::string_view);

// Every identifier is 32 lower-case hexadecimal characters, the name is valid and the origin is
// already in its normalised form.
bool is_valid_registration(Registration const&);

// Reads a document of the file format: unknown, repeated or missing keys and values of the wrong
// type fail with the damaged-file text. The checks of the identities are not made here.
Result<Configuration> parse_configuration(std::string_view bytes);

// The identity checks of a parsed document, in file order; the first failure gives the
// invalid-identity text.
Result<void> check_configuration(Configuration const&);

// Compact UTF-8 JSON with the keys in file order and no line feed at the end.
Result<std::string> serialize_configuration(Configuration const&);

}
