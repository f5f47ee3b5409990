/*
 * Checks a page command's JSON arguments against a table of ArgSpec rows and hands back typed
 * values. read_arguments walks the rows in order, and read_one checks each key's presence and JSON
 * kind. Each value is stored in Arguments under its key as one variant alternative. The accessors
 * then fetch by key and stop the program when the key was not declared or holds another
 * alternative. Errors name the command, the key and the reason.
 */
#include "commands/command_arguments.h"

#include <cstdio>
#include <cstdlib>

namespace commands {

namespace {

// Signed and unsigned integers both read "an integer", so -1 sent for a count gives "invalid type:
// an integer, expected a whole number from 0 to ...".
std::string_view kind_name(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a boolean";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "an integer";
    case nlohmann::json::value_t::number_float:
        return "a floating-point number";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    default:
        return "an unknown value";
    }
}

std::string_view expected(ArgKind kind)
{
    switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
        return "a string";
    case ArgKind::Flag:
    case ArgKind::OptionalFlag:
        return "a boolean";
    case ArgKind::OptionalCount:
        // 18446744073709551615 is 2^64-1, the largest std::uint64_t.
        return "a whole number from 0 to 18446744073709551615";
    case ArgKind::Record:
        return "an object";
    }
    return "a value";
}

Error argument_error(std::string_view command, std::string_view key, std::string_view why)
{
    // Example: a missing key "page" for command "open" gives "invalid args `page` for command
    // `open`: command open missing required key page".
    auto text
        = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
    // The same text fills both the message and the detail of the error.
    return Error::make(ErrorCode::InvalidData, text, text);
}

Error wrong_kind(std::string_view command, ArgSpec const& spec, nlohmann::json const& value)
{
    return argument_error(command, spec.key,
        "invalid type: " + std::string(kind_name(value)) + ", expected " + std::string(expected(spec.kind)));
}

bool is_optional(ArgKind kind)
{
    return kind == ArgKind::OptionalText || kind == ArgKind::OptionalFlag || kind == ArgKind::OptionalCount;
}

Result<Arguments::Value> read_one(std::string_view command, ArgSpec const& spec, nlohmann::json const& args)
{
    // Checked per row, so a non-object fails on the first row, while a table with no rows accepts
    // any args.
    if (!args.is_object())
        return argument_error(command, spec.key, "the arguments are not a JSON object");
    auto const it = args.find(spec.key);
    if (it == args.end()) {
        if (is_optional(spec.kind))
            return Arguments::Value {};
        return argument_error(
            command, spec.key, "command " + std::string(command) + " missing required key " + spec.key);
    }
    auto const& value = *it;
    // Null counts as absent only for optional kinds; a null for Text falls through to "invalid
    // type: null, expected a string".
    if (value.is_null() && is_optional(spec.kind))
        return Arguments::Value {};
    switch (spec.kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
        if (!value.is_string())
            return wrong_kind(command, spec, value);
        return Arguments::Value { value.get<std::string>() };
    case ArgKind::Flag:
    case ArgKind::OptionalFlag:
        if (!value.is_boolean())
            return wrong_kind(command, spec, value);
        return Arguments::Value { value.get<bool>() };
    case ArgKind::OptionalCount:
        // The JSON reader keeps non-negative whole numbers as unsigned; a sign, a fraction, an
        // exponent or a value beyond 2^64-1 make it some other kind.
        if (!value.is_number_unsigned())
            return wrong_kind(command, spec, value);
        return Arguments::Value { value.get<std::uint64_t>() };
    case ArgKind::Record:
        if (!value.is_object())
            return wrong_kind(command, spec, value);
        // A reader's failure detail becomes the reason in the error; on success the whole object
        // is stored as the value.
        if (spec.record_reader) {
            auto checked = spec.record_reader(value);
            if (checked.is_error())
                return argument_error(command, spec.key, checked.error().detail);
        }
        return Arguments::Value { value };
    }
    // Each ArgKind case returns above, so this is reached only with a value outside the
    // enumeration.
    VERIFY(false);
}

}

Arguments::Value const& Arguments::find(std::string_view key) const
{
    // A linear scan in row order, so when two rows share a key the first one's value is returned.
    for (auto const& [name, value] : m_values) {
        if (name == key)
            return value;
    }
    // %.*s with an explicit length, because a string_view need not end in a null character.
    std::fprintf(stderr, "the page command %s reads the argument %.*s, which its row does not declare\n",
        m_command.c_str(), static_cast<int>(key.size()), key.data());
    VERIFY(false && "argument not declared by the command");
    // abort ensures the function never returns without a value, whatever VERIFY does.
    std::abort();
}

std::string const& Arguments::text(std::string_view key) const
{
    auto const& value = find(key);
    // A different alternative means the table row's kind and the accessor disagree.
    VERIFY(std::holds_alternative<std::string>(value));
    return std::get<std::string>(value);
}

bool Arguments::flag(std::string_view key) const
{
    auto const& value = find(key);
    VERIFY(std::holds_alternative<bool>(value));
    return std::get<bool>(value);
}

std::optional<std::string> Arguments::optional_text(std::string_view key) const
{
    auto const& value = find(key);
    // monostate stands for an optional key that was missing or null.
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    VERIFY(std::holds_alternative<std::string>(value));
    return std::get<std::string>(value);
}

std::optional<bool> Arguments::optional_flag(std::string_view key) const
{
    auto const& value = find(key);
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    VERIFY(std::holds_alternative<bool>(value));
    return std::get<bool>(value);
}

std::optional<std::uint64_t> Arguments::optional_count(std::string_view key) const
{
    auto const& value = find(key);
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    VERIFY(std::holds_alternative<std::uint64_t>(value));
    return std::get<std::uint64_t>(value);
}

nlohmann::json const& Arguments::record(std::string_view key) const
{
    auto const& value = find(key);
    VERIFY(std::holds_alternative<nlohmann::json>(value));
    return std::get<nlohmann::json>(value);
}

Result<Arguments> read_arguments(std::string_view command, std::span<ArgSpec const> specs, nlohmann::json const& args)
{
    Arguments read { std::string(command) };
    // Row order decides which bad key is reported when several are wrong.
    for (auto const& spec : specs) {
        auto value = read_one(command, spec, args);
        if (value.is_error())
            return value.release_error();
        // release_value moves the value out of the result into the stored list.
        read.add(spec.key, value.release_value());
    }
    return read;
}

}
