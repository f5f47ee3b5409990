#pragma once

#include "connector/texts.h"
#include "support/result.h"

#include <string>
#include <string_view>

// The errors that the connector's commands share.
namespace connector {

// A failure the user reads as `text`; `detail` is for the log.
inline Error fail(std::string_view text, std::string detail = {})
{
    return Error::make(ErrorCode::Failed, std::string(text), std::move(detail));
}

// The connection settings' lock was left poisoned by a thread that failed while holding it.
inline Error config_busy()
{
    return Error::make(ErrorCode::Busy, std::string(texts::config_busy), "lock poisoned");
}

// Likewise the connector state's lock.
inline Error state_busy()
{
    return Error::make(ErrorCode::Busy, std::string(texts::state_busy), "state lock poisoned");
}

}
