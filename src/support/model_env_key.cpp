/*
 * Allows a settings name if it starts with one of three prefixes or equals one of four exact
 * names, so "OPENAI_API_KEY" passes and "openai_key" does not.
 */
#include "support/model_env_key.h"

namespace support {

bool model_env_key_allowed(std::string_view name)
{
    for (std::string_view prefix : { "OPENAI_", "PARVEL_MODEL", "PARVEL_LLM_" }) {
        if (name.starts_with(prefix))
            return true;
    }
    for (std::string_view exact : { "LLM_MODEL_BALANCED", "LLM_MODEL_POWERFUL", "LLM_MODEL_CHEAP", "DEFAULT_MODEL" }) {
        if (name == exact)
            return true;
    }
    return false;
}

}
