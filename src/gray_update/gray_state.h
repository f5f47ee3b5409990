#pragma once

#include "gray_update/gray_environment.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

namespace gray_update {

// {supported, enrolled, version, platform}: supported only under the production identifier,
// enrolled while the enrollment marker is there (the keychain is not read), platform only when
// supported. A marker that cannot be examined gives the credential text. Blocks on the disk
// briefly; any thread.
Result<nlohmann::json> gray_update_state(GrayEnvironment const&);

// Whether the start-up check should run: under the production identifier, when enrolled, when
// machine credentials are stored, or when either cannot be told.
bool uses_gray_channel(GrayEnvironment const&);

}
