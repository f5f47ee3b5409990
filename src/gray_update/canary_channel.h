#pragma once

#include "gray_update/gray_environment.h"
#include "gray_update/rollout_api.h"
#include "stable_update/update_services.h"
#include "support/result.h"

#include <string>

// The canary channel's part in the update check and the installation: which channel this
// installation uses and what the canary offers, and the canary's download and reports.
namespace gray_update {

// The canary side of the channel choice: an enrolled installation asks with its enrollment
// token; a production installation with machine records asks with its machine token, claiming
// one with its machine key when it has none or when the token was refused. Everything else, and
// a machine that cannot claim a first token or was verifiably denied, takes the stable channel.
// Blocks on the disk, the keychain and the rollout service; a worker thread. `prompt` allows the
// keychain to ask the person to unlock the keyring: for a check that the person asked for.
stable_update::CanaryChoice choose_canary_channel(
    GrayEnvironment const&, connector::KeychainPrompt prompt = connector::KeychainPrompt::Never);

// The release a checked manifest offers, with the token that asked for it; fails with the
// updater's or the metadata's text.
Result<stable_update::Release> canary_release(GrayEnvironment const&, ReleaseManifest const&, std::string const& token);

// The download, the reports and the verification text of the canary channel.
stable_update::CanaryInstallHooks canary_install_hooks(GrayEnvironment const&);

}
