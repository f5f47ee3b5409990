#pragma once

#include "connector/computers_ui.h"
#include "connector/connector_app.h"
#include "connector/registration.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace connector {

// A checked home identity that waits for the user's code.
struct PairPreview {
    std::string preview_id;
    std::string origin;
    std::string home_instance_id;
    long long expires_in = 0; // seconds
};

nlohmann::json serialize_pair_preview(PairPreview const&);

// Checks the address, asks the home for its identity through a one-shot connector and keeps it
// as a pending preview (at most four, each for the preview lifetime). Holds config_lock
// throughout; blocks up to the connector's reply wait.
Result<PairPreview> preview_pairing(ConnectorApp const&, std::string_view address);

// Uses up the preview, asks the user, has the connector pair, keeps the credential (keychain, or
// a private file when the user agrees), saves the registration and starts its connector. Holds
// config_lock throughout, dialogs included, except while the credential is kept: the keychain may
// wait there for the person to answer its own prompt. Once the application exits it asks nothing
// more and fails with "App 正在退出", as it does when the exit ends one of its questions. A keychain
// item it cannot confirm (a save with an unknown outcome, a removal that failed) is listed for the
// next start-up pass (stray_credentials.h).
Result<void> confirm_pairing(ConnectorApp const&, ComputersUi const&, std::string const& preview_id,
    std::string_view code, std::string_view name);

// Drops every space and hyphen-minus; the caller turns letters to upper case.
std::string normalize_pairing_code(std::string_view code);

// With the state locked: appends the registration to a copy of the loaded configuration (which
// also loses the home's automatic-pairing block), saves it and only then adopts it.
Result<void> add_registration(std::filesystem::path const& dir, Configuration&, Registration const&);

}
