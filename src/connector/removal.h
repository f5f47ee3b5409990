#pragma once

#include "connector/computers_ui.h"
#include "connector/connector_app.h"
#include "connector/connector_manager.h"
#include "connector/secret_store.h"
#include "support/result.h"

#include <filesystem>
#include <string>

namespace connector {

// The body of computer_remove: after the user's consent, stops the registration's connector and
// forgets it. Unknown identifiers succeed without a dialog. First, holding no lock, lets the
// keychain ask the person to unlock the credential's keyring; then holds config_lock throughout.
// Once the application exits it asks nothing more and fails with "App 正在退出", as it does when
// the exit ends its question.
Result<void> remove_computer(ConnectorApp const&, ComputersUi const&, std::string const& registration_id);

// With the state locked, in an order that leaves a retryable record when a step fails: the home
// marked "removed" and the registration disabled in one save, the connection revoked and its
// child stopped, the credential deleted, then the registration dropped in a second save.
Result<void> remove_registration(
    std::filesystem::path const& dir, SecretStore& keychain, std::string const& registration_id, ConnectorState&);

}
