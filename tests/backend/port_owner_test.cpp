/*
 * Checks is_port_held_by_process_tree against listeners opened by this test process, each time
 * with the tree rooted at a different process. The roots are this process, a child that holds no
 * sockets, and this process's parent. listener_on opens an IPv4 or a wildcard IPv6 listener on a
 * port the kernel chooses, and port_of reads that port back.
 */
#include "backend/port_owner.h"

#include "backend/loopback_client.h"
#include "support/process.h"
#include "support/unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace backend;

namespace {

// A socket of this process listening on a free port of `address`.
UniqueFd listener_on(in_addr_t address, int family = AF_INET)
{
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The IPv6 branch ignores address and binds to in6addr_any. Like the IPv4 path, it returns an
    // empty UniqueFd on failure, so the caller can skip the case when IPv6 is unavailable.
    if (family == AF_INET6) {
        sockaddr_in6 any {};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd.get(), 4) != 0)
            return {};
        return fd;
    }
    sockaddr_in socket_address {};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr.s_addr = htonl(address);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) != 0
        || ::listen(fd.get(), 4) != 0)
        return {};
    return fd;
}

std::uint16_t port_of(UniqueFd const& fd)
{
    // sockaddr_in6 is used as a buffer large enough for either family's address.
    sockaddr_in6 bound {};
    socklen_t length = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin6_port); // sin_port and sin6_port share their place
}

}

TEST(PortOwner, OnlyListenersOfTheProcessTreeCount)
{
    // A child of this process: this process's listeners are not in its tree.
    auto child = support::Child::spawn({ .argv = { "sleep", "60" } });
    ASSERT_FALSE(child.is_error()) << child.error().detail;
    auto const own_pid = ::getpid();
    auto const child_pid = child.value().pid();

    auto loopback = listener_on(INADDR_LOOPBACK);
    auto any_v6 = listener_on(0, AF_INET6);
    ASSERT_TRUE(loopback);
    // The probe releases the port it found, so nobody listens on free_port.
    auto const free_port = probe_loopback_port(0);
    ASSERT_FALSE(free_port.is_error());

    struct Case {
        char const* name;
        std::uint16_t port;
        pid_t root;
        bool expected;
    };
    std::vector<Case> cases {
        { "own listener, own tree", port_of(loopback), own_pid, true },
        { "own listener, a child's tree", port_of(loopback), child_pid, false },
        { "nobody listens", free_port.value(), own_pid, false },
        // The test runner is an ancestor: its tree holds this process and so its listener.
        { "own listener, an ancestor's tree", port_of(loopback), ::getppid(), true },
    };
    // The IPv6 case runs only when the wildcard IPv6 listener could be created.
    if (any_v6)
        cases.push_back({ "IPv6 listener, own tree", port_of(any_v6), own_pid, true });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_port_held_by_process_tree(c.port, c.root), c.expected);
    }
}
