#pragma once

#include <string>
#include <string_view>

// WebKitGTK asks about every navigation without saying which frame it would replace. Before a
// navigation is decided, the top frame is asked in a script world of its own, where the page can
// neither see nor change what runs: a page without sub-frames can only be navigating its top
// frame, and so can a page whose top document was just clicked or submitted towards that
// address. Anything else counts as a sub-frame, which never opens the browser nor runs a hook.
namespace platform {

// The name of the isolated script world.
inline constexpr std::string_view frame_probe_world = "parvel-frames";

// The document-start script of the top frame, in that world: remembers for a while the
// addresses that clicks on links and form submissions of the top document lead to.
std::string frame_probe_script();

// Evaluated in that world when a navigation to `url` waits for its decision: true when the top
// frame is the one navigating.
std::string frame_probe_question(std::string_view url);

}
