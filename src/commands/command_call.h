#pragma once

#include "commands/calling_window.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace commands {

// One answer to a page's call: a JSON value, or an error whose value is a JSON string.
struct CommandAnswer {
    bool is_error = false;
    nlohmann::json value;

    static CommandAnswer success(nlohmann::json value) { return { false, std::move(value) }; }
    static CommandAnswer failure(std::string text) { return { true, nlohmann::json(std::move(text)) }; }
};

// Answers the call once; callable from any thread (the bridge carries it to the page).
using Responder = std::function<void(CommandAnswer)>;

// A page's call as the bridge hands it over. `args` is the argument object; anything else in
// its place (raw bytes from the page) fails at the first key a command reads.
struct CommandCall {
    std::string name;
    nlohmann::json args;
    CallingWindow window;
    Responder respond;
};

}
