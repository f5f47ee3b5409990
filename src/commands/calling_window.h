#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The window whose page made a call, as the bridge saw it: never taken from the arguments.
struct CallingWindow {
    std::string label;
    std::optional<std::string> url; // none when the window's address could not be read
};

// True only for the application's own page addresses; the platform layer knows its scheme.
using AppLocalUrlTest = std::function<bool(std::string_view url)>;

}
