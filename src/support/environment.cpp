/*
 * Keeps a base (the parent's environment or none) and a map of per-name changes, where a name
 * mapped to nothing means removed. get looks at the changes first and then, unless the base is
 * cleared, at the live process environment. resolved copies environ at the moment it is called and
 * lays the changes over it; entries formats that map, so its entries come out sorted by name.
 */
#include "support/environment.h"

#include <cstdlib>
#include <unistd.h>

namespace support {

void Environment::set(std::string name, std::string value)
{
    m_changes[std::move(name)] = std::move(value);
}

void Environment::remove(std::string name)
{
    m_changes[std::move(name)] = std::nullopt;
}

std::optional<std::string> Environment::get(std::string const& name) const
{
    // A recorded change wins even when it is a removal: its empty optional is returned and hides
    // any inherited value.
    if (auto change = m_changes.find(name); change != m_changes.end())
        return change->second;
    if (m_base == Base::Cleared)
        return std::nullopt;
    if (char const* value = std::getenv(name.c_str()))
        return std::string(value);
    return std::nullopt;
}

std::map<std::string, std::string> Environment::resolved() const
{
    std::map<std::string, std::string> result;
    if (m_base == Base::Inherited) {
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos || equals == 0)
                continue;
            // Like getenv, the first entry of a name counts.
            result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    for (auto const& [name, value] : m_changes) {
        if (value)
            result[name] = *value;
        else
            result.erase(name);
    }
    return result;
}

std::vector<std::string> Environment::entries() const
{
    std::vector<std::string> result;
    for (auto const& [name, value] : resolved())
        result.push_back(name + "=" + value);
    return result;
}

}
