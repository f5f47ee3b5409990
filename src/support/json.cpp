/*
 * Reads JSON through nlohmann's SAX interface, with a reader that builds the value as the library
 * does while counting nesting and noting repeated keys. parse_strict turns the reader's flags into
 * errors in a fixed order: depth, then malformed text, then duplicates unless the last value may
 * win.
 */
#include "support/json.h"

#include "support/common_texts.h"

#include <set>
#include <vector>

namespace support {

namespace {

enum class Duplicates {
    Refuse,
    LastWins,
};

// Builds the value as nlohmann's own reader does, and stops reading at the first container past
// the depth limit: a deeper value is never built, and the rest of its text is never read.
template<typename Json> class BoundedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    using Base::Base;

    bool start_object(std::size_t size)
    {
        if (!open())
            return false;
        // Gives each object its own key set, so the same key in sibling or nested objects is not a
        // duplicate; key() adds to the innermost set.
        m_open_objects.emplace_back();
        return Base::start_object(size);
    }
    bool key(typename Json::string_t& name)
    {
        // A repeated key is only flagged here; it still goes to the base, where the later value
        // replaces the earlier one, which is what LastWins returns.
        if (!m_open_objects.back().insert(name).second)
            m_duplicate = true;
        return Base::key(name);
    }
    bool end_object()
    {
        // Ends come only after a start that passed open(), so the depth and the key-set stack do
        // not underflow.
        m_open_objects.pop_back();
        --m_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t size) { return open() && Base::start_array(size); }
    bool end_array()
    {
        --m_depth;
        return Base::end_array();
    }

    bool too_deep() const { return m_too_deep; }
    bool duplicate() const { return m_duplicate; }

private:
    // Copying, comparing and writing a value recurse once per level.
    bool open()
    {
        // With limit 128, containers at depths 1 through 128 open; the 129th nested one sets the
        // flag and stops the parse.
        if (m_depth >= json_depth_limit) {
            m_too_deep = true;
            return false;
        }
        ++m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    // One set of keys per object being read; the innermost object is last.
    std::vector<std::set<std::string>> m_open_objects;
    bool m_too_deep = false;
    bool m_duplicate = false;
};

template<typename Json> Result<Json> parse_strict(std::string_view text, Duplicates duplicates = Duplicates::Refuse)
{
    // The reader would stop at a NUL and take what came before it for the whole text.
    if (text.find('\0') != std::string_view::npos)
        return Error::make(ErrorCode::InvalidData, std::string(texts::json_unreadable), "NUL byte in JSON text");
    Json value;
    BoundedReader<Json> reader(value, /* allow_exceptions */ false);
    bool read
        = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, /* strict */ true,
            /* ignore_comments */ false);
    // Stopping for depth also makes sax_parse report failure, so depth is checked first to keep
    // the more telling message.
    if (reader.too_deep())
        return Error::make(
            ErrorCode::InvalidData, std::string(texts::json_unreadable), "JSON nested deeper than the limit");
    if (!read || reader.is_errored())
        return Error::make(ErrorCode::InvalidData, std::string(texts::json_unreadable), "malformed JSON");
    if (reader.duplicate() && duplicates == Duplicates::Refuse)
        return Error::make(ErrorCode::InvalidData, std::string(texts::json_unreadable), "duplicate key in JSON object");
    return value;
}

template<typename Json> std::optional<uint64_t> as_unsigned(Json const& value)
{
    if (value.is_number_unsigned())
        return value.template get<uint64_t>();
    // Integers can be held signed, so non-negative signed ones are accepted as well.
    if (value.is_number_integer()) {
        auto number = value.template get<int64_t>();
        if (number >= 0)
            return static_cast<uint64_t>(number);
    }
    return std::nullopt;
}

template<typename Json> Result<std::string> compact(Json const& value)
{
    try {
        return value.dump();
    } catch (nlohmann::json::exception const& error) {
        return Error::make(ErrorCode::InvalidData, std::string(texts::json_unwritable), error.what());
    }
}

}

Result<nlohmann::json> parse_json_strict(std::string_view text)
{
    return parse_strict<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text)
{
    return parse_strict<nlohmann::ordered_json>(text);
}

// Keeps the NUL and depth checks, but a repeated key keeps its last value instead of failing.
Result<nlohmann::json> parse_json_bounded(std::string_view text)
{
    return parse_strict<nlohmann::json>(text, Duplicates::LastWins);
}

std::optional<uint64_t> json_as_unsigned(nlohmann::json const& value)
{
    return as_unsigned(value);
}

std::optional<uint64_t> json_as_unsigned(nlohmann::ordered_json const& value)
{
    return as_unsigned(value);
}

Result<std::string> to_compact_json(nlohmann::json const& value)
{
    return compact(value);
}

Result<std::string> to_compact_json(nlohmann::ordered_json const& value)
{
    return compact(value);
}

}
