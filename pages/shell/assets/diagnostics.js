// The diagnostics report, read before the click that copies it. WebKit lets a page write to the
// clipboard only while the click's handler runs: a report awaited inside the handler arrives
// after the click's activation is spent, and the write is refused.
import { h } from "./dom.js";
import { t } from "./i18n.js";
import { call } from "./host.js";
import { showNotice, update } from "./store.js";

let report = null;
let reading = null;

// Reads the report again; the copy button uses the newest one that arrived.
export function refreshDiagnostics() {
  const asked = call("local_server_diagnostics", {}, ["*"]).then(
    (text) => {
      if (reading !== asked || typeof text !== "string") return;
      report = text;
      update();
    },
    () => {},
  );
  reading = asked;
  return asked;
}

function copyWithCommand(text) {
  const area = h("textarea", { class: "offscreen", readonly: true });
  area.value = text;
  document.body.append(area);
  area.select();
  let done = false;
  try {
    done = document.execCommand("copy");
  } catch {
    done = false;
  }
  area.remove();
  return done;
}

// The click handler: starts the write at once, inside the click.
export function copyDiagnostics() {
  if (report === null) {
    showNotice(t("support.notReady"));
    refreshDiagnostics();
    return;
  }
  const text = report;
  const written = navigator.clipboard?.writeText
    ? navigator.clipboard.writeText(text).then(() => true)
    : Promise.resolve(copyWithCommand(text));
  written
    .catch(() => false)
    .then((copied) => showNotice(copied ? t("support.copied") : t("support.copyFailed"), copied ? "info" : "error"));
}

export function copyDiagnosticsButton(id = "copy-diagnostics") {
  return h("button", { type: "button", class: "button", id, dataset: { ready: String(report !== null) }, onclick: copyDiagnostics },
    t("support.copy"));
}
