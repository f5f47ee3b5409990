// The strict record reader and the records read with it: local-server.json, servers.json,
// registrations.json and backend.json. Properties: the three readers agree with each other, and
// every record that reads writes back to text that reads as the same record.
#include "backend/local_choice.h"
#include "backend/local_state.h"
#include "backend/runtime_command.h"
#include "backend/server_list.h"
#include "connector/registration.h"
#include "support/json.h"
#include "support/result.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// A number too large for a double reads as infinity, which JSON writes as null.
template<typename Json> bool has_infinity(Json const& value)
{
    if (value.is_number_float())
        return !std::isfinite(value.template get<double>());
    for (auto const& item : value) {
        if (item.is_structured() || item.is_number_float()) {
            if (has_infinity(item))
                return true;
        }
    }
    return false;
}

void check_json_readers(std::string_view text)
{
    auto strict = support::parse_json_strict(text);
    auto ordered = support::parse_ordered_json_strict(text);
    auto bounded = support::parse_json_bounded(text);
    // The ordered reader refuses what the strict one refuses; the lenient one reads more.
    VERIFY(strict.is_error() == ordered.is_error());
    if (strict.is_error())
        return;
    VERIFY(!bounded.is_error());
    VERIFY(bounded.value() == strict.value());

    (void)support::json_as_unsigned(strict.value());
    (void)backend::parse_local_choice(strict.value());
    if (has_infinity(strict.value()))
        return;

    auto compact = support::to_compact_json(strict.value());
    VERIFY(!compact.is_error());
    auto again = support::parse_json_strict(compact.value());
    VERIFY(!again.is_error());
    // NaN cannot come from JSON text, so equality is exact here.
    VERIFY(again.value() == strict.value());

    auto ordered_compact = support::to_compact_json(ordered.value());
    VERIFY(!ordered_compact.is_error());
    auto ordered_again = support::parse_ordered_json_strict(ordered_compact.value());
    VERIFY(!ordered_again.is_error());
    VERIFY(ordered_again.value() == ordered.value());
}

void check_local_state(std::string_view text)
{
    auto state = backend::parse_local_state(text);
    if (!state)
        return;
    auto again = backend::parse_local_state(backend::render_local_state(*state));
    VERIFY(again.has_value());
    VERIFY(*again == *state);
}

void check_server_list(std::string_view text)
{
    auto list = backend::parse_server_list(text);
    if (!list)
        return;
    auto again = backend::parse_server_list(backend::render_server_list(*list));
    VERIFY(again.has_value());
    VERIFY(*again == *list);
}

void check_registrations(std::string_view text)
{
    auto configuration = connector::parse_configuration(text);
    if (configuration.is_error())
        return;
    (void)connector::check_configuration(configuration.value());
    auto written = connector::serialize_configuration(configuration.value());
    VERIFY(!written.is_error());
    auto again = connector::parse_configuration(written.value());
    VERIFY(!again.is_error());
    VERIFY(again.value() == configuration.value());
}

void check_backend_description(std::string_view text)
{
    auto description = backend::parse_backend_json(text);
    if (description.is_error())
        return;
    VERIFY(description.value().python.is_absolute());
    VERIFY(description.value().source.is_absolute());
    VERIFY(!description.value().env_file || description.value().env_file->is_absolute());
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    check_json_readers(text);
    check_local_state(text);
    check_server_list(text);
    check_registrations(text);
    check_backend_description(text);
    return 0;
}
