#pragma once

#include <optional>
#include <span>

namespace capture {

enum class Mode {
    SelfTest,
    Share,
    ShareControl,
};

// `args` are the arguments after the program name; exactly one known option is accepted.
std::optional<Mode> parse_command_line(std::span<char const* const> args);

}
