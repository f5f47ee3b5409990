#include "platform/bridge_script.h"

namespace platform {

namespace {

constexpr std::string_view script_template = R"JS((() => {
  if (window.top !== window || window.__parvelBridge) return;
  const token = @TOKEN@;
  const handler = window.webkit.messageHandlers[@HANDLER@];
  const listeners = new Map();
  let nextId = 1;
  const call = (kind, body) =>
    handler.postMessage(JSON.stringify(Object.assign({ token, kind }, body))).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  const bridge = Object.freeze({
    windowLabel: @LABEL@,
    invoke: (name, args) => call("invoke", { name: String(name), args: args === undefined ? {} : args }),
    listen: (event, listener) => {
      const id = nextId++;
      event = String(event);
      listeners.set(id, { event, listener });
      return call("listen", { event, id }).then(
        () => () => {
          listeners.delete(id);
          return call("unlisten", { event, id });
        },
        (error) => {
          listeners.delete(id);
          throw error;
        });
    },
    emit: (event, payload) => call("emit", { event: String(event), payload: payload === undefined ? null : payload }),
    startDragging: () => call("start_dragging", {}),
    toggleMaximize: () => call("toggle_maximize", {}),
  });
  Object.defineProperty(window, "__parvelBridge", { value: bridge });
  Object.defineProperty(window, "__parvelBridgeDeliver", {
    value: (text) => {
      const { event, payload } = JSON.parse(text);
      for (const { event: name, listener } of Array.from(listeners.values())) {
        if (name !== event) continue;
        try {
          listener(payload);
        } catch (error) {
          console.error(error);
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

std::string bridge_script(std::string_view label, std::string_view token)
{
    std::string script(script_template);
    replace(script, "@TOKEN@", Json(std::string(token)).dump());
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
