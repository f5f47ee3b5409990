#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update_progress {

// Ordered: an update's phase only moves forward.
enum class UpdatePhase {
    Downloading = 0,
    Verifying = 1,
    Installing = 2,
    Restarting = 3,
};

std::string_view phase_name(UpdatePhase); // "downloading", ...

// What the progress page shows.
struct Snapshot {
    std::string version;
    UpdatePhase phase = UpdatePhase::Downloading;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total {};
    bool operator==(Snapshot const&) const = default;
};

// "window.__parvelUpdateProgress={...};window.dispatchEvent(new Event('parvel-update-progress'));"
// with the keys version, phase, received, total (null when absent) in that order. Empty when the
// version is not valid UTF-8.
std::string progress_script(Snapshot const&);

}
