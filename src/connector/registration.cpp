/*
 * Reads, validates and writes the registrations.json document for the connector.
 * parse_configuration turns strict JSON into a Configuration and checks only keys, presence and
 * value types. check_configuration then applies the identity rules: hex identifiers, valid names,
 * normalised origins, the size limits and no home registered twice. serialize_configuration writes
 * the same layout back with the keys in file order, so a parsed and checked document goes back to
 * disk in the form it was read. The storage names map both ways between the enum and the file's
 * text.
 */
#include "connector/registration.h"

#include "connector/texts.h"
#include "support/home_origin.h"
#include "support/identifiers.h"
#include "support/json.h"
#include "support/utf8.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <span>

namespace connector {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Every shape failure in the file shares the damaged-file text; only the detail string tells which
// member failed.
Error damaged(std::string detail)
{
    return Error::make(ErrorCode::InvalidData, std::string(texts::registrations_damaged), std::move(detail));
}

// True when the object has exactly the allowed keys (all of them when every key is required).
bool has_only_keys(OrderedJson const& object, std::span<std::string_view const> allowed)
{
    // Returns false at the first key not in the allowed list, so extra keys fail here. Whether
    // each required key is present is left to text_member and the explicit finds that follow; an
    // empty object passes this test.
    for (auto const& [key, value] : object.items()) {
        bool known = false;
        for (auto name : allowed)
            known = known || key == name;
        if (!known)
            return false;
    }
    return true;
}

// When key "name" is absent or holds a number, the detail reads "missing or non-text name"; on
// success the string is copied out.
Result<std::string> text_member(OrderedJson const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return damaged(std::string("missing or non-text ") + key);
    return it->get<std::string>();
}

Result<Registration> parse_registration(OrderedJson const& value)
{
    // Each member is read in turn through TRY, so the first missing or wrongly typed one ends the
    // parse with its own detail and no partial registration is returned.
    static constexpr std::array<std::string_view, 9> keys = { "origin", "home_instance_id", "connector_id", "name",
        "paired_principal_id", "credential_epoch", "trust_epoch", "storage", "enabled" };
    if (!value.is_object() || !has_only_keys(value, keys))
        return damaged("registration is not an object of the known keys");
    Registration registration;
    registration.origin = TRY(text_member(value, "origin"));
    registration.home_instance_id = TRY(text_member(value, "home_instance_id"));
    registration.connector_id = TRY(text_member(value, "connector_id"));
    registration.name = TRY(text_member(value, "name"));
    registration.paired_principal_id = TRY(text_member(value, "paired_principal_id"));
    registration.credential_epoch = TRY(text_member(value, "credential_epoch"));
    registration.trust_epoch = TRY(text_member(value, "trust_epoch"));
    // The storage text must be one of the two exact names; anything else, such as "Keychain" with
    // a capital, is refused.
    auto storage = secret_storage_from_name(TRY(text_member(value, "storage")));
    if (!storage)
        return damaged("unknown storage");
    registration.storage = *storage;
    auto enabled = value.find("enabled");
    // Only a JSON true or false is accepted; 1 or "true" count as damaged.
    if (enabled == value.end() || !enabled->is_boolean())
        return damaged("missing or non-boolean enabled");
    registration.enabled = enabled->get<bool>();
    return registration;
}

}

std::string_view secret_storage_name(SecretStorage storage)
{
    // Anything other than Keychain is written as private_file; with two enumerators this covers
    // both.
    return storage == SecretStorage::Keychain ? "keychain" : "private_file";
}

std::optional<SecretStorage> secret_storage_from_name(std::string_view name)
{
    if (name == "keychain")
        return SecretStorage::Keychain;
    if (name == "private_file")
        return SecretStorage::PrivateFile;
    return std::nullopt;
}

bool is_auto_pair_block_reason(std::string_view reason)
{
    return reason == "removed" || reason == "unknown_registration" || reason == "secret_storage";
}

bool is_valid_computer_name(std::string_view name)
{
    // Validity and emptiness are checked first, so "  " fails even though it has no control
    // character; the trimmed text is used only for this emptiness test.
    if (!support::utf8::is_valid(name) || support::utf8::trim_white_space(name).empty())
        return false;
    std::size_t count = 0;
    // decode_next advances offset past one scalar value at a time, so count counts code points,
    // not bytes: "Été" is five bytes but three values. Sixty-five values fail and sixty-four pass.
    for (std::size_t offset = 0; offset < name.size();) {
        if (support::utf8::is_control(support::utf8::decode_next(name, offset)))
            return false;
        ++count;
    }
    return count <= 64;
}

bool is_valid_registration(Registration const& registration)
{
    using support::is_hex_id;
    // The origin must already equal its normalised form, so a file holding another spelling is
    // rejected rather than rewritten.
    return is_hex_id(registration.home_instance_id) && is_hex_id(registration.connector_id)
        && is_valid_computer_name(registration.name) && is_hex_id(registration.paired_principal_id)
        && is_hex_id(registration.credential_epoch) && is_hex_id(registration.trust_epoch)
        && support::normalize_origin(registration.origin) == registration.origin;
}

Result<Configuration> parse_configuration(std::string_view bytes)
{
    // Only the JSON shape is checked here; the identity rules wait for check_configuration, which
    // callers run next.
    auto parsed = support::parse_ordered_json_strict(bytes);
    if (parsed.is_error())
        return damaged("not strict JSON: " + parsed.error().detail);
    auto const& document = parsed.value();
    static constexpr std::array<std::string_view, 3> keys = { "installation_id", "registrations", "auto_pair_blocked" };
    if (!document.is_object() || !has_only_keys(document, keys))
        return damaged("document is not an object of the known keys");

    Configuration configuration;
    configuration.installation_id = TRY(text_member(document, "installation_id"));
    auto registrations = document.find("registrations");
    if (registrations == document.end() || !registrations->is_array())
        return damaged("missing or non-array registrations");
    for (auto const& value : *registrations)
        configuration.registrations.push_back(TRY(parse_registration(value)));
    // The block map may be absent, in which case it stays empty; serialize_configuration always
    // writes it, so a saved file has it.
    if (auto blocked = document.find("auto_pair_blocked"); blocked != document.end()) {
        if (!blocked->is_object())
            return damaged("auto_pair_blocked is not an object");
        for (auto const& [key, reason] : blocked->items()) {
            if (!reason.is_string())
                return damaged("non-text block reason");
            // Keys are taken as they come; whether each is a hex id with a known reason is left to
            // check_configuration.
            configuration.auto_pair_blocked[key] = reason.get<std::string>();
        }
    }
    return configuration;
}

Result<void> check_configuration(Configuration const& configuration)
{
    auto invalid = [](char const* detail) {
        return Error::make(ErrorCode::InvalidData, std::string(texts::registrations_invalid), detail);
    };
    // Checks run in a fixed order and return at the first failure, so with both a bad installation
    // id and too many registrations only "installation_id" is reported.
    if (!support::is_hex_id(configuration.installation_id))
        return invalid("installation_id");
    if (configuration.registrations.size() > max_registrations)
        return invalid("too many registrations");
    if (configuration.auto_pair_blocked.size() > max_auto_pair_blocks)
        return invalid("too many auto-pair blocks");
    for (auto const& [key, reason] : configuration.auto_pair_blocked) {
        if (!support::is_hex_id(key) || !is_auto_pair_block_reason(reason))
            return invalid("auto-pair block entry");
    }
    for (auto const& registration : configuration.registrations) {
        if (!is_valid_registration(registration))
            return invalid("registration");
    }
    // The set holds views into the configuration's strings, which outlive it; a second
    // registration for the same home_instance_id fails to insert.
    std::set<std::string_view> homes;
    for (auto const& registration : configuration.registrations) {
        if (!homes.insert(registration.home_instance_id).second)
            return invalid("home registered twice");
    }
    return {};
}

Result<std::string> serialize_configuration(Configuration const& configuration)
{
    // ordered_json keeps insertion order, so members appear as listed here, the same keys
    // parse_registration accepts.
    OrderedJson registrations = OrderedJson::array();
    for (auto const& registration : configuration.registrations) {
        registrations.push_back(OrderedJson {
            { "origin", registration.origin },
            { "home_instance_id", registration.home_instance_id },
            { "connector_id", registration.connector_id },
            { "name", registration.name },
            { "paired_principal_id", registration.paired_principal_id },
            { "credential_epoch", registration.credential_epoch },
            { "trust_epoch", registration.trust_epoch },
            { "storage", secret_storage_name(registration.storage) },
            { "enabled", registration.enabled },
        });
    }
    OrderedJson blocked = OrderedJson::object();
    // Iterating the std::map writes the blocks sorted by key bytes.
    for (auto const& [key, reason] : configuration.auto_pair_blocked)
        blocked[key] = reason;
    OrderedJson document = OrderedJson::object();
    document["installation_id"] = configuration.installation_id;
    document["registrations"] = std::move(registrations);
    document["auto_pair_blocked"] = std::move(blocked);
    // A failure of the compact writer becomes the unserialisable text, keeping its detail.
    auto text = support::to_compact_json(document);
    if (text.is_error())
        return Error::make(
            ErrorCode::InvalidData, std::string(texts::registrations_unserialisable), text.error().detail);
    return text.release_value();
}

}
