/*
 * Finds the resources folder two levels above the resolved executable, e.g. /opt/x/bin/prog gives
 * /opt/x/resources, or fails with NotFound.
 */
#include "main/resources_dir.h"

#include "main/texts.h"

namespace app {

Result<std::filesystem::path> resources_dir()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return Error::make(
            ErrorCode::NotFound, std::string(texts::resources_unknown), "/proc/self/exe: " + error.message());
    return executable.parent_path().parent_path() / "resources";
}

}
