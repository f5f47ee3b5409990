// The desktop client: picks its window, loads its data, listens to the application and renders.
import { h, replaceContent } from "./dom.js";
import { resolveLocale, setLocale, t } from "./i18n.js";
import { host, call, listen } from "./host.js";
import { state, update, subscribe, clearNotice } from "./store.js";
import { windowKind } from "./rules.js";
import { readSettings, onSettingsChanged } from "./settings.js";
import { applyStatus, loadAppInfo } from "./data.js";
import { welcomeView, reloadWelcome, takeLink, applyStep } from "./welcome.js";
import { prefsView, reloadPrefs, applyReachStage } from "./prefs.js";
import { noticeBar } from "./ui.js";

const kind = windowKind(host.label);
state.window = kind === "prefs" ? "prefs" : "welcome";
const root = document.getElementById("app");

function applyLocale() {
  setLocale(resolveLocale(host.localeOverride ?? state.settings.locale));
  document.title = state.window === "prefs" ? t("prefs.windowTitle") : t("welcome.windowTitle");
}

function render() {
  applyLocale();
  document.body.dataset.window = state.window;
  replaceContent(root,
    state.window === "prefs" ? prefsView() : h("div", { class: "welcome-shell" }, topBar(), h("main", { class: "welcome-main" }, welcomeView())),
    noticeBar(state.notice, clearNotice));
}

function topBar() {
  return h("header", { class: "topbar" },
    h("div", { class: "brand" }, h("span", { class: "mark", "aria-hidden": "true" }), h("span", null, "Parvel")),
    h("button", { type: "button", class: "button ghost small", id: "open-prefs",
      onclick: () => call("show_window", { name: "prefs" }).catch(() => {}) }, t("welcome.preferences")));
}

function reload() {
  return state.window === "prefs" ? reloadPrefs() : reloadWelcome();
}

async function start() {
  subscribe(render);
  render();
  onSettingsChanged(() => update((s) => { s.settings = readSettings(); }));
  await Promise.all([
    listen("window://shown", (name) => {
      if (name === state.window) {
        update((s) => { s.settings = readSettings(); });
        reload();
      }
    }),
    listen("local-server://status", (payload) => applyStatus(payload)),
    listen("local-server://step", (payload) => applyStep(payload)),
    listen("local-server://reach", (payload) => applyReachStage(payload)),
    state.window === "welcome" ? listen("link://pending", () => takeLink()) : null,
  ]);
  await Promise.all([reload(), loadAppInfo()]);
  if (state.window === "welcome") await takeLink();
  document.body.dataset.ready = "true";
}

start().catch((error) => console.error(error));
