/*
 * Parses, orders and prints semantic versions. parse() cuts the build metadata after the first
 * "+", then the pre-release after the first "-" of what is left, and requires exactly three plain
 * numbers before them. compare() orders by the three numbers, then by the pre-release lists
 * through compare_identifiers(), and ignores build metadata. to_string() joins the parts back with
 * ".", "-" and "+".
 */
#include "support/semver.h"

#include "support/common_texts.h"

#include <charconv>
#include <tuple>

namespace support::semver {

namespace {

bool is_digits(std::string_view text)
{
    // An empty text is not a number, so an empty identifier never counts as numeric.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view text)
{
    return !text.empty()
        && text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-")
        == std::string_view::npos;
}

// A lone "0" passes; "00" or "01" does not.
bool has_leading_zero(std::string_view digits)
{
    return digits.size() > 1 && digits[0] == '0';
}

// Empty parts are kept: "1..2" gives "1", "", "2", and "" gives one empty part. The callers then
// reject them as empty identifiers or numbers.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<uint64_t> parse_number(std::string_view text)
{
    // Checking digits first rules out a sign or spaces, which from_chars would otherwise see at
    // the start.
    if (!is_digits(text) || has_leading_zero(text))
        return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Values above 2^64-1, such as "18446744073709551616", fail here as out of range.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Numbers are compared as text: "9" against "10" has sizes 1 and 2, so "9" is less. This holds
// only because parse() refuses leading zeros in numeric pre-release identifiers.
std::weak_ordering compare_identifiers(std::string const& a, std::string const& b)
{
    bool a_numeric = is_digits(a);
    bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros, a longer number is a larger one; no overflow for long ones.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.compare(b) <=> 0;
}

std::string join(std::vector<std::string> const& parts)
{
    std::string text;
    for (auto const& part : parts) {
        if (!text.empty())
            text += '.';
        text += part;
    }
    return text;
}

}

Result<Version> parse(std::string_view text)
{
    auto invalid = [&] {
        return Error::make(ErrorCode::InvalidData, std::string(texts::version_invalid),
            "not a semantic version: \"" + std::string(text) + "\"");
    };
    Version version;
    auto rest = text;

    // The build part is cut first, so a "-" inside it, as in "1.0.0+a-b", is not read as the start
    // of a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto identifier : split(rest.substr(plus + 1), '.')) {
            if (!is_identifier(identifier))
                return invalid();
            version.build.emplace_back(identifier);
        }
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto identifier : split(rest.substr(dash + 1), '.')) {
            // Identifiers after the first "-" may still contain "-": "1.0.0-a-b" has the single
            // pre-release identifier "a-b".
            if (!is_identifier(identifier) || (is_digits(identifier) && has_leading_zero(identifier)))
                return invalid();
            version.pre_release.emplace_back(identifier);
        }
        rest = rest.substr(0, dash);
    }

    auto numbers = split(rest, '.');
    if (numbers.size() != 3)
        return invalid();
    auto major = parse_number(numbers[0]);
    auto minor = parse_number(numbers[1]);
    auto patch = parse_number(numbers[2]);
    if (!major || !minor || !patch)
        return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::weak_ordering compare(Version const& a, Version const& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // Both empty gives equal. Otherwise, for "1.0.0" against "1.0.0-alpha", true <=> false makes
    // the one without a pre-release greater.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();
    for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0)
            return order;
    }
    // Equal so far, the longer list is greater: "1.0.0-alpha" sorts before "1.0.0-alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

std::string to_string(Version const& version)
{
    auto text
        = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre_release.empty())
        text += "-" + join(version.pre_release);
    if (!version.build.empty())
        text += "+" + join(version.build);
    return text;
}

}
