#pragma once

#include "backend/local_state.h"
#include "backend/server_list.h"
#include "support/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backend {

// What the application shows first.
struct StartPage {
    enum class Kind { Local, Remote, Welcome };
    Kind kind = Kind::Welcome;
    std::string origin; // Remote only

    bool operator==(StartPage const&) const = default;
};

// The saved remote home when the current origin is neither this computer's home (its `url`,
// or its published address while installed) nor a loopback origin; else the local home when
// it is meant to run (local_home_meant_to_run); else the welcome window. `now_ms` is
// milliseconds since the Unix epoch.
StartPage startup_target(ServerList const& list, LocalState const& state, std::uint64_t now_ms);

// The page path for opening a home: "/" without a page; otherwise the page unchanged when it
// begins with a single "/", holds no line break or backslash and is at most 512 bytes.
Result<std::string> home_page_path(std::optional<std::string_view> page);

// "http://127.0.0.1:<port>/autorizar?req=<id>"; the id is inserted as it is.
std::string local_authorize_url(std::uint16_t port, std::string_view request_id);

}
