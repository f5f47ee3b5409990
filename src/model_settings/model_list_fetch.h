#pragma once

#include "model_settings/profile.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The model list of an OpenAI-compatible service: one GET of "/models" under its base URL.
namespace model_settings {

struct FetchLimits {
    std::chrono::milliseconds connect { 5000 };
    std::chrono::milliseconds whole_request { 12000 };
    std::size_t body_bytes = 1048576;
};

inline constexpr std::size_t model_id_limit = 500;

// The page's question: the id under which a saved key may be found, the base URL and key as
// entered, and whether the saved key is to be dropped.
struct ListModelsInput {
    std::string id;
    std::string base_url;
    std::string api_key;
    bool clear_key = false;
};

struct ModelRequest {
    std::string url; // the base URL's path without trailing "/", then "/models"
    std::string key; // empty: no Authorization header
};

// Checks the `input` record of model_settings_list_models: its four keys and their types.
Result<void> check_list_models_input(nlohmann::json const& input);
ListModelsInput read_list_models_input(nlohmann::json const& input);

// The request URL and the key to send (the entered one, or the saved key of the same id and
// origin). A key holding NUL, CR or LF, even a saved one, is refused here, before any header.
Result<ModelRequest> validate_model_base_url(ListModelsInput const&, std::span<Profile const> stored);

// Sends the GET: no redirects, no proxy and "localhost" resolved to 127.0.0.1 for loopback
// hosts, the system's certificate store. The status and the declared size are read from the
// headers; a body over the limit is refused. Blocks up to `limits.whole_request`.
Result<std::vector<std::string>> fetch_model_list(ModelRequest const&, FetchLimits const& = {});

// The ids of `data[*].id`: trimmed, 1 to 256 bytes, without control characters, each once, at
// most 500, in reply order.
Result<std::vector<std::string>> parse_model_list(std::string_view body);

}
