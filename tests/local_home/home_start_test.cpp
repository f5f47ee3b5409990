/*
 * Unit tests for record_local_home_running on a LocalHomeFixture. They check how recording a local
 * port rewrites the saved server list and local state, and when the republish hook fires. Each
 * test saves a LocalState and ServerList first, records a port, then reloads from config_dir to
 * check the result.
 */
#include "backend/local_state.h"
#include "backend/server_list.h"
#include "local_home/home_lifecycle.h"
#include "local_home_fixture.h"

#include <cstdint>
#include <vector>

TEST_F(LocalHomeFixture, RecordKeepsARemoteCurrentHomeAndMovesTheLocalAddress)
{
    backend::LocalState recorded;
    recorded.installed = true;
    recorded.run = true;
    recorded.url = "http://127.0.0.1:9001";
    ASSERT_FALSE(backend::save_local_state(config_dir(), recorded).is_error());
    // The current home is remote, and the list also holds two loopback entries.
    backend::ServerList list { "https://remote.example",
        { "http://127.0.0.1:9001", "https://remote.example", "http://127.0.0.1:9002" } };
    ASSERT_FALSE(backend::save_server_list(config_dir(), list).is_error());

    ASSERT_FALSE(local_home::record_local_home_running(services, 9002).is_error());
    auto saved = backend::load_server_list(config_dir());
    EXPECT_EQ(saved.current, "https://remote.example");
    // Both old loopback entries are dropped and the new local address goes first, while the remote
    // entry and the current home stay.
    EXPECT_EQ(saved.servers, (std::vector<std::string> { "http://127.0.0.1:9002", "https://remote.example" }));
    EXPECT_EQ(backend::load_local_state(config_dir(), data_dir()).url, "http://127.0.0.1:9002");
    EXPECT_EQ(state.phase(), "running");

    // With a loopback current home the new address becomes current.
    ASSERT_FALSE(
        backend::save_server_list(config_dir(), { "http://127.0.0.1:9002", { "http://127.0.0.1:9002" } }).is_error());
    // When the current home is loopback, the new address replaces it as current and as the only
    // entry.
    ASSERT_FALSE(local_home::record_local_home_running(services, 9003).is_error());
    saved = backend::load_server_list(config_dir());
    EXPECT_EQ(saved.current, "http://127.0.0.1:9003");
    EXPECT_EQ(saved.servers, (std::vector<std::string> { "http://127.0.0.1:9003" }));
}

TEST_F(LocalHomeFixture, RecordPublishesTheHomeAgainOnlyOnANewPort)
{
    std::vector<std::uint16_t> republished;
    // The hook records each port it is asked to republish.
    services.hooks.republish = [&](std::uint16_t port) { republished.push_back(port); };
    backend::LocalState recorded;
    recorded.installed = true;
    recorded.run = true;
    ASSERT_FALSE(backend::save_local_state(config_dir(), recorded).is_error());
    ASSERT_FALSE(local_home::record_local_home_running(services, 9002).is_error());
    // Without a public_url, recording a port republishes nothing.
    EXPECT_TRUE(republished.empty()) << "nothing is published";

    recorded = backend::load_local_state(config_dir(), data_dir());
    recorded.public_url = "https://parvel.tail1.ts.net";
    recorded.reach_port = 9002;
    ASSERT_FALSE(backend::save_local_state(config_dir(), recorded).is_error());
    ASSERT_FALSE(local_home::record_local_home_running(services, 9002).is_error());
    EXPECT_TRUE(republished.empty()) << "published on this port already";
    // Only a port that differs from reach_port triggers a republish, once, with the new port.
    ASSERT_FALSE(local_home::record_local_home_running(services, 9003).is_error());
    EXPECT_EQ(republished, (std::vector<std::uint16_t> { 9003 }));
}
