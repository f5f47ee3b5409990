#pragma once

#include <string_view>

// The names this build sends to the rollout service and expects back from it, all in one place:
// the service's host (a build setting) and the names derived from the build's architecture.
namespace gray_update {

// The rollout service's host name, without scheme or port.
std::string_view rollout_host();
// "linux-" + the architecture, as in `/check`, `/enroll`, the status and the manifest's one
// platform key.
std::string_view platform_name();
// The end of a canary package's file name: the architecture + ".tar.gz".
std::string_view package_suffix();
// What the machine code starts with on this system.
inline constexpr std::string_view machine_code_prefix = "linux-";

}
