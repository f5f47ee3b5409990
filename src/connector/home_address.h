#pragma once

#include "backend/backend_state.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace connector {

struct HomeOrigin {
    std::string origin;
    bool allow_loopback_http = false;
};

// An https home address, or the plain-http address of the local home that this application
// started and verified (`local_home_origin`), reduced to its origin. Anything with a user,
// password, path, query or fragment is refused.
Result<HomeOrigin> validate_home_origin(std::string_view address, std::optional<std::string> const& local_home_origin);

// "http://127.0.0.1:<port>" of the running local home, when the local home's record names the
// same address; none on every failure.
std::optional<std::string> local_home_origin(
    backend::Backend&, std::filesystem::path const& config_dir, std::filesystem::path const& data_dir);

}
