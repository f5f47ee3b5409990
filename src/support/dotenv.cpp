/*
 * Parses dotenv text into name/value entries in first-seen order. A Parser walks the text with one
 * cursor; each line is blank, a comment, or NAME=value with an optional export prefix and a
 * single-quoted, double-quoted or unquoted value. A malformed line is skipped whole and parsing
 * continues with the next. $NAME and ${NAME} in double-quoted and unquoted values expand from the
 * lookup first, then from earlier entries, else to nothing. read_dotenv_file feeds it the text of
 * a bounded regular-file read.
 */
#include "support/dotenv.h"

#include "support/regular_file.h"

#include <cstdlib>
#include <map>

namespace support {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}
bool is_name_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9');
}

class Parser {
public:
    Parser(std::string_view text, EnvironmentLookup const& lookup)
        : m_text(text)
        , m_lookup(lookup)
    {
    }

    DotenvEntries parse()
    {
        while (true) {
            skip_blanks();
            if (at_end())
                break;
            // A comment line or an empty line.
            if (peek() == '#' || at_line_end()) {
                skip_rest_of_line();
                continue;
            }
            auto line_start = m_pos;
            // A failed entry rewinds to its line's start and drops the whole line, since it may
            // have stopped partway.
            if (!parse_entry()) {
                m_pos = line_start;
                skip_rest_of_line();
            }
        }
        return std::move(m_entries);
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    // Past the end it gives '\0', which no character test accepts, so every scanning loop stops
    // there.
    char peek(size_t ahead = 0) const { return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0'; }
    // A CRLF pair counts as a line end, so Windows line endings parse like plain ones.
    bool at_line_end() const { return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    void skip_blanks()
    {
        while (!at_end() && is_blank(peek()))
            ++m_pos;
    }
    void skip_rest_of_line()
    {
        auto newline = m_text.find('\n', m_pos);
        m_pos = newline == std::string_view::npos ? m_text.size() : newline + 1;
    }

    std::optional<std::string> read_name()
    {
        if (!is_name_start(peek()))
            return std::nullopt;
        auto start = m_pos;
        // A dot is allowed after the first character, so "a.b" is one name.
        while (is_name_char(peek()) || peek() == '.')
            ++m_pos;
        return std::string(m_text.substr(start, m_pos - start));
    }

    // "export NAME=..." names NAME, but "export=1" and "export =1" name "export".
    std::optional<std::string> read_entry_name()
    {
        auto start = m_pos;
        // "export" counts as a prefix only before a blank. For "export FOO=1" the name is FOO; for
        // "export =1" no name follows the blanks, so the cursor goes back and the name is
        // "export".
        if (m_text.substr(m_pos).starts_with("export") && is_blank(peek(6))) {
            m_pos += 6;
            skip_blanks();
            if (auto name = read_name())
                return name;
            m_pos = start;
        }
        return read_name();
    }

    bool parse_entry()
    {
        auto name = read_entry_name();
        if (!name)
            return false;
        skip_blanks();
        if (peek() != '=')
            return false;
        ++m_pos;
        skip_blanks();

        // An unquoted value always succeeds: "A=" stores an empty value.
        if (peek() != '\'' && peek() != '"') {
            store(std::move(*name), read_unquoted());
            return true;
        }
        auto value = peek() == '\'' ? read_single_quoted() : read_double_quoted();
        if (!value)
            return false;
        // After a closing quote only blanks and a comment may follow: "A='x' y" drops the line.
        skip_blanks();
        if (peek() == '#')
            skip_to_line_end();
        if (!at_line_end())
            return false;
        skip_rest_of_line();
        store(std::move(*name), std::move(*value));
        return true;
    }

    void skip_to_line_end()
    {
        while (!at_line_end())
            ++m_pos;
    }

    std::string read_unquoted()
    {
        auto start = m_pos;
        while (!at_line_end()) {
            // A '#' starts a comment only after a blank: "A=b#c" keeps "b#c", while "A=b #c" gives
            // "b".
            if (peek() == '#' && m_pos > 0 && is_blank(m_text[m_pos - 1]))
                break;
            ++m_pos;
        }
        auto end = m_pos;
        skip_rest_of_line();
        // Trailing blanks and a CR before the newline are trimmed before substitution.
        while (end > start && (is_blank(m_text[end - 1]) || m_text[end - 1] == '\r'))
            --end;
        return substitute(m_text.substr(start, end - start));
    }

    // Single quotes are literal: no escapes, no expansion. The closing quote is looked for in all
    // the text that follows, so such a value may span lines.
    std::optional<std::string> read_single_quoted()
    {
        auto close = m_text.find('\'', m_pos + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string value(m_text.substr(m_pos + 1, close - m_pos - 1));
        m_pos = close + 1;
        return value;
    }

    std::optional<std::string> read_double_quoted()
    {
        std::string value;
        size_t i = m_pos + 1;
        // A double-quoted value may also span lines; it ends at the first unescaped quote.
        while (i < m_text.size()) {
            char c = m_text[i];
            if (c == '"') {
                m_pos = i + 1;
                return value;
            }
            // A known escape gives its character; any other keeps its backslash, so "\q" stays
            // "\q". A backslash as the last character is kept as a plain character.
            if (c == '\\' && i + 1 < m_text.size()) {
                char escaped = m_text[i + 1];
                switch (escaped) {
                case 'n':
                    value += '\n';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case '"':
                case '\\':
                case '\'':
                case '$':
                    value += escaped;
                    break;
                default:
                    value += c;
                    value += escaped;
                    break;
                }
                i += 2;
            } else if (c == '$') {
                i = expand_at(m_text, i, value);
            } else {
                value += c;
                ++i;
            }
        }
        // An unclosed double quote fails the entry, and parse drops the line from its start.
        return std::nullopt;
    }

    std::string substitute(std::string_view raw) const
    {
        std::string value;
        for (size_t i = 0; i < raw.size();) {
            if (raw[i] == '$') {
                i = expand_at(raw, i, value);
            } else {
                value += raw[i];
                ++i;
            }
        }
        return value;
    }

    // text[at] is a dollar sign: appends its expansion and returns where reading goes on.
    size_t expand_at(std::string_view text, size_t at, std::string& into) const
    {
        // For "${A}" the name starts two past the dollar sign and reading resumes after the '}'.
        // For "$1" no name follows, and for "${A" nothing closes it; both keep a literal '$' and
        // read on from the next character.
        bool braced = at + 1 < text.size() && text[at + 1] == '{';
        size_t start = at + (braced ? 2 : 1);
        size_t end = start;
        if (end < text.size() && is_name_start(text[end])) {
            while (end < text.size() && is_name_char(text[end]))
                ++end;
        }
        bool closed = !braced || (end < text.size() && text[end] == '}');
        if (end == start || !closed) {
            into += '$';
            return at + 1;
        }
        into += lookup(std::string(text.substr(start, end - start)));
        return braced ? end + 1 : end;
    }

    // The lookup comes first, so a variable in the environment wins over an earlier entry of the
    // same name.
    std::string lookup(std::string const& name) const
    {
        if (auto value = m_lookup(name))
            return *value;
        if (auto earlier = m_values.find(name); earlier != m_values.end())
            return earlier->second;
        return {};
    }

    void store(std::string name, std::string value)
    {
        // Copied before `value` is moved into the entry below.
        m_values[name] = value;
        // A repeated name keeps its first position and takes the newest value.
        if (auto place = m_places.find(name); place != m_places.end()) {
            m_entries[place->second].second = std::move(value);
        } else {
            m_places.emplace(name, m_entries.size());
            m_entries.emplace_back(std::move(name), std::move(value));
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
    EnvironmentLookup const& m_lookup;
    // The current value of each name, and where the name sits in m_entries.
    std::map<std::string, std::string> m_values;
    std::map<std::string, size_t> m_places;
    DotenvEntries m_entries;
};

}

std::optional<std::string> process_environment(std::string const& name)
{
    if (char const* value = std::getenv(name.c_str()))
        return std::string(value);
    return std::nullopt;
}

DotenvEntries parse_dotenv(std::string_view text, EnvironmentLookup const& lookup)
{
    return Parser(text, lookup).parse();
}

Result<DotenvEntries> read_dotenv_file(std::filesystem::path const& path, EnvironmentLookup const& lookup)
{
    // Never waits: the home's start reads this file, and a FIFO in its place must not hold it.
    auto text = read_regular_file(path, dotenv_file_limit, FinalLink::Follow);
    // Every failure other than InvalidData becomes Io with its texts kept; InvalidData is passed
    // on unchanged.
    if (text.is_error() && text.error().code != ErrorCode::InvalidData)
        return Error::make(ErrorCode::Io, text.error().user_text, text.error().detail);
    if (text.is_error())
        return text.release_error();
    return parse_dotenv(text.value(), lookup);
}

}
