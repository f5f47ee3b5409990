/*
 * Walks the hooks in order and aborts through VERIFY at the first one not set.
 */
#include "support/required_hooks.h"

#include "support/result.h"

#include <cstdio>

namespace support {

void verify_required_hooks(std::string_view owner, std::initializer_list<NamedHook> hooks)
{
    for (auto const& hook : hooks) {
        // VERIFY alone would print only "hook.is_set", so the owner and hook name go out first.
        if (!hook.is_set)
            std::fprintf(stderr, "the %.*s hook %.*s is not set\n", static_cast<int>(owner.size()), owner.data(),
                static_cast<int>(hook.name.size()), hook.name.data());
        VERIFY(hook.is_set);
    }
}

}
