#pragma once

#include <string_view>

namespace support {

// Whether a NAME of a model settings file may reach the home runtime: names starting with
// OPENAI_, PARVEL_MODEL or PARVEL_LLM_, and exactly LLM_MODEL_BALANCED, LLM_MODEL_POWERFUL,
// LLM_MODEL_CHEAP and DEFAULT_MODEL. The check is case-sensitive.
bool model_env_key_allowed(std::string_view name);

}
