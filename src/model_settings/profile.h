#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace model_settings {

// One configured model of a model service.
struct Profile {
    std::string id;
    std::string base_url;
    std::string model;
    std::string api_key; // may be empty
    std::optional<std::string> custom_headers; // opaque to this application; the home reads it

    bool operator==(Profile const&) const = default;
};

// The settings as read from the file.
struct ModelSettings {
    std::vector<Profile> profiles; // the default first; empty when nothing is set
    std::map<std::string, std::string> entries; // recognised entries as read, carried into the next file
};

// At most this many models over all services.
inline constexpr std::size_t profile_limit = 20;

}
