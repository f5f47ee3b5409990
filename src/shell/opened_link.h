#pragma once

#include "shell/host_state.h"

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// A link of our own scheme with host "pair": `server` an https origin, `link` the pairing code.
// None for anything else; nothing is corrected but the code's letter case and the origin's form.
std::optional<PairLink> parse_pair_link(std::string_view text);

// A "parvel://connect" link: the trimmed text exactly as it arrived, or none.
std::optional<std::string> parse_connect_link(std::string_view text);

}
