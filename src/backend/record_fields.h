#pragma once

#include "support/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// Typed reading of one member of a record object. Each reader answers false when the member
// has the wrong type; a missing member leaves the target at its default.
namespace backend::record_fields {

inline bool read_bool(nlohmann::json const& object, char const* key, bool& target)
{
    auto found = object.find(key);
    if (found == object.end())
        return true;
    if (!found->is_boolean())
        return false;
    target = found->get<bool>();
    return true;
}

// Null and a missing key both mean absent.
inline bool read_text(nlohmann::json const& object, char const* key, std::optional<std::string>& target)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return true;
    if (!found->is_string())
        return false;
    target = found->get<std::string>();
    return true;
}

inline bool read_unsigned(
    nlohmann::json const& object, char const* key, std::uint64_t max, std::optional<std::uint64_t>& target)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return true;
    auto value = support::json_as_unsigned(*found);
    if (!value || *value > max)
        return false;
    target = *value;
    return true;
}

inline nlohmann::ordered_json text_or_null(std::optional<std::string> const& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}
