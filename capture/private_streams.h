#pragma once

#include "support/unique_fd.h"

namespace capture {

struct PrivateStreams {
    UniqueFd input;
    UniqueFd output;
};

// Moves the peer's pipes to private close-on-exec descriptors and points standard input, output
// and error at /dev/null, so that no library (Xlib, GLib) and no process started by one can
// write into the protocol or keep the peer's pipes open. Also ignores SIGPIPE, so that writing
// to a peer that went away fails instead of killing the helper. Call first thing in main.
PrivateStreams take_private_streams();

}
