#pragma once

#include "connector/connector_app.h"

#include <filesystem>
#include <optional>
#include <string>

// The application's folders and the local home's origin as the connector asks for them; an
// application that left one out answers as if it could not be found.
namespace connector {

inline Result<std::filesystem::path> config_dir_of(ConnectorApp const& app)
{
    if (!app.config_dir)
        return Error::make(ErrorCode::NotFound, {}, "no configuration folder");
    return app.config_dir();
}

inline Result<std::filesystem::path> resources_dir_of(ConnectorApp const& app)
{
    if (!app.resources_dir)
        return Error::make(ErrorCode::NotFound, {}, "no resources folder");
    return app.resources_dir();
}

inline std::optional<std::string> local_origin_of(ConnectorApp const& app)
{
    return app.local_home_origin ? app.local_home_origin() : std::nullopt;
}

}
