#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace backend {

// The `choice` argument of the local home's installation, as the page sends it.
struct LocalChoice {
    bool reach = false; // publish the new home on the tailnet afterwards
    std::optional<std::string> name; // the owner's display name
    std::optional<std::string> email;

    bool operator==(LocalChoice const&) const = default;
};

// Missing keys take their defaults, null means absent for the texts, unknown keys are ignored;
// a value of the wrong type makes the whole choice invalid. The installation cleans the texts.
std::optional<LocalChoice> parse_local_choice(nlohmann::json const& value);

}
