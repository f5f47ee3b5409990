#pragma once

#include <initializer_list>
#include <string_view>

namespace support {

// One hook of a subsystem's wiring, by name, and whether the application filled it in.
struct NamedHook {
    std::string_view name;
    bool is_set = false;
};

// Stops the program, naming the first hook that is not set ("the <owner> hook <name> is not
// set" on standard error): every hook is part of the application's wiring, so a missing one is a
// fault of the build, found at start-up rather than at the first call that needs it.
void verify_required_hooks(std::string_view owner, std::initializer_list<NamedHook> hooks);

}
