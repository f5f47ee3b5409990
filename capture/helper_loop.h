#pragma once

#include "capture/picker.h"
#include "capture/png_encoder.h"
#include "capture/session.h"

namespace capture {

// Runs one display share until it ends and returns the exit status: shows the picker, hands
// the choice and every chunk of `input_fd` to the session and takes the screenshots it asks
// for. Blocks; everything happens on the calling thread.
int run_share(Session& session, Screen& screen, Picker& picker, int input_fd, std::size_t png_limit = max_png_bytes);

// Writes one frame of a 32 x 24 picture in a fixed colour after checking the click mapping;
// needs no display. Returns the exit status.
int run_self_test(Output& output);

}
