// The starting page: shown while this computer's home is not running, in the window that will
// show the home. It follows the home's status and says what happened and what to do next, in
// the language chosen in the welcome and preferences windows.
import { resolveLocale, setLocale, t, formatDateTime } from "./shell/assets/i18n.js";
import { readSetting, onSettingsChanged } from "./shell/assets/settings.js";

const bridge = window.__parvelBridge;
const stateText = document.querySelector("main > p");
const detail = document.getElementById("starting-detail");
const actions = document.getElementById("starting-actions");
document.body.dataset.phase = "unknown";

// The newest status this page has seen. An answer can be overtaken by an event made after it,
// and an event can come before the answer it follows: each status carries a number that grows
// with every status made, and only a greater one is shown.
let shown = null;

export function isNewer(status, than) {
  if (than === null) return true;
  const number = status.sequence;
  const before = than.sequence;
  // Without numbers (an older application) the last one to arrive wins.
  if (typeof number !== "number" || typeof before !== "number") return true;
  return number > before;
}

function heldText(status) {
  if (typeof status.heldUntil !== "number") return t("starting.heldUntilStart");
  return t("starting.heldUntil", { time: formatDateTime(status.heldUntil) });
}

function describe(status) {
  switch (status.phase) {
    case "running":
      return { text: t("starting.opening") };
    case "starting":
      return { text: t("starting.starting"), busy: true };
    case "failing":
      return {
        text: t("starting.failed"),
        detail: typeof status.failure === "string" ? status.failure : t("starting.failedNoText"),
        start: t("starting.restart"),
      };
    case "stopped":
      return { text: status.held ? heldText(status) : t("starting.stopped"), start: t("starting.start") };
    default:
      return { text: t("starting.notRunning"), start: status.installed === "app" ? t("starting.start") : null };
  }
}

function button(id, label, primary, action) {
  const made = document.createElement("button");
  made.type = "button";
  made.id = id;
  made.className = primary ? "primary" : "";
  made.textContent = label;
  made.addEventListener("click", () => {
    made.disabled = true;
    Promise.resolve(bridge.invoke(action.name, action.args)).catch(() => {}).finally(() => { made.disabled = false; });
  });
  return made;
}

function applyLocale() {
  setLocale(resolveLocale(readSetting("locale")));
}

function render() {
  if (shown === null) {
    stateText.textContent = t("starting.opening");
    return;
  }
  const status = shown;
  const said = describe(status);
  document.body.dataset.phase = status.phase;
  stateText.textContent = said.text;
  stateText.classList.toggle("busy", Boolean(said.busy));
  detail.textContent = said.detail ?? "";
  detail.hidden = !said.detail;
  const buttons = [];
  if (said.start) buttons.push(button("starting-start", said.start, true, { name: "local_server_start", args: {} }));
  if (status.phase !== "running" && status.phase !== "starting")
    buttons.push(button("starting-prefs", t("starting.preferences"), false, { name: "show_window", args: { name: "prefs" } }));
  actions.replaceChildren(...buttons);
  actions.hidden = buttons.length === 0;
}

function take(status) {
  if (!status || typeof status !== "object" || typeof status.phase !== "string") return;
  if (!isNewer(status, shown)) return;
  shown = status;
  render();
}

async function start() {
  applyLocale();
  render();
  // The language is the one the welcome and preferences windows show; choosing another there
  // switches this page at once.
  onSettingsChanged(() => {
    applyLocale();
    render();
  });
  if (!bridge) return;
  await bridge.listen("local-server://status", take);
  take(await bridge.invoke("local_server_status", {}));
}

start()
  .catch(() => {})
  .finally(() => { document.body.dataset.ready = "true"; });
