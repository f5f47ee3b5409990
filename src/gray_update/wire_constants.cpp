#include "gray_update/wire_constants.h"

#include "stable_update/updater_settings.h"

#include <string>

namespace gray_update {

// The architecture comes from the updater, so that both channels name this build alike.
std::string_view rollout_host()
{
    return PARVEL_ROLLOUT_HOST;
}

std::string_view platform_name()
{
    static std::string const name = stable_update::build_target();
    return name;
}

std::string_view package_suffix()
{
    static std::string const suffix = std::string(stable_update::build_arch()) + ".tar.gz";
    return suffix;
}

}
