/*
 * Drives the capture helper program from tests. start spawns it against a virtual X screen. pick
 * clicks a button in its picker window, using picker_layout for the screen's monitor count. The
 * read methods decode its standard output as single status bytes and length-prefixed frames.
 */
#include "capture/helper_driver.h"

#include "capture/picker_layout.h"

namespace capture::test_support {

std::pair<std::string, std::optional<std::string>> third_party_leaks_allowed()
{
    return { "LSAN_OPTIONS", "suppressions=" PARVEL_SOURCE_DIR "/tests/capture/lsan_third_party.supp" };
}

std::unique_ptr<HelperDriver> HelperDriver::start(VirtualScreen& screen, std::string const& option,
    std::vector<std::pair<std::string, std::optional<std::string>>> environment)
{
    // These come after the caller's entries, and spawn applies later entries last, so they
    // override any caller entry of the same name.
    environment.emplace_back("DISPLAY", screen.name());
    environment.emplace_back("WAYLAND_DISPLAY", std::nullopt);
    environment.push_back(third_party_leaks_allowed());
    auto process = ChildProcess::spawn(
        { .argv = { PARVEL_STAGE_DIR "/bin/parvel-desktop-capture", option }, .environment = environment });
    if (!process)
        return nullptr;
    return std::unique_ptr<HelperDriver>(new HelperDriver(screen, std::move(*process)));
}

bool HelperDriver::pick(std::optional<std::string> const& monitor)
{
    auto const window = m_screen.wait_for_window("parvel-desktop-capture");
    if (!window)
        return false;
    auto const layout = picker_layout(static_cast<std::size_t>(m_screen.monitor_count()));
    Box target = layout.cancel;
    if (monitor) {
        auto const index = m_screen.monitor_index(*monitor);
        if (!index)
            return false;
        // at() throws when the monitor's index falls outside the layout's choices.
        target = layout.choices.at(static_cast<std::size_t>(*index));
    }
    // Button boxes are relative to the window, so the window's origin is added to get screen
    // coordinates.
    auto const [x, y] = m_screen.origin_of(*window);
    m_screen.click_at(x + target.center_x(), y + target.center_y());
    return true;
}

std::optional<char> HelperDriver::read_status(std::chrono::milliseconds limit)
{
    auto const byte = m_process.read_stdout(1, limit);
    if (!byte)
        return std::nullopt;
    return (*byte)[0];
}

std::optional<std::string> HelperDriver::read_frame(std::chrono::milliseconds limit)
{
    auto const prefix = m_process.read_stdout(4, limit);
    if (!prefix)
        return std::nullopt;
    std::size_t length = 0;
    // The prefix is big-endian: bytes 00 00 01 02 give 258. The prefix and the body each get their
    // own full limit.
    for (char const byte : *prefix)
        length = (length << 8) | static_cast<std::uint8_t>(byte);
    return m_process.read_stdout(length, limit);
}

}
