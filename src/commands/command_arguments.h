#pragma once

#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace commands {

enum class ArgKind {
    Text, // a JSON string; required
    Flag, // true or false; required
    OptionalText, // missing or null is none
    OptionalFlag, // missing or null is none
    OptionalCount, // missing or null is none; else a whole number 0..2^64-1 without fraction or exponent
    Record, // a JSON object that the record's reader accepts; required
};

// Checks a record's fields; its error's detail says what is wrong (it reaches the page).
using RecordReader = std::function<Result<void>(nlohmann::json const&)>;

struct ArgSpec {
    std::string key;
    ArgKind kind;
    RecordReader record_reader = {}; // for Record only; none accepts any object
};

// The values read for one call of `command`, by key. Asking for a key the command did not
// declare, or with another kind, is a bug in the command's table entry: it stops the program,
// naming the command and the key.
class Arguments {
public:
    using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, nlohmann::json>;

    explicit Arguments(std::string command)
        : m_command(std::move(command))
    {
    }

    std::string const& text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    std::optional<bool> optional_flag(std::string_view key) const;
    std::optional<std::uint64_t> optional_count(std::string_view key) const;
    nlohmann::json const& record(std::string_view key) const;

    void add(std::string key, Value value) { m_values.emplace_back(std::move(key), std::move(value)); }

private:
    Value const& find(std::string_view key) const;
    std::string m_command;
    std::vector<std::pair<std::string, Value>> m_values;
};

// Reads `specs` in order from `args`; the first key that cannot be read ends the reading with
// an error naming the command and the key. Extra keys are ignored.
Result<Arguments> read_arguments(std::string_view command, std::span<ArgSpec const> specs, nlohmann::json const& args);

}
