#pragma once

#include "runtime/run_context.h"

#include <functional>
#include <memory>
#include <string>

namespace runtime {

// One display share through the capture helper that the application named in its connect line:
// the helper is started with `--share` or `--share-control`, and once the user picked a display
// it is asked for a frame about three times a second. Every frame goes into the transcript
// (`capture_frame` with its `bytes` and whether it is a PNG), so tests see what the helper sent.
class DesktopCapture {
public:
    // `report` receives the share's states ("sharing", "sharing_with_control", "idle"); it is
    // called from the capture's own thread.
    static std::unique_ptr<DesktopCapture> start(
        RunContext const&, std::string const& helper, bool control, std::function<void(std::string const&)> report);
    ~DesktopCapture();

    // Ends the helper's input (it ends at that), then waits for it and for the thread.
    void stop();

    struct State;

private:
    explicit DesktopCapture(std::shared_ptr<State>);
    std::shared_ptr<State> m_state;
};

}
