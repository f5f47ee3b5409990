#include "platform/bridge_script.h"

namespace platform {

namespace {

// Runs before any page script, so everything it keeps is the real thing: the functions it calls
// later are captured here, never looked up on globals or prototypes the page may have replaced.
// The token lives only in `head`, a closure string joined to text that goes straight to the
// captured postMessage: it is never put in an object, and page code that runs during a call
// (the page's own toJSON, toString or getters) sees only the page's own values. A command's
// arguments travel as JSON text of their own, so the application can read them separately.
constexpr std::string_view script_template = R"JS((() => {
  "use strict";
  if (window.top !== window || window.__parvelBridge) return;
  const head = @HEAD@;
  const handler = window.webkit.messageHandlers[@HANDLER@];
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const reject = Promise.reject.bind(Promise);
  const toText = String;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const errorLog = console.error;
  const create = Object.create;
  const table = () => create(null);
  // Listener entries by id, in tables without a prototype the page could hook into.
  const listeners = table();
  let nextId = 1;
  const json = (value) => {
    const text = stringify(value);
    return text === undefined ? "null" : text;
  };
  // `fields` alternates keys and values; each is written on its own.
  const call = (kind, fields) => {
    let text;
    try {
      text = head + stringify(kind);
      for (let i = 0; i < fields.length; i += 2)
        text += "," + stringify(fields[i]) + ":" + json(fields[i + 1]);
      text += "}";
    } catch (error) {
      return reject(error);
    }
    return apply(then, post(text), [(reply) => {
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    }]);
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

void replace(std::string& text, std::string_view marker, std::string const& value)
{
    auto at = text.find(marker);
    text.replace(at, marker.size(), value);
}

}

std::string bridge_message_head(std::string_view token)
{
    return "{\"token\":" + Json(std::string(token)).dump() + ",\"kind\":";
}

std::string bridge_script(std::string_view label, std::string_view token)
{
    std::string script(script_template);
    replace(script, "@HEAD@", Json(bridge_message_head(token)).dump());
    replace(script, "@HANDLER@", Json(std::string(bridge_handler_name)).dump());
    replace(script, "@LABEL@", Json(std::string(label)).dump());
    return script;
}

std::string bridge_delivery_script(std::string_view event, Json const& payload)
{
    Json envelope = { { "event", std::string(event) }, { "payload", payload } };
    // Double encoding: the page parses the text, so no JSON value can change the script's shape.
    auto text = Json(envelope.dump(-1, ' ', true, Json::error_handler_t::replace)).dump(-1, ' ', true);
    return "window.__parvelBridgeDeliver && window.__parvelBridgeDeliver(" + text + ");";
}

}
