/*
 * Checks model_env_key_allowed against a table of names. The model settings marked true pass. A
 * suffixed DEFAULT_MODEL, an unlisted LLM_MODEL_ tier, a token, the proxy and PATH variables, and
 * a lower-case spelling are refused.
 */
#include "support/model_env_key.h"

#include <gtest/gtest.h>

using namespace support;

TEST(ModelEnvKey, AdmitsOnlyModelSettings)
{
    struct Case {
        std::string_view name;
        bool expected;
    };
    Case const cases[] = {
        { "OPENAI_API_KEY", true },
        { "OPENAI_CUSTOM_HEADERS", true },
        { "PARVEL_MODEL", true },
        { "PARVEL_MODEL_FAST", true },
        { "PARVEL_LLM_TIMEOUT", true },
        { "LLM_MODEL_BALANCED", true },
        { "LLM_MODEL_POWERFUL", true },
        { "LLM_MODEL_CHEAP", true },
        { "DEFAULT_MODEL", true },
        { "DEFAULT_MODEL_X", false },
        { "LLM_MODEL_OTHER", false },
        { "PARVEL_API_TOKEN", false },
        { "HTTPS_PROXY", false },
        { "PATH", false },
        { "openai_api_key", false },
        { "OPENAI", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_env_key_allowed(c.name), c.expected);
    }
}
