#pragma once

#include <string>
#include <variant>

// What an update check finds, shared by the stable and the canary channel.
namespace stable_update {

enum class Channel {
    Stable,
    Canary,
};

// A release ready to be confirmed and installed.
struct Release {
    std::string version;     // as the manifest announced it; shown to the user
    std::string package_url; // always https
    std::string signature;   // base64 of a whole minisign signature file
    Channel channel = Channel::Stable;
    std::string rollout_token; // canary only: the token of the check, for the download and reports
};

// Which channel answered "nothing new".
enum class NoUpdateKind {
    Enrolled,
    Machine,
    Stable,
};

struct NoUpdate {
    NoUpdateKind kind = NoUpdateKind::Stable;
};

// A complete sentence for the user.
struct CheckFailed {
    std::string text;
};

using CheckOutcome = std::variant<Release, NoUpdate, CheckFailed>;

}
