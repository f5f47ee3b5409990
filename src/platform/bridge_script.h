#pragma once

#include "platform/types.h"

#include <cstddef>
#include <string>
#include <string_view>

// The page side of the command bridge. Every window's top frame gets, before any page script,
// a frozen object `window.__parvelBridge`:
//   invoke(name, args) -> Promise   an application command; resolves with its JSON answer or
//                                   rejects with the error value (a string)
//   listen(event, handler) -> Promise<unlisten>   handler(payload) for each event emitted
//   emit(event, payload) -> Promise
//   startDragging(), toggleMaximize() -> Promise  window moves the page itself asks for
//   windowLabel                     the label of the window showing the page
// listen, emit, startDragging and toggleMaximize are granted per window and origin
// (capabilities.h); invoke reaches every command, which checks the window itself.
namespace platform {

// The name of the WebKit script message handler the bridge posts to.
inline constexpr std::string_view bridge_handler_name = "parvelBridge";

// The longest message the application reads from a page, in bytes: every command's message fits
// in a small part of it. A longer one is refused before it is converted or read, so no page can
// hold the main thread with its messages.
inline constexpr std::size_t bridge_message_limit = 1024 * 1024;

// How every message of a window's top frame starts, up to its kind: {"token":"…","kind":
// A message is compared with it before anything else of it is read.
std::string bridge_message_head(std::string_view token);

// The document-start script of one window; `token` is that window's secret, which sub-frames
// never see, so a message without it comes from a sub-frame.
std::string bridge_script(std::string_view label, std::string_view token);

// The script that hands one event to the page's listeners.
std::string bridge_delivery_script(std::string_view event, Json const& payload);

}
