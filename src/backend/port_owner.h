#pragma once

#include <cstdint>
#include <sys/types.h>

namespace backend {

// Whether every socket that listens on TCP port `port` (IPv4 or IPv6, any address) is held open
// by process `root` or one of its descendants, and at least one such socket exists. A program
// that took the port before our child could bind it answers false, so it never receives the
// owner key. Reads /proc of this network namespace; processes of other users whose descriptors
// cannot be read never count as ours. Blocks briefly on /proc: call it from a worker.
bool is_port_held_by_process_tree(std::uint16_t port, pid_t root);

}
