#include "capture/input_request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

namespace capture {

namespace {

using Json = nlohmann::json;

// A scalar member of the top-level object; nested containers are kept only as "container".
struct Member {
    enum class Kind { Number, String, Other } kind = Kind::Other;
    double number = 0;
    bool integral = false;
    std::string text;
};

// Reads one JSON value and keeps the members of a top-level object. Unlike a plain parse, it
// notices a member name that appears twice.
class TopLevelReader final : public nlohmann::json_sax<Json> {
public:
    std::map<std::string, Member> members;
    bool is_object = false;
    bool duplicate = false;

    bool null() override { return scalar({}); }
    bool boolean(bool) override { return scalar({}); }
    bool number_integer(number_integer_t value) override { return number(static_cast<double>(value), true); }
    bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value), true); }
    bool number_float(number_float_t value, string_t const&) override
    {
        return number(value, std::isfinite(value) && std::trunc(value) == value);
    }
    bool string(string_t& value) override { return scalar({ Member::Kind::String, 0, false, value }); }
    bool binary(binary_t&) override { return scalar({}); }
    bool start_object(std::size_t) override
    {
        if (m_depth == 0)
            is_object = true;
        else
            scalar({});
        ++m_depth;
        return true;
    }
    bool key(string_t& name) override
    {
        if (m_depth == 1) {
            if (members.contains(name))
                duplicate = true;
            m_key = name;
        }
        return !duplicate;
    }
    bool end_object() override
    {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (m_depth > 0)
            scalar({});
        ++m_depth;
        return true;
    }
    bool end_array() override
    {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    bool number(double value, bool integral) { return scalar({ Member::Kind::Number, value, integral, {} }); }
    // Records a value that sits directly in the top-level object; deeper values are ignored.
    bool scalar(Member member)
    {
        if (m_depth == 1)
            members[m_key] = std::move(member);
        return true;
    }

    int m_depth = 0;
    std::string m_key;
};

bool has_exactly(std::map<std::string, Member> const& members, std::initializer_list<std::string_view> names)
{
    if (members.size() != names.size())
        return false;
    return std::all_of(
        names.begin(), names.end(), [&](std::string_view name) { return members.contains(std::string(name)); });
}

std::optional<int> click_coordinate(Member const& member)
{
    if (member.kind != Member::Kind::Number || !member.integral)
        return std::nullopt;
    if (member.number < 0 || member.number > click_scale - 1)
        return std::nullopt;
    return static_cast<int>(member.number);
}

// Unicode's format characters (category Cf).
bool is_format_character(char32_t c)
{
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        { 0x00AD, 0x00AD },
        { 0x0600, 0x0605 },
        { 0x061C, 0x061C },
        { 0x06DD, 0x06DD },
        { 0x070F, 0x070F },
        { 0x0890, 0x0891 },
        { 0x08E2, 0x08E2 },
        { 0x180E, 0x180E },
        { 0x200B, 0x200F },
        { 0x202A, 0x202E },
        { 0x2060, 0x2064 },
        { 0x2066, 0x206F },
        { 0xFEFF, 0xFEFF },
        { 0xFFF9, 0xFFFB },
        { 0x110BD, 0x110BD },
        { 0x110CD, 0x110CD },
        { 0x13430, 0x1343F },
        { 0x1BCA0, 0x1BCA3 },
        { 0x1D173, 0x1D17A },
        { 0xE0001, 0xE0001 },
        { 0xE0020, 0xE007F },
    };
    return std::any_of(std::begin(ranges), std::end(ranges), [c](Range r) { return c >= r.first && c <= r.last; });
}

bool is_refused_character(char32_t c)
{
    bool const control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    bool const separator = c == 0x2028 || c == 0x2029;
    return control || separator || is_format_character(c);
}

// Decodes strict UTF-8 (no overlong forms, no surrogates); false on malformed input.
template<typename Visit> bool for_each_code_point(std::string_view text, Visit visit)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1, c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (int k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (!visit(c))
            return false;
        i += length;
    }
    return true;
}

}

bool is_typable_text(std::string_view text)
{
    if (text.empty() || text.size() > max_text_bytes)
        return false;
    return for_each_code_point(text, [](char32_t c) { return !is_refused_character(c); });
}

std::optional<InputRequest> parse_input_request(std::string_view json)
{
    // The JSON reader takes a NUL byte for the end of the text and would not see what follows.
    if (json.find('\0') != std::string_view::npos)
        return std::nullopt;
    TopLevelReader reader;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(json.begin(), json.end(), &reader);
    } catch (Json::exception const&) {
        return std::nullopt;
    }
    if (!parsed || !reader.is_object || reader.duplicate)
        return std::nullopt;

    auto const& members = reader.members;
    auto const kind = members.find("kind");
    if (kind == members.end() || kind->second.kind != Member::Kind::String)
        return std::nullopt;

    if (kind->second.text == "click") {
        if (!has_exactly(members, { "kind", "x", "y" }))
            return std::nullopt;
        auto const x = click_coordinate(members.at("x"));
        auto const y = click_coordinate(members.at("y"));
        if (!x || !y)
            return std::nullopt;
        return ClickRequest { *x, *y };
    }
    if (kind->second.text == "text") {
        if (!has_exactly(members, { "kind", "text" }))
            return std::nullopt;
        auto const& text = members.at("text");
        if (text.kind != Member::Kind::String || !is_typable_text(text.text))
            return std::nullopt;
        return TextRequest { text.text };
    }
    return std::nullopt;
}

Point map_click(Rect const& bounds, ClickRequest const& click)
{
    return {
        bounds.x + bounds.width * click.x / click_scale,
        bounds.y + bounds.height * click.y / click_scale,
    };
}

}
