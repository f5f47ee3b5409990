#pragma once

#include "connector/computers_ui.h"
#include "connector/connector_app.h"
#include "connector/connector_manager.h"
#include "support/result.h"

#include <map>
#include <optional>
#include <string>

namespace connector {

enum class ShareKind { Browser, Desktop };

// What a share command hands to its blocking work.
struct ShareRequest {
    std::string registration_id;
    ShareKind kind = ShareKind::Desktop;
    bool share = false; // true starts, false stops
    bool allow_control = false;
    bool allow_login = false;
    std::optional<std::string> task_code;
};

// The checks of computer_browser_share before any work: login needs control, control needs a
// task code, a task code only for a start and only as 32 lower-case hexadecimal characters.
Result<ShareRequest> browser_share_request(std::string registration_id, bool share,
    std::optional<std::string> task_code, bool allow_control, bool allow_login);
ShareRequest desktop_share_request(std::string registration_id, bool share, bool allow_control);

// The slot of this kind, only while the connection is online and the slot announced.
ShareSlot* online_share_slot(Connection&, ShareKind);
// A desktop takeover is granted somewhere on this computer.
bool desktop_takeover_active(std::map<std::string, Connection> const&);

// Starts (after the user's consent) or stops a share: checks the slot, asks, checks the calling
// window and the connection again, writes the line to the child and moves the slot on. Holds
// config_lock throughout; never holds the state lock during the dialog.
Result<void> change_share(
    ConnectorApp const&, ComputersUi const&, ShareRequest const&, std::string const& window_label);

}
