#include "platform/bridge_script.h"

#include "platform/texts.h"

namespace platform {

namespace {

// The DOM events the two halves speak by, on the top window: the page's half dispatches a call
// as "<number>:<call>", which the poster cancels when it took it; the poster dispatches an
// answer as "<number>:<reply>". Only text crosses between the worlds.
constexpr std::string_view call_event = "parvel-bridge-call";
constexpr std::string_view answer_event = "parvel-bridge-answer";

// Runs before any page script, so everything it keeps is the real thing: the functions it calls
// later are captured here, never looked up on globals or prototypes the page may have replaced.
// It holds no secret: what a page can do to it, it does to its own calls only. A command's
// arguments travel as JSON text of their own, so the application can read them separately.
constexpr std::string_view page_template = R"JS((() => {
  "use strict";
  if (window.top !== window || window.__parvelBridge) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const apply = Reflect.apply;
  const PromiseOf = Promise;
  const then = Promise.prototype.then;
  const reject = Promise.reject.bind(Promise);
  const EventOf = CustomEvent;
  const detailOf = Reflect.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const toText = String;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const errorLog = console.error;
  const create = Object.create;
  const table = () => create(null);
  const refused = @REFUSED@;
  const limit = @LIMIT@;
  // Calls waiting for their answer, and listener entries, by number, in tables without a
  // prototype the page could hook into.
  const calls = table();
  const listeners = table();
  let nextCall = 1;
  let nextId = 1;
  const json = (value) => {
    const text = stringify(value);
    return text === undefined ? "null" : text;
  };
  apply(addListener, window, [@ANSWER_EVENT@, (event) => {
    const text = apply(detailOf, event, []);
    if (typeof text !== "string") return;
    const colon = apply(indexOf, text, [":"]);
    const number = apply(slice, text, [0, colon]);
    const waiting = colon > 0 ? calls[number] : undefined;
    if (!waiting) return;
    delete calls[number];
    let answer;
    try {
      answer = parse(apply(slice, text, [colon + 1]));
    } catch (error) {
      waiting.reject(refused);
      return;
    }
    if (answer.ok) waiting.resolve(answer.value);
    else waiting.reject(answer.value);
  }, true]);
  // `fields` alternates keys and values; each is written on its own.
  const call = (kind, fields) => {
    let text;
    try {
      text = stringify(kind);
      for (let i = 0; i < fields.length; i += 2)
        text += "," + stringify(fields[i]) + ":" + json(fields[i + 1]);
      text += "}";
    } catch (error) {
      return reject(error);
    }
    // The poster would refuse it too: nothing more of it is built.
    if (text.length > limit) return reject(refused);
    const number = toText(nextCall++);
    let waiting;
    const answered = new PromiseOf((resolve, fail) => { waiting = { resolve, reject: fail }; });
    calls[number] = waiting;
    // The poster cancels the event when it took the call.
    if (apply(dispatch, window, [new EventOf(@CALL_EVENT@, { detail: number + ":" + text, cancelable: true })])) {
      delete calls[number];
      waiting.reject(refused);
    }
    return answered;
  };
  const bridge = freeze({
    windowLabel: @LABEL@,
    invoke: (name, args) => {
      let argsText;
      try {
        argsText = stringify(args === undefined ? {} : args);
      } catch (error) {
        return reject(error);
      }
      if (argsText !== undefined && argsText.length > limit) return reject(refused);
      return call("invoke", ["name", toText(name), "args", argsText === undefined ? "{}" : argsText]);
    },
    listen: (event, listener) => {
      const id = nextId++;
      event = toText(event);
      listeners[id] = freeze({ event, listener });
      return apply(then, call("listen", ["event", event, "id", id]), [
        () => () => {
          delete listeners[id];
          return call("unlisten", ["event", event, "id", id]);
        },
        (error) => {
          delete listeners[id];
          throw error;
        }]);
    },
    emit: (event, payload) => call("emit", ["event", toText(event), "payload", payload === undefined ? null : payload]),
    startDragging: () => call("start_dragging", []),
    toggleMaximize: () => call("toggle_maximize", []),
  });
  define(window, "__parvelBridge", { value: bridge });
  define(window, "__parvelBridgeDeliver", {
    value: (text) => {
      const envelope = parse(text);
      // A listener may listen or unlisten while the event is handed out: hand it to those
      // listening now.
      const entries = table();
      let count = 0;
      for (const id in listeners) entries[count++] = listeners[id];
      for (let i = 0; i < count; i++) {
        if (entries[i].event !== envelope.event) continue;
        try {
          entries[i].listener(envelope.payload);
        } catch (error) {
          apply(errorLog, console, [error]);
        }
      }
    },
  });
})();
)JS";

// Runs in the bridge's own world, which page scripts never reach: its globals are its own, and
// the token never leaves it. A call the page hands over is taken only when it is text within
// the limit, measured as the UTF-8 the application reads; its id joins a random name of this
// document to a number of the poster's own and the page's number for it, so an answer meant for
// an earlier document of the window finds nothing here. Calls are posted in the order they came
// while the bytes of those waiting for their answers stay within the waiting limit; the rest
// wait here, in the page's own process, for answers to make room.
constexpr std::string_view poster_template = R"JS((() => {
  "use strict";
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers[@HANDLER@];
  if (!handler || window.__parvelBridgeAnswer) return;
  const post = handler.postMessage.bind(handler);
  const head = @HEAD@;
  const limit = @LIMIT@;
  const waitingLimit = @WAITING_LIMIT@;
  const encoder = new TextEncoder();
  const random = new Uint32Array(4);
  crypto.getRandomValues(random);
  let prefix = "";
  for (const part of random) prefix += part.toString(36) + "-";
  // Calls taken, by a number of the poster's own: the bytes of those posted and not answered,
  // and those waiting to be posted, in order.
  let nextTaken = 1;
  let waiting = 0;
  const sizes = new Map();
  const held = [];
  const postHeld = () => {
    while (held.length > 0 && (waiting === 0 || waiting + held[0].size <= waitingLimit)) {
      const call = held.shift();
      waiting += call.size;
      sizes.set(call.taken, call.size);
      post(call.message);
    }
  };
  window.addEventListener(@CALL_EVENT@, (event) => {
    const text = event.detail;
    if (typeof text !== "string" || text.length > limit) return;
    const colon = text.indexOf(":");
    const number = text.slice(0, colon);
    if (colon < 1 || colon > 16 || !/^[0-9]+$/.test(number)) return;
    const taken = String(nextTaken);
    // What is posted is what the application measures; a call it would not read stays here.
    // No text has fewer bytes of UTF-8 than it has UTF-16 units.
    const message = head + JSON.stringify(prefix + taken + "-" + number) + ",\"kind\":" + text.slice(colon + 1);
    if (message.length > limit) return;
    const size = encoder.encode(message).length;
    if (size > limit) return;
    event.preventDefault();
    nextTaken++;
    held.push({ taken, message, size });
    postHeld();
  }, true);
  Object.defineProperty(window, "__parvelBridgeAnswer", {
    value: (call, reply) => {
      if (typeof call !== "string" || !call.startsWith(prefix)) return;
      const rest = call.slice(prefix.length);
      const dash = rest.indexOf("-");
      const taken = rest.slice(0, dash);
      const size = sizes.get(taken);
      if (dash < 1 || size === undefined) return;
      sizes.delete(taken);
      waiting -= size;
      window.dispatchEvent(new CustomEvent(@ANSWER_EVENT@, { detail: rest.slice(dash + 1) + ":" + reply }));
      postHeld();
    },
  });
})();
)JS";

void replace(std::string& text, std::string_view marker, std::string const& value)
{
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

// A JSON string is a JavaScript string literal; written in ASCII, no text can change the
// script around it.
std::string literal(std::string_view text)
{
    return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}

std::string bridge_message_head(std::string_view token)
{
    return "{\"token\":" + Json(std::string(token)).dump() + ",\"call\":";
}

std::string bridge_script(std::string_view label)
{
    std::string script(page_template);
    replace(script, "@REFUSED@", literal(texts::bridge_message_invalid));
    replace(script, "@LIMIT@", std::to_string(bridge_message_limit));
    replace(script, "@ANSWER_EVENT@", literal(answer_event));
    replace(script, "@CALL_EVENT@", literal(call_event));
    replace(script, "@LABEL@", literal(label));
    return script;
}

std::string bridge_poster_script(std::string_view token)
{
    std::string script(poster_template);
    replace(script, "@HANDLER@", literal(bridge_handler_name));
    replace(script, "@HEAD@", literal(bridge_message_head(token)));
    replace(script, "@LIMIT@", std::to_string(bridge_message_limit));
    replace(script, "@WAITING_LIMIT@", std::to_string(bridge_waiting_limit));
    replace(script, "@ANSWER_EVENT@", literal(answer_event));
    replace(script, "@CALL_EVENT@", literal(call_event));
    return script;
}

std::string bridge_answer_script(std::string_view call_id, std::string_view reply_text)
{
    return "window.__parvelBridgeAnswer && window.__parvelBridgeAnswer(" + literal(call_id) + ", " + literal(reply_text)
        + ");";
}

std::string bridge_delivery_script(std::string_view event, Json const& payload)
{
    Json envelope = { { "event", std::string(event) }, { "payload", payload } };
    // Double encoding: the page parses the text, so no JSON value can change the script's shape.
    auto text = Json(envelope.dump(-1, ' ', true, Json::error_handler_t::replace)).dump(-1, ' ', true);
    return "window.__parvelBridgeDeliver && window.__parvelBridgeDeliver(" + text + ");";
}

}
