/*
 * Builds the shared state for update tests: a temporary folder holding a TLS test server, a
 * release signing key and a fake install at version 0.3.20, plus a headless platform that confirms
 * confirm dialogs only when confirm is set. services assembles UpdateServices that point the
 * updater at that server and key, and records stop and restart calls in stops and restarts.
 * serve_release publishes a signed package with its manifest, run_task drives one update task
 * until it ends, and dialog_texts reads back what was shown.
 */
#include "stable_update/update_fixture.h"

#include <sys/stat.h>

using namespace stable_update;
using namespace update_fixtures;

namespace {

// create_directories also succeeds when the folder already exists; returning the path lets members
// be built from it in the initializer list.
std::filesystem::path make_folder(std::filesystem::path path)
{
    std::filesystem::create_directories(path);
    return path;
}

}

UpdateFixture::UpdateFixture()
    : server(make_folder(folder.path() / "tls"))
    , key(make_key(make_folder(folder.path() / "keys"), "release"))
    , root(folder.path() / "install" / "parvel-desktop")
{
    // The fake install reports 0.3.20 from both its executable script and its version file,
    // matching current_version in services.
    write_file(root / "bin" / "parvel-desktop-dev", "#!/bin/sh\necho 0.3.20\n", 0755);
    write_file(root / "resources" / "version.txt", "0.3.20");
    // Message dialogs are always answered unconfirmed; confirm dialogs follow the confirm flag, so
    // a test chooses whether the user accepts the install.
    platform.set_dialog_answerer([this](auto const& record) -> std::optional<platform::HeadlessPlatform::DialogAnswer> {
        return platform::HeadlessPlatform::DialogAnswer { .confirmed
            = std::holds_alternative<platform::ConfirmDialog>(record.dialog) && confirm };
    });
}

nlohmann::json UpdateFixture::updater_section(std::vector<std::string> const& paths) const
{
    nlohmann::json endpoints = nlohmann::json::array();
    for (auto const& path : paths)
        endpoints.push_back(server.url(path));
    // The endpoint URLs come from the test server, and the public key and CA file point the
    // updater at the fixture's key and the server's own authority.
    return { { "endpoints", endpoints }, { "pubkey", key.public_base64 }, { "requireSignedVersion", true },
        { "caFile", server.ca_file().string() } };
}

UpdateServices UpdateFixture::services(std::vector<std::string> const& paths)
{
    // The timings are all 1 ms so the updater's waits do not slow the tests.
    return UpdateServices {
        .platform = &platform,
        .current_version_text = "0.3.20",
        .current_version = support::semver::parse("0.3.20").value(),
        .updater_section = updater_section(paths),
        .install_root = root,
        .stop_children = [this] { ++stops; },
        .restart =
            [this](std::filesystem::path const& executable) {
                std::lock_guard lock(restarts_mutex);
                restarts.push_back(executable);
            },
        .choose_canary = {},
        .canary = {},
        .timings = { std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1) },
    };
}

std::string UpdateFixture::manifest(
    std::string const& version, std::string const& package_url, std::string const& signature, bool per_platform) const
{
    nlohmann::json entry = { { "url", package_url }, { "signature", signature } };
    // The extra darwin-aarch64 entry means the updater must pick the entry for build_target();
    // per_platform false merges url and signature into the top level instead.
    nlohmann::json body = { { "version", version }, { "notes", "n" }, { "pub_date", "2026-01-01T00:00:00Z" } };
    if (per_platform)
        body["platforms"] = { { build_target(), entry },
            { "darwin-aarch64", { { "url", "https://example.invalid/x" }, { "signature", "x" } } } };
    else
        body.update(entry);
    return body.dump();
}

void UpdateFixture::serve_release(std::string const& version, std::string const& signed_version)
{
    package = make_package(good_tree("parvel-" + version, version));
    write_file(folder.path() / "pkg.tar.gz", package);
    // The signed text binds a timestamp and a version; a non-empty signed_version makes the
    // signature name a version other than the one the manifest announces.
    auto signature = sign(key, folder.path() / "pkg.tar.gz",
        "timestamp:1700000000\tversion:" + (signed_version.empty() ? version : signed_version));
    server.set("/pkg.tar.gz", { .status = 200, .body = package });
    server.set("/latest.json", { .status = 200, .body = manifest(version, server.url("/pkg.tar.gz"), signature) });
}

void UpdateFixture::run_task(UpdateServices services, bool user_initiated)
{
    // The worker's copy of the services goes when the worker ends: after a restart that did not
    // end the process it still closes its progress window, which needs this fixture's platform.
    auto worker_alive = std::make_shared<int>(0);
    std::weak_ptr<int> const worker = worker_alive;
    // The restart wrapper owns worker_alive, so the weak pointer expires only when the worker
    // drops its copy of services.
    services.restart = [restart = std::move(services.restart), worker_alive = std::move(worker_alive)](
                           std::filesystem::path const& executable) {
        if (restart)
            restart(executable);
    };
    spawn_update_check(gate, std::move(services), user_initiated);
    EXPECT_TRUE(platform.pump_until(
        [&] {
            std::lock_guard lock(restarts_mutex);
            // Done when the gate is free or a restart has been recorded, and in either case the
            // worker has let go of services; the 60 second limit fails the test instead of hanging
            // it.
            return (!gate.busy->load() || !restarts.empty()) && worker.expired();
        },
        std::chrono::seconds(60)));
    // A final pump runs whatever the worker queued on the platform just before it ended, such as
    // closing its progress window.
    platform.pump();
}

std::vector<std::string> UpdateFixture::dialog_texts() const
{
    std::vector<std::string> texts;
    for (auto const& record : platform.dialogs()) {
        // Confirm dialogs are prefixed with "confirm: " so tests can tell them apart from message
        // dialogs in one list.
        if (auto const* message = std::get_if<platform::MessageDialog>(&record.dialog))
            texts.push_back(message->message);
        else if (auto const* confirm = std::get_if<platform::ConfirmDialog>(&record.dialog))
            texts.push_back("confirm: " + confirm->message);
    }
    return texts;
}
