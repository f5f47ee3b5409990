/*
 * Resolves a canary secret's marker path from the environment's configuration folder, and builds
 * the rollout client from the environment's rollout options and version.
 */
#include "gray_update/gray_environment.h"

#include "gray_update/gray_credentials.h"
#include "gray_update/texts.h"

namespace gray_update {

Result<std::filesystem::path> marker_path(GrayEnvironment const& environment, std::string_view name)
{
    // An unset config_dir hook is handled like a folder that cannot be resolved, so both cases
    // give the credential text.
    auto dir = environment.config_dir ? environment.config_dir()
                                      : Result<std::filesystem::path>(Error::make(ErrorCode::Failed, ""));
    if (dir.is_error())
        return Error::make(
            ErrorCode::Failed, std::string(texts::credentials_unusable), "configuration folder: " + dir.error().detail);
    return gray_secret_path(dir.value(), name);
}

Result<RolloutClient> rollout_client(GrayEnvironment const& environment)
{
    return build_rollout_client(environment.rollout, environment.version);
}

}
