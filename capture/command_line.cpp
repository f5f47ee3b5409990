/*
 * Maps the single argument after the program name to a capture mode, and gives no mode for
 * anything it does not recognise.
 */
#include "capture/command_line.h"

#include <string_view>

namespace capture {

std::optional<Mode> parse_command_line(std::span<char const* const> args)
{
    // Zero arguments, several arguments or a null one all give no mode.
    if (args.size() != 1 || args[0] == nullptr)
        return std::nullopt;
    std::string_view const option = args[0];
    if (option == "--self-test")
        return Mode::SelfTest;
    if (option == "--share")
        return Mode::Share;
    if (option == "--share-control")
        return Mode::ShareControl;
    return std::nullopt;
}

}
