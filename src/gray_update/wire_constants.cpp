#include "gray_update/wire_constants.h"

namespace gray_update {

namespace {

constexpr std::string_view build_arch = PARVEL_BUILD_ARCH;
constexpr std::string_view platform = "linux-" PARVEL_BUILD_ARCH;
constexpr std::string_view suffix = PARVEL_BUILD_ARCH ".tar.gz";

static_assert(!build_arch.empty());

}

std::string_view rollout_host() { return PARVEL_ROLLOUT_HOST; }
std::string_view platform_name() { return platform; }
std::string_view package_suffix() { return suffix; }

}
