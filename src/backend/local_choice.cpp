/*
 * Turns the page's choice object into a LocalChoice, rejecting a non-object or any field that the
 * record_fields readers refuse.
 */
#include "backend/local_choice.h"

#include "backend/record_fields.h"

namespace backend {

std::optional<LocalChoice> parse_local_choice(nlohmann::json const& value)
{
    using namespace record_fields;
    if (!value.is_object())
        return std::nullopt;
    LocalChoice choice;
    bool valid = read_bool(value, "reach", choice.reach) && read_text(value, "name", choice.name)
        && read_text(value, "email", choice.email);
    if (!valid)
        return std::nullopt;
    return choice;
}

}
