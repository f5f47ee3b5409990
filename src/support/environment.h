#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The environment a child process starts with: the parent's (read when the entries are listed,
// that is at spawn) or an empty one, plus changes made here. Later changes to one name replace
// earlier ones.
class Environment {
public:
    static Environment inherited() { return Environment(Base::Inherited); }
    static Environment cleared() { return Environment(Base::Cleared); }

    void set(std::string name, std::string value);
    void remove(std::string name);

    // The value the child will see for `name`, if any.
    std::optional<std::string> get(std::string const& name) const;

    // The final "NAME=value" entries, one per name, ordered by name.
    std::vector<std::string> entries() const;

private:
    enum class Base { Inherited, Cleared };
    explicit Environment(Base base)
        : m_base(base)
    {
    }

    std::map<std::string, std::string> resolved() const;

    Base m_base;
    // A name mapped to nothing is removed.
    std::map<std::string, std::optional<std::string>> m_changes;
};

}
