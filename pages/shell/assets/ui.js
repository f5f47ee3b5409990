// Small building blocks shared by the screens.
import { h } from "./dom.js";
import { t } from "./i18n.js";
import { state, busy } from "./store.js";
import { copyDiagnosticsButton } from "./diagnostics.js";

// A button for an action; while `busyKey` runs it is disabled and shows progress.
export function actionButton(label, action, { kind = "secondary", busyKey = null, disabled = false, id = null, small = false } = {}) {
  const running = busyKey !== null && Boolean(state.busy[busyKey]);
  return h(
    "button",
    {
      type: "button",
      id,
      class: ["button", kind, small && "small"],
      disabled: disabled || running,
      "aria-busy": running ? "true" : null,
      onclick: () => {
        const work = () => Promise.resolve(action()).catch(() => {});
        return busyKey ? busy(busyKey, work) : work();
      },
    },
    running ? h("span", { class: "spinner", "aria-hidden": "true" }) : null,
    h("span", null, label),
  );
}

export function chip(text, tone = "neutral") {
  return h("span", { class: ["chip", tone] }, text);
}

const phaseTones = { running: "ok", starting: "busy", failing: "bad", stopped: "neutral", off: "neutral" };

export function phaseChip(phase) {
  const known = phase in phaseTones ? phase : "off";
  return h("span", { class: ["chip", "phase", phaseTones[known]], dataset: { phase: known } },
    h("span", { class: "dot", "aria-hidden": "true" }), t("phase." + known));
}

// A labelled text field bound to `model[key]`; typing does not re-render.
export function textField({ id, label, value, onInput, placeholder = "", hint = null, type = "text", autocomplete = "off" }) {
  return h("div", { class: "field" },
    h("label", { for: id }, label),
    h("input", { id, type, value: value ?? "", placeholder, autocomplete, spellcheck: "false",
      oninput: (event) => onInput(event.target.value) }),
    hint ? h("p", { class: "hint" }, hint) : null);
}

// An on/off switch: a real checkbox with its label.
export function switchField({ id, label, checked, onChange, hint = null, disabled = false }) {
  return h("div", { class: "switch-field" },
    h("label", { class: "switch", for: id },
      h("input", { id, type: "checkbox", role: "switch", checked, disabled, onchange: (event) => onChange(event.target.checked) }),
      h("span", { class: "track", "aria-hidden": "true" }, h("span", { class: "thumb" })),
      h("span", { class: "switch-label" }, label)),
    hint ? h("p", { class: "hint" }, hint) : null);
}

export function row(label, value, extra = null) {
  return h("div", { class: "row" },
    h("dt", null, label),
    h("dd", null, value === null || value === undefined || value === "" ? h("span", { class: "muted" }, t("common.none")) : value, extra));
}

export function mono(text) {
  return h("span", { class: "mono", title: text }, text);
}

export function card(...children) {
  return h("section", { class: "card" }, ...children);
}

export function noticeBar(notice, onClose) {
  if (!notice) return h("div", { class: "notice-slot", "aria-live": "polite" });
  return h("div", { class: "notice-slot", "aria-live": "polite" },
    h("div", { class: ["notice", notice.kind], role: notice.kind === "error" ? "alert" : "status" },
      h("span", { class: "notice-text" }, notice.text),
      h("button", { type: "button", class: "notice-close", "aria-label": t("common.close"), onclick: onClose }, "×")));
}

// A line icon drawn inline (24 x 24, in the text colour), from SVG path data of our own.
const svgNamespace = "http://www.w3.org/2000/svg";
export function lineIcon(paths) {
  const svg = document.createElementNS(svgNamespace, "svg");
  for (const [name, value] of Object.entries({ viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": "1.8",
    "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true", focusable: "false" })) svg.setAttribute(name, value);
  for (const d of paths) {
    const path = document.createElementNS(svgNamespace, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

// A screen with a house on it, and two chain links.
export const icons = {
  computer: ["M3.5 4.5h17v11h-17z", "M9 20h6", "M12 15.5V20", "M8.5 13v-3L12 7l3.5 3v3z"],
  link: ["M10 13.5a4 4 0 0 0 5.7.3l3-3a4 4 0 0 0-5.7-5.6l-1.2 1.1", "M14 10.5a4 4 0 0 0-5.7-.3l-3 3a4 4 0 0 0 5.7 5.6l1.2-1.1"],
};

// Whether a saved or found address is this computer's home, running or not.
export function isLocalHome(origin) {
  const status = state.status;
  return status.installed === "app" && origin !== null && (origin === status.url || origin === status.localOrigin);
}

export function hostLabel(origin) {
  try {
    const url = new URL(origin);
    return url.port ? url.hostname + ":" + url.port : url.hostname;
  } catch {
    return String(origin);
  }
}

// Stands in for a card until the first status arrives, so nothing is offered on a guess.
export function loadingCard() {
  return card(h("p", { class: "checking", id: "status-loading", role: "status" },
    h("span", { class: "spinner", "aria-hidden": "true" }), t("common.loading")));
}

// Why this computer's home did not start, and the way to the report that says more.
export function failureBox(failure, ...extra) {
  return h("div", { class: "callout bad", role: "alert", id: "local-failure" },
    h("p", { class: "failure-text" }, failure ?? t("local.failedNoText")),
    h("p", { class: "hint" }, t("local.failedHint")),
    h("div", { class: "card-actions" }, copyDiagnosticsButton("failure-copy"), extra));
}
