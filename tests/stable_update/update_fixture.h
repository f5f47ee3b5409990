#pragma once

#include "platform/headless/headless_platform.h"
#include "stable_update/https_server.h"
#include "stable_update/update_check.h"
#include "stable_update/update_fixtures.h"
#include "stable_update/updater_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

// The update check on the headless platform against a loopback HTTPS server: a key made by
// minisign, an installed root of 0.3.20 in a temporary folder, dialogs answered by the test.
class UpdateFixture : public ::testing::Test {
protected:
    UpdateFixture();

    // The updater section: the given manifest paths on the server, the test key and authority.
    nlohmann::json updater_section(std::vector<std::string> const& paths) const;
    stable_update::UpdateServices services(std::vector<std::string> const& paths = { "/latest.json" });

    // A manifest of `version` for the package at `package_path`, signed for `signed_version`.
    std::string manifest(std::string const& version, std::string const& package_url, std::string const& signature, bool per_platform = true) const;
    // Serves a signed package of `version` at /pkg.tar.gz and its manifest at /latest.json.
    void serve_release(std::string const& version, std::string const& signed_version = {});

    // Starts the task as the menu would and pumps until it has let go of the gate.
    void run_task(stable_update::UpdateServices, bool user_initiated);
    std::vector<std::string> dialog_texts() const;

    update_fixtures::TempFolder folder;
    test_https::Server server;
    platform::HeadlessPlatform platform;
    stable_update::UpdateGate gate;
    update_fixtures::TestKey key;
    std::filesystem::path root;
    bool confirm = true;
    std::atomic<int> stops { 0 };
    std::mutex restarts_mutex;
    std::vector<std::filesystem::path> restarts;
    std::string package;
};
