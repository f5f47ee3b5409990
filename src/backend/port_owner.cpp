/*
 * Decides from /proc whether the listening sockets on a TCP port all belong to one process tree.
 * add_listening_inodes collects the inodes of listening entries for the port from the IPv4 and
 * IPv6 tables. process_tree follows the parent links read by parent_of to gather the root and its
 * descendants. add_socket_inodes gathers the socket inodes those processes have open, and
 * is_port_held_by_process_tree requires the first set to lie inside the second.
 */
#include "backend/port_owner.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace backend {

namespace {

namespace fs = std::filesystem;

// The hex state code that /proc/net/tcp gives a listening socket.
constexpr std::string_view listen_state = "0A";

template<typename Number> bool parse_number(std::string_view text, Number& value, int base = 10)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc {} && end == text.data() + text.size();
}

// The inodes of the sockets in `table` (the format of /proc/net/tcp) that listen on `port`.
void add_listening_inodes(fs::path const& table, std::uint16_t port, std::set<unsigned long>& inodes)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // The local field is hex address, colon, hex port: 0100007F:1F90 gives port 0x1F90 = 8080;
        // the last colon also works for the long tcp6 addresses.
        auto colon = local.rfind(':');
        unsigned local_port = 0;
        unsigned long number = 0;
        if (state != listen_state || colon == std::string::npos
            || !parse_number(std::string_view(local).substr(colon + 1), local_port, 16) || local_port != port
            || !parse_number(inode, number))
            continue;
        inodes.insert(number);
    }
}

std::optional<pid_t> parent_of(fs::path const& process)
{
    std::ifstream in(process / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in parentheses may hold anything, spaces and ')' included.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After the command name come the state and then the parent pid.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent))
        return std::nullopt;
    return parent;
}

// `root` and every process descended from it, as /proc shows them now.
std::vector<pid_t> process_tree(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    // Entries that are not numbers, such as self, are skipped; a read error just ends the scan.
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        pid_t pid = 0;
        if (!parse_number(entry->path().filename().native(), pid))
            continue;
        if (auto parent = parent_of(entry->path()))
            children.emplace(*parent, pid);
    }
    std::vector<pid_t> tree { root };
    // Breadth-first over the child map; tree grows while it is walked, so an index is used, since
    // push_back may invalidate iterators.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        auto [first, last] = children.equal_range(tree[next]);
        for (auto it = first; it != last; ++it) {
            // /proc is not read atomically, so guard against a cycle made of reused pids.
            if (std::find(tree.begin(), tree.end(), it->second) == tree.end())
                tree.push_back(it->second);
        }
    }
    return tree;
}

void add_socket_inodes(pid_t pid, std::set<unsigned long>& inodes)
{
    std::error_code error;
    auto const folder = fs::path("/proc") / std::to_string(pid) / "fd";
    // For another user's process the fd folder is usually unreadable; the error ends the loop with
    // nothing added, so its sockets never count.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code link_error;
        auto target = fs::read_symlink(entry->path(), link_error).native();
        constexpr std::string_view prefix = "socket:[";
        if (link_error || !target.starts_with(prefix) || !target.ends_with(']'))
            continue;
        unsigned long inode = 0;
        // A link such as socket:[12345] yields inode 12345.
        if (parse_number(std::string_view(target).substr(prefix.size(), target.size() - prefix.size() - 1), inode))
            inodes.insert(inode);
    }
}

}

bool is_port_held_by_process_tree(std::uint16_t port, pid_t root)
{
    std::set<unsigned long> listening;
    add_listening_inodes("/proc/net/tcp", port, listening);
    add_listening_inodes("/proc/net/tcp6", port, listening);
    if (listening.empty())
        return false;
    std::set<unsigned long> held;
    for (auto pid : process_tree(root))
        add_socket_inodes(pid, held);
    // Both sets are sorted, as std::includes needs; the answer is true only when every listening
    // inode is among those the tree holds.
    return std::includes(held.begin(), held.end(), listening.begin(), listening.end());
}

}
