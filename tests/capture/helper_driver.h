#pragma once

#include "capture/child_process.h"
#include "capture/virtual_screen.h"

#include <memory>

namespace capture::test_support {

// The capture helper started on a virtual screen, spoken to as the connector speaks to it.
// Environment for the helper and other test programs: leaks that libraries keep until exit are
// not reported when they run under LeakSanitizer.
std::pair<std::string, std::optional<std::string>> third_party_leaks_allowed();

class HelperDriver {
public:
    static std::unique_ptr<HelperDriver> start(VirtualScreen& screen, std::string const& option,
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {});

    ChildProcess& process() { return m_process; }
    // Clicks the picker's button for the named monitor (or its cancel button when none).
    bool pick(std::optional<std::string> const& monitor);
    std::optional<char> read_status(std::chrono::milliseconds limit = 30s);
    // One frame's PNG bytes.
    std::optional<std::string> read_frame(std::chrono::milliseconds limit = 30s);
    bool send(std::string const& line) { return m_process.write(line + "\n"); }

private:
    HelperDriver(VirtualScreen& screen, ChildProcess process)
        : m_screen(screen)
        , m_process(std::move(process))
    {
    }
    VirtualScreen& m_screen;
    ChildProcess m_process;
};

}
