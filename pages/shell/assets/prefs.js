// The preferences window: this computer's home, reach, backups, saved homes, settings, support.
import { h } from "./dom.js";
import { t, formatDateTime, locales } from "./i18n.js";
import { call, CallError } from "./host.js";
import { state, update, showNotice } from "./store.js";
import { loadServers, loadStatus, loadTailscale } from "./data.js";
import { writeSetting } from "./settings.js";
import { actionButton, chip, phaseChip, row, mono, card, switchField, hostLabel, loadingCard, failureBox, isLocalHome } from "./ui.js";
import { reachProblemText, tailscaleMissing } from "./welcome.js";
import { copyDiagnosticsButton, refreshDiagnostics } from "./diagnostics.js";

const sections = ["home", "reach", "backups", "homes", "general", "support"];

function nav() {
  return h("nav", { class: "sidebar", "aria-label": t("prefs.title") },
    h("div", { class: "sidebar-title" }, h("span", { class: "mark", "aria-hidden": "true" }), t("prefs.title")),
    h("ul", null, sections.map((section) =>
      h("li", null,
        h("button", {
          type: "button",
          id: "nav-" + section,
          class: ["nav-item", state.prefs.section === section && "active"],
          "aria-current": state.prefs.section === section ? "page" : null,
          onclick: () => {
            update((s) => { s.prefs.section = section; });
            if (section === "reach") loadTailscale();
            if (section === "support") refreshDiagnostics();
          },
        }, h("span", { class: ["nav-icon", section], "aria-hidden": "true" }), t("prefs.nav." + section))))));
}

export function prefsView() {
  const section = state.prefs.section;
  const content = {
    home: homeSection,
    reach: reachSection,
    backups: backupsSection,
    homes: homesSection,
    general: generalSection,
    support: supportSection,
  }[section] ?? homeSection;
  return h("div", { class: "prefs" }, nav(), h("div", { class: "prefs-content", id: "section-" + section }, content()));
}

function sectionHead(title, lead) {
  return h("div", { class: "view-head" }, h("h1", null, title), lead ? h("p", { class: "lead" }, lead) : null);
}

// --- this computer's home -----------------------------------------------------------------------

function notInstalled() {
  return card(
    h("p", null, t("local.notInstalled")),
    h("div", { class: "card-actions" },
      actionButton(t("local.setUp"), () => call("show_window", { name: "welcome" }), { kind: "primary", id: "local-setup" })));
}

function heldText(status) {
  if (!status.held) return null;
  if (status.heldUntil === null) return t("local.heldUntilStart");
  return t("local.heldUntil", { time: formatDateTime(status.heldUntil) });
}

function homeSection() {
  const status = state.status;
  if (!state.statusLoaded) return h("div", { class: "view" }, sectionHead(t("local.title"), t("local.lead")), loadingCard());
  if (status.installed !== "app") {
    return h("div", { class: "view" }, sectionHead(t("local.title"), t("local.lead")), notInstalled(),
      status.erased ? card(h("p", { class: "muted" }, t("local.erasedTo")), mono(status.erased)) : null);
  }
  const running = status.phase === "running";
  const starting = status.phase === "starting";
  return h("div", { class: "view" },
    sectionHead(t("local.title"), t("local.lead")),
    card(
      h("div", { class: "card-head" },
        h("div", null, h("h2", null, t("local.status")), heldText(status) ? h("p", { class: "muted", id: "local-held" }, heldText(status)) : null),
        phaseChip(status.phase)),
      h("dl", { class: "rows" },
        row(t("local.address"), status.url ? mono(status.url) : null),
        row(t("local.publicAddress"), status.publicUrl ? mono(status.publicUrl) : null,
          status.tailnetDown ? chip(t("reach.tailnetDown"), "warn") : null),
        row(t("local.version"), status.version),
        row(t("local.folder"), status.dir ? mono(status.dir) : null)),
      status.phase === "failing"
        ? failureBox(status.failure, actionButton(t("support.title"), () => openSection("support"), { kind: "ghost", small: true, id: "failure-support" }))
        : null,
      h("div", { class: "card-actions", id: "local-actions" },
        running || starting
          ? actionButton(t("local.stop"), () => call("local_server_stop", { forget: false, minutes: null }), { id: "local-stop", busyKey: "stop" })
          : actionButton(t("local.start"), () => call("local_server_start", {}), { kind: "primary", id: "local-start", busyKey: "start" }),
        running ? actionButton(t("local.pause"), () => call("local_server_stop", { forget: false, minutes: 60 }), { id: "local-pause", busyKey: "pause" }) : null,
        actionButton(t("local.restart"), () => call("local_server_restart", {}), { id: "local-restart", busyKey: "restart", disabled: starting }),
        actionButton(t("local.computers"), openComputers, { kind: "ghost", id: "open-computers", busyKey: "computers" }))),
    card(
      h("h2", null, t("local.forgetTitle")),
      h("p", { class: "muted" }, t("local.forgetText")),
      h("div", { class: "card-actions" },
        state.prefs.confirmForget
          ? [
              actionButton(t("common.cancel"), () => update((s) => { s.prefs.confirmForget = false; }), { id: "forget-cancel" }),
              actionButton(t("local.forgetConfirm"), async () => {
                await call("local_server_stop", { forget: true, minutes: null });
                update((s) => { s.prefs.confirmForget = false; });
              }, { kind: "danger", id: "forget-confirm", busyKey: "forget" }),
            ]
          : actionButton(t("local.forget"), () => update((s) => { s.prefs.confirmForget = true; }), { kind: "ghost danger", id: "local-forget" }))));
}

function openSection(section) {
  update((s) => { s.prefs.section = section; });
  if (section === "support") refreshDiagnostics();
}

async function openComputers() {
  await call("computers_open", {});
}

// --- reach ------------------------------------------------------------------------------------

export function applyReachStage(payload) {
  if (!payload || typeof payload.stage !== "string") return;
  update((s) => {
    s.prefs.reach.stage = payload.stage;
    if (payload.stage === "approve" && typeof payload.url === "string") s.prefs.reach.approveUrl = payload.url;
  });
}

async function changeReach(on) {
  update((s) => {
    s.prefs.reach = { stage: null, approveUrl: null, problem: null, busy: true, target: on };
  });
  try {
    if (on) {
      const outcome = await call("local_server_reach", { on: true });
      update((s) => {
        if (outcome && outcome.ok === false) s.prefs.reach.problem = outcome.problem ?? { reason: null };
      });
    } else {
      await call("local_server_reach", { on: false });
    }
  } catch {
    // The notice says what went wrong.
  } finally {
    update((s) => {
      s.prefs.reach.busy = false;
      s.prefs.reach.stage = null;
    });
    loadStatus();
    loadTailscale();
  }
}

function tailscaleCard() {
  const info = state.prefs.tailscale;
  if (!info) return card(h("p", { class: "muted" }, t("reach.tailscaleUnknown")));
  if (info.state === "missing") {
    return card(h("div", { class: "card-head" }, h("h2", null, "Tailscale"), chip(t("reach.tsMissing"), "warn")),
      h("p", { class: "muted" }, t("reach.tsMissingText")),
      h("div", { class: "card-actions" }, actionButton(t("reach.download"), () => call("tailscale_open", { page: "download" }), { id: "ts-download" })));
  }
  if (info.state === "off") {
    return card(h("div", { class: "card-head" }, h("h2", null, "Tailscale"), chip(t("reach.tsOff"), "warn")),
      h("p", { class: "muted" }, t("reach.tsOffText")),
      h("div", { class: "card-actions" }, actionButton(t("reach.openApp"), () => call("tailscale_open", { page: "app" }), { id: "ts-open" })));
  }
  const device = typeof info.device === "string" ? info.device : info.device && typeof info.device === "object" ? info.device.name ?? info.device.dnsName ?? null : null;
  return card(h("div", { class: "card-head" }, h("h2", null, "Tailscale"), chip(t("reach.tsOn"), "ok")),
    h("dl", { class: "rows" }, row(t("reach.device"), device ? mono(String(device)) : null)));
}

function reachSection() {
  const status = state.status;
  const reach = state.prefs.reach;
  const installed = status.installed === "app";
  if (!state.statusLoaded) return h("div", { class: "view" }, sectionHead(t("reach.title"), t("reach.lead")), loadingCard());
  return h("div", { class: "view" },
    sectionHead(t("reach.title"), t("reach.lead")),
    card(
      // Without Tailscale nothing can be published; a publication left from before can still be withdrawn.
      switchField({ id: "reach-switch", label: t("reach.switch"), checked: reach.busy ? reach.target : status.reach,
        disabled: reach.busy || !installed || (tailscaleMissing() && !status.reach),
        hint: !installed ? t("local.notInstalled") : tailscaleMissing() ? t("reach.switchMissing") : t("reach.switchHint"),
        onChange: (on) => changeReach(on) }),
      status.publicUrl ? h("dl", { class: "rows" }, row(t("local.publicAddress"), mono(status.publicUrl))) : null,
      status.tailnetDown ? h("p", { class: "callout warn" }, t("reach.tailnetDownText")) : null,
      reach.busy
        ? h("div", { class: "stage", id: "reach-stage" },
            h("span", { class: "spinner", "aria-hidden": "true" }),
            h("span", null, t("reachStage." + (["sharing", "approve", "restarting"].includes(reach.stage) ? reach.stage : "working"))),
            reach.stage === "approve" && reach.approveUrl
              ? actionButton(t("reach.approve"), () => call("open_external", { url: reach.approveUrl }), { kind: "primary", small: true, id: "reach-approve" })
              : null,
            actionButton(t("common.cancel"), () => call("local_server_reach_stop", {}), { kind: "ghost", small: true, id: "reach-stop" }))
        : null,
      reach.problem ? h("div", { class: "inline-error", role: "alert", id: "reach-problem" }, reachProblemText(reach.problem),
        reach.problem.url ? h("div", null, mono(String(reach.problem.url))) : null) : null),
    tailscaleCard());
}

// --- backups ----------------------------------------------------------------------------------

function fileName(path) {
  return String(path).split("/").pop();
}

async function backUpNow() {
  const path = await call("local_server_backup", {});
  showNotice(t("backups.made", { name: fileName(path) }), "info");
  await loadStatus();
}

async function restore(file) {
  try {
    await call("local_server_restore", { file }, ["start", "已取消恢复"]);
    showNotice(t("backups.restored"), "info");
  } catch (error) {
    if (error instanceof CallError && error.code === "start") showNotice(t("backups.restoreNoStart"));
    // Any other refusal is already the notice; a declined confirmation says nothing.
  }
  await loadStatus();
}

async function saveBackupSettings(nightly, copyTo) {
  await call("local_server_backups_set", { nightly, copyTo });
  await loadStatus();
}

function backupsSection() {
  const status = state.status;
  const backups = status.backups;
  const installed = status.installed === "app";
  if (!state.statusLoaded) return h("div", { class: "view" }, sectionHead(t("backups.title"), t("backups.lead")), loadingCard());
  const copyTo = state.prefs.copyTo ?? backups.copyTo ?? "";
  return h("div", { class: "view" },
    sectionHead(t("backups.title"), t("backups.lead")),
    installed ? null : card(h("p", null, t("local.notInstalled"))),
    card(
      h("div", { class: "card-head" },
        h("h2", null, t("backups.files")),
        actionButton(t("backups.now"), backUpNow, { kind: "primary", id: "backup-now", busyKey: "backup", disabled: !installed })),
      backups.problem ? h("p", { class: "inline-error" }, String(typeof backups.problem === "string" ? backups.problem : JSON.stringify(backups.problem))) : null,
      backups.files.length === 0
        ? h("p", { class: "muted", id: "backup-empty" }, t("backups.none"))
        : h("ul", { class: "list", id: "backup-list" }, backups.files.map((file) =>
            h("li", { class: "list-row", dataset: { path: file.path } },
              h("span", { class: "avatar file", "aria-hidden": "true" }),
              h("div", { class: "row-main" },
                h("div", { class: "row-title" }, formatDateTime(file.at)),
                h("div", { class: "row-sub mono", title: file.path }, fileName(file.path))),
              h("div", { class: "row-actions" },
                actionButton(t("backups.reveal"), () => call("reveal_folder", { path: file.path.replace(/\/[^/]*$/, "") || "/" }), { kind: "ghost", small: true }),
                actionButton(t("backups.restore"), () => restore(file.path), { small: true, busyKey: "restore:" + file.path }))))),
      h("p", { class: "hint" }, t("backups.pauseNote"))),
    card(
      h("h2", null, t("backups.settings")),
      switchField({ id: "backup-nightly", label: t("backups.nightly"), checked: backups.nightly, disabled: !installed,
        onChange: (on) => saveBackupSettings(on, backups.copyTo).catch(() => {}) }),
      h("form", { class: "form inline", onsubmit: (event) => {
        event.preventDefault();
        const value = (state.prefs.copyTo ?? "").trim();
        saveBackupSettings(backups.nightly, value === "" ? null : value).then(() => update((s) => { s.prefs.copyTo = null; }), () => {});
      } },
        h("div", { class: "field grow" },
          h("label", { for: "backup-copy-to" }, t("backups.copyTo")),
          h("input", { id: "backup-copy-to", type: "text", value: copyTo, placeholder: "/media/backup/parvel", spellcheck: "false",
            oninput: (event) => { state.prefs.copyTo = event.target.value; } }),
          h("p", { class: "hint" }, t("backups.copyToHint"))),
        h("div", { class: "form-actions" },
          h("button", { type: "submit", class: "button", id: "backup-copy-save", disabled: !installed }, t("common.save")),
          backups.copyTo ? actionButton(t("backups.copyToClear"), () => saveBackupSettings(backups.nightly, null).then(() => update((s) => { s.prefs.copyTo = null; })), { kind: "ghost", id: "backup-copy-clear" }) : null))));
}

// --- saved homes ------------------------------------------------------------------------------

function homesSection() {
  const { servers } = state;
  return h("div", { class: "view" },
    sectionHead(t("saved.title"), t("saved.lead")),
    card(servers.servers.length === 0
      ? h("p", { class: "muted" }, t("saved.none"))
      : h("ul", { class: "list" }, servers.servers.map((server) =>
          h("li", { class: "list-row", dataset: { server } },
            isLocalHome(server)
              ? h("span", { class: "avatar here", "aria-hidden": "true" }, h("span", { class: "mark" }))
              : h("span", { class: "avatar", "aria-hidden": "true" }, hostLabel(server).slice(0, 1).toUpperCase()),
            h("div", { class: "row-main" },
              h("div", { class: "row-title" }, isLocalHome(server) ? t("homes.local") : hostLabel(server), servers.current === server ? chip(t("homes.current"), "accent") : null),
              h("div", { class: "row-sub" }, server)),
            h("div", { class: "row-actions" },
              actionButton(t("homes.open"), () => call("server_choose", { server, page: null }).then(loadServers), { small: true, busyKey: "choose:" + server }),
              actionButton(t("homes.signOut"), () => call("server_sign_out", { server }).then(loadServers), { kind: "ghost", small: true, busyKey: "signout:" + server }),
              actionButton(t("homes.remove"), () => call("server_remove", { server }).then(loadServers), { kind: "ghost danger", small: true, busyKey: "remove:" + server })))))),
    h("div", { class: "actions" }, actionButton(t("homes.add"), () => call("welcome_add", {}), { id: "saved-add" })));
}

// --- settings ---------------------------------------------------------------------------------

function setSetting(name, value) {
  writeSetting(name, value);
  update((s) => { s.settings[name] = value; });
}

function generalSection() {
  const settings = state.settings;
  return h("div", { class: "view" },
    sectionHead(t("general.title"), t("general.lead")),
    card(
      h("div", { class: "field row-field" },
        h("label", { for: "setting-locale" }, t("general.locale")),
        h("select", { id: "setting-locale", onchange: (event) => setSetting("locale", event.target.value) },
          h("option", { value: "auto", selected: settings.locale === "auto" }, t("general.localeAuto")),
          locales.map((code) => h("option", { value: code, selected: settings.locale === code }, t("localeName." + code)))))));
  // Notifications, automatic updates, a notch companion and a menu bar icon are not offered:
  // nothing on this system acts on them.
}

// --- diagnostics, erase, about ----------------------------------------------------------------

async function erase() {
  try {
    const path = await call("local_server_erase", {}, ["held", "move"]);
    update((s) => { s.prefs.confirmErase = false; });
    showNotice(t("support.erased", { path: String(path) }), "info");
  } catch (error) {
    if (error instanceof CallError && error.code === "held") showNotice(t("support.eraseHeld"));
    else if (error instanceof CallError && error.code === "move") showNotice(t("support.eraseMove"));
  }
  await Promise.all([loadStatus(), loadServers()]);
}

function supportSection() {
  const status = state.status;
  const app = state.app;
  return h("div", { class: "view" },
    sectionHead(t("support.title"), t("support.lead")),
    card(
      h("h2", null, t("support.about")),
      h("dl", { class: "rows" },
        row(t("support.appVersion"), app && app.version ? String(app.version) : null),
        row(t("support.system"), app ? [app.os, app.arch].filter((x) => typeof x === "string").join(" · ") : null))),
    card(
      h("h2", null, t("support.diagnostics")),
      h("p", { class: "muted" }, t("support.diagnosticsText")),
      h("div", { class: "card-actions" },
        copyDiagnosticsButton())),
    status.installed === "app"
      ? card(
          h("h2", null, t("support.eraseTitle")),
          h("p", { class: "muted" }, t("support.eraseText")),
          status.eraseTo ? h("p", { class: "callout" }, t("support.eraseTo"), " ", mono(status.eraseTo)) : null,
          h("div", { class: "card-actions" },
            state.prefs.confirmErase
              ? [
                  actionButton(t("common.cancel"), () => update((s) => { s.prefs.confirmErase = false; }), { id: "erase-cancel" }),
                  actionButton(t("support.eraseConfirm"), erase, { kind: "danger", id: "erase-confirm", busyKey: "erase" }),
                ]
              : actionButton(t("support.erase"), () => update((s) => { s.prefs.confirmErase = true; }), { kind: "ghost danger", id: "erase-start" })))
      : null);
}

export async function reloadPrefs() {
  await Promise.all([loadServers(), loadStatus(), loadTailscale()]);
}

