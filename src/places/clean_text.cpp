/*
 * Removes control characters before truncating, so the limit counts only the characters kept.
 */
#include "places/clean_text.h"

#include "support/utf8.h"

namespace places {

std::string clean_text(std::string_view text, std::size_t max_characters)
{
    return support::utf8::truncate(support::utf8::remove_control_characters(text), max_characters);
}

}
