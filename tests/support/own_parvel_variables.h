#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// The application hands its own environment to the home, and the stand-in reports PARVEL_
// variables it does not know; the test's own (such as the test command's build settings) are not
// the application's doing, so fixtures that start homes forget them first.
inline void forget_own_parvel_variables()
{
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("PARVEL_"))
            names.emplace_back(text.substr(0, text.find('=')));
    }
    for (auto const& name : names)
        ::unsetenv(name.c_str());
}
