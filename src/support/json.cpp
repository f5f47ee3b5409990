#include "support/json.h"

#include "support/common_texts.h"

#include <set>
#include <vector>

namespace support {

namespace {

template<typename Json>
Result<Json> parse_strict(std::string_view text)
{
    // The reader would stop at a NUL and take what came before it for the whole text.
    if (text.find('\0') != std::string_view::npos)
        return Error::make(ErrorCode::InvalidData, std::string(texts::json_unreadable), "NUL byte in JSON text");
    // One set of keys per object being read; the innermost object is last.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    bool too_deep = false;
    auto watch_keys = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
        using Event = nlohmann::detail::parse_event_t;
        // Copying, comparing and writing a value recurse once per level: a deeper value is
        // refused here, and dropped while it is read, so it is never built.
        if ((event == Event::object_start || event == Event::array_start) && depth >= static_cast<int>(json_depth_limit)) {
            too_deep = true;
            return false;
        }
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            if (!open_objects.empty())
                open_objects.pop_back();
        } else if (event == Event::key && !open_objects.empty()) {
            if (!open_objects.back().insert(parsed.template get<std::string>()).second)
                duplicate = true;
        }
        return true;
    };

    Json value = Json::parse(text.begin(), text.end(), watch_keys, /* allow_exceptions */ false,
        /* ignore_comments */ false);
    if (too_deep)
        return Error::make(ErrorCode::InvalidData, std::string(texts::json_unreadable), "JSON nested deeper than the limit");
    if (value.is_discarded())
        return Error::make(ErrorCode::InvalidData, std::string(texts::json_unreadable), "malformed JSON");
    if (duplicate)
        return Error::make(ErrorCode::InvalidData, std::string(texts::json_unreadable), "duplicate key in JSON object");
    return value;
}

template<typename Json>
std::optional<uint64_t> as_unsigned(Json const& value)
{
    if (value.is_number_unsigned())
        return value.template get<uint64_t>();
    if (value.is_number_integer()) {
        auto number = value.template get<int64_t>();
        if (number >= 0)
            return static_cast<uint64_t>(number);
    }
    return std::nullopt;
}

template<typename Json>
Result<std::string> compact(Json const& value)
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
