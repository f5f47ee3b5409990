/*
 * Checks snapshot_computers and a poisoned ConnectorManager state without starting any child
 * processes. The first test writes the configuration and connections directly under the state
 * lock, then reads the views back: one per registration, in configuration order, each with a state
 * derived from its enabled flag and any connection entry. The second throws inside a state update
 * and expects later readers to fail with fixed user texts rather than read half-changed data, with
 * load_registrations touching nothing on disk.
 */
#include "connector/connector_manager.h"
#include "connector/registration_store.h"
#include "connector/texts.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace connector;

namespace {

TEST(ConnectorManagerState, ViewsFollowRegistrationsAndConnections)
{
    ConnectorManager manager;
    // With no configuration loaded, the snapshot has no views and no auto-pairing status.
    auto before = snapshot_computers(manager).value();
    EXPECT_TRUE(before.first.empty());
    EXPECT_FALSE(before.second);

    auto registration = [](char home, bool enabled) {
        return Registration { .origin = "https://home.example",
            .home_instance_id = std::string(32, home),
            .connector_id = std::string(32, 'c'),
            .name = "书房",
            .paired_principal_id = std::string(32, 'd'),
            .credential_epoch = std::string(32, 'e'),
            .trust_epoch = std::string(32, 'f'),
            .storage = SecretStorage::PrivateFile,
            .enabled = enabled };
    };
    manager.state()
        .with([&](ConnectorState& s) {
            s.configuration = Configuration { .installation_id = std::string(32, '1'),
                .registrations = { registration('a', true), registration('b', false), registration('0', true) },
                .auto_pair_blocked = {} };
            // Only the third registration has a connection: its key is 32 '0' characters, the same
            // home id as registration('0', true).
            s.connections["0" + std::string(31, '0')] = Connection { .status = "online",
                .browser = {},
                .desktop = { std::string(32, '9'), ShareState::Sharing },
                .sequence = 1,
                .child = nullptr };
            s.auto_pairing = AutoPairStatus { "paired", "" };
        })
        .release_value();
    auto [views, auto_pairing] = snapshot_computers(manager).value();
    ASSERT_EQ(views.size(), 3u);
    // An enabled registration without a connection shows disconnected, a disabled one shows
    // revoked, and a connected one shows its connection's status.
    EXPECT_EQ(views[0].state, "disconnected");
    EXPECT_EQ(views[1].state, "revoked");
    EXPECT_EQ(views[2].state, "online");
    EXPECT_EQ(views[2].desktop_share, ShareState::Sharing);
    // The default browser slot gives no browser_share value, while the desktop slot's generation
    // and state pass through.
    EXPECT_FALSE(views[2].browser_share);
    EXPECT_EQ(views[2].secret_storage, SecretStorage::PrivateFile);
    for (auto const& view : views)
        EXPECT_FALSE(view.capabilities_ready);
    ASSERT_TRUE(auto_pairing);
    EXPECT_EQ(auto_pairing->state, "paired");

    // The only entry is the one added above, so begin() reaches it.
    manager.state()
        .with([](ConnectorState& s) { s.connections.begin()->second.status = "connecting"; })
        .release_value();
    EXPECT_EQ(snapshot_computers(manager).value().first[2].desktop_share, ShareState::Sharing)
        << "the supervisor, not the view, clears generations";
}

TEST(ConnectorManagerState, APoisonedStateAnswersWithFixedTexts)
{
    ScratchDir scratch;
    ConnectorManager manager;
    // The exception escapes with(), leaving the state poisoned; the void cast discards the Result
    // the call would otherwise return.
    EXPECT_THROW((void)manager.state().with([](ConnectorState&) { throw std::runtime_error("half changed"); }),
        std::runtime_error);
    auto snapshot = snapshot_computers(manager);
    ASSERT_TRUE(snapshot.is_error());
    EXPECT_EQ(snapshot.error().user_text, texts::state_unreadable);
    // load_registrations also needs the state, so it fails with config_busy before creating any
    // folder.
    auto loaded = load_registrations(manager, scratch / "computer-connections");
    ASSERT_TRUE(loaded.is_error());
    EXPECT_EQ(loaded.error().user_text, texts::config_busy);
    EXPECT_FALSE(std::filesystem::exists(scratch / "computer-connections"));
}

}
