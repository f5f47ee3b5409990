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
//
// The bridge has two halves. The page's half (bridge_script) lives in the page's own world and
// hands each call, as text, to the poster (bridge_poster_script), which lives in a script world
// of its own (bridge_world) where no page script reaches: only there is the application's
// message handler registered, so a page and its sub-frames cannot post to it at all, and
// everything that reaches the application passed the poster's length check first, in the
// page's own process, as did the bound on how much of a page's calls waits for answers at
// once (bridge_waiting_limit). The poster holds the window's token and gives every call an id
// that names the document too; the application answers by running bridge_answer_script in
// that world, and the poster hands the answer to the page's half only when the id is one of
// its document's. An answer to a page that has gone is dropped in the web process.
namespace platform {

// The name of the WebKit script message handler the poster posts to.
inline constexpr std::string_view bridge_handler_name = "parvelBridge";

// The script world of the poster and of the application's answers.
inline constexpr std::string_view bridge_world = "parvel-bridge";

// The longest message the application reads from a page, in bytes of UTF-8: every command's
// message fits in a small part of it. The poster refuses a longer one without posting it; the
// application converts nothing of one longer in UTF-16 units, and reads nothing of a longer one
// that arrives all the same.
inline constexpr std::size_t bridge_message_limit = 1024 * 1024;

// How many bytes of one document's calls the poster lets wait for their answers at once (one
// call of any size within the limit may always wait): a call beyond it waits in the page's own
// process until answers make room, so a page that sends more waits for its own answers.
inline constexpr std::size_t bridge_waiting_limit = bridge_message_limit;

// The longest call id the application answers to.
inline constexpr std::size_t bridge_call_id_limit = 64;

// How every message of the poster starts, up to its call id: {"token":"…","call":
// then the call id (a JSON string), then ,"kind": and the rest of the call. A message is
// compared with it before anything else of it is read.
std::string bridge_message_head(std::string_view token);

// The page's half, run at document start in the page's world of the window's top frame.
std::string bridge_script(std::string_view label);

// The poster, run at document start in bridge_world of the window's top frame; `token` is that
// window's secret.
std::string bridge_poster_script(std::string_view token);

// Run in bridge_world: answers the call `call_id` with `reply_text` ({"ok":…,"value":…}).
std::string bridge_answer_script(std::string_view call_id, std::string_view reply_text);

// The script that hands one event to the page's listeners (in the page's world).
std::string bridge_delivery_script(std::string_view event, Json const& payload);

}
