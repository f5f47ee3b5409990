// The welcome window: the homes, adding a home, setting up this computer's home and connect links.
import { h } from "./dom.js";
import { t } from "./i18n.js";
import { call, ask, host, CallError } from "./host.js";
import { state, update, showNotice } from "./store.js";
import { addressFromInput, checkHome, linkPage, parseConnectLink, setupFailureText, setupSteps } from "./rules.js";
import { loadServers, loadDiscovered, loadStatus, loadTailscale } from "./data.js";
import { copyDiagnosticsButton, refreshDiagnostics } from "./diagnostics.js";
import { actionButton, chip, phaseChip, textField, card, hostLabel, mono, failureBox, isLocalHome, lineIcon, icons } from "./ui.js";

// The preview host answers the home check with sample homes.
function checkOptions() {
  return host.fetcher ? { fetcher: host.fetcher } : {};
}

function go(view) {
  update((s) => {
    s.welcome.view = view;
  });
}

export async function reloadWelcome() {
  await Promise.all([loadServers(), loadStatus(), loadDiscovered()]);
  const mode = await ask("welcome_mode_take", {}, null);
  if (mode === "add") openAdd();
  else if (mode === "owner") openSetup({ owner: true });
}

export async function takeLink() {
  const text = await ask("link_take", {}, null);
  if (typeof text !== "string") return;
  const link = parseConnectLink(text);
  if (!link) {
    showNotice(t("link.invalid"));
    return;
  }
  update((s) => {
    s.welcome.link = { link, checking: true, result: null, problem: null };
  });
  go("link");
  const result = await checkHome(link.server, checkOptions());
  update((s) => {
    if (!s.welcome.link || s.welcome.link.link !== link) return;
    s.welcome.link.checking = false;
    s.welcome.link.result = result;
    if (result.outcome === "ok") {
      const opened = linkPage({ ...link, server: result.origin }, result.instance);
      if (opened.error) s.welcome.link.problem = "claim-missing";
      else s.welcome.link.page = opened.page;
    }
  });
}

function openAdd() {
  update((s) => {
    s.welcome.add = { address: "", checking: false, result: null };
  });
  go("add");
  focusSoon("add-address");
}

function openSetup({ owner = false } = {}) {
  update((s) => {
    s.welcome.setup = { ...s.welcome.setup, steps: {}, reasons: {}, running: false, failure: null, done: false, cancelling: false, owner };
  });
  go("setup");
  focusSoon("setup-name");
  loadTailscale();
}

// Puts the cursor in a form's first field once the form is drawn.
function focusSoon(id) {
  requestAnimationFrame(() => document.getElementById(id)?.focus());
}

async function choose(server, page = null) {
  await call("server_choose", { server, page });
  await loadServers();
}

// --- homes ------------------------------------------------------------------------------------

function homesView() {
  const { servers, discovered, status } = state;
  const installed = status.installed === "app";
  // This computer's home has its own card: it is not listed again by its address.
  const saved = servers.servers.filter((server) => !(installed && isLocalHome(server)));
  const nearby = discovered.filter((d) => !servers.servers.includes(d.server) && !(installed && isLocalHome(d.server)));
  const empty = saved.length === 0 && nearby.length === 0 && !installed;

  if (empty) return firstRunView();

  return h("div", { class: "view homes" },
    h("div", { class: "view-head" },
      h("h1", null, t("homes.title")),
      h("p", { class: "lead" }, t("homes.lead"))),
    installed ? localHomeCard() : null,
    saved.length
      ? card(
          h("h2", null, t("homes.saved")),
          h("ul", { class: "list", id: "saved-homes" }, saved.map((server) => savedRow(server))))
      : null,
    nearby.length
      ? card(
          h("h2", null, t("homes.nearby")),
          h("ul", { class: "list", id: "nearby-homes" }, nearby.map((item) => nearbyRow(item))))
      : null,
    h("div", { class: "actions" },
      actionButton(t("homes.add"), openAdd, { id: "add-home" }),
      installed ? null : actionButton(t("homes.setup"), () => openSetup(), { id: "setup-home" })));
}

function firstRunView() {
  return h("div", { class: "view first-run" },
    h("div", { class: "hero" },
      h("div", { class: "mark large", "aria-hidden": "true" }),
      h("h1", null, t("first.title")),
      h("p", { class: "lead" }, t("first.lead"))),
    h("div", { class: "choices" },
      h("button", { type: "button", class: "choice", id: "choose-setup", onclick: () => openSetup() },
        h("span", { class: "choice-icon here", "aria-hidden": "true" }, lineIcon(icons.computer)),
        h("span", { class: "choice-title" }, t("first.setup")),
        h("span", { class: "choice-text" }, t("first.setupText"))),
      h("button", { type: "button", class: "choice", id: "choose-add", onclick: openAdd },
        h("span", { class: "choice-icon link", "aria-hidden": "true" }, lineIcon(icons.link)),
        h("span", { class: "choice-title" }, t("first.add")),
        h("span", { class: "choice-text" }, t("first.addText")))));
}

function localHomeCard() {
  const { status } = state;
  const current = state.servers.current !== null && isLocalHome(state.servers.current);
  return h("section", { class: "card", id: "local-home" },
    h("div", { class: "card-head" },
      h("div", null,
        h("h2", null, t("homes.local"), current ? [" ", chip(t("homes.current"), "accent")] : null),
        h("p", { class: "muted" }, status.url ? mono(status.url) : t("homes.localNoAddress"))),
      phaseChip(status.phase)),
    status.phase === "failing" ? failureBox(status.failure) : null,
    h("div", { class: "card-actions" },
      actionButton(t("homes.open"), () => choose(status.url), { kind: "primary", disabled: !status.url, busyKey: "choose-local", id: "open-local" }),
      actionButton(t("homes.manage"), () => call("show_window", { name: "prefs" }), { id: "manage-local" })));
}

function savedRow(server) {
  const current = state.servers.current === server;
  const found = state.discovered.find((d) => d.server === server);
  return h("li", { class: "list-row", dataset: { server } },
    h("span", { class: "avatar", "aria-hidden": "true" }, hostLabel(server).slice(0, 1).toUpperCase()),
    h("div", { class: "row-main" },
      h("div", { class: "row-title" }, hostLabel(server),
        current ? chip(t("homes.current"), "accent") : null,
        found ? chip(t("where." + found.where), "neutral") : null),
      h("div", { class: "row-sub" }, server)),
    h("div", { class: "row-actions" },
      actionButton(t("homes.open"), () => choose(server), { kind: "primary", small: true, busyKey: "choose:" + server }),
      actionButton(t("homes.signOut"), () => call("server_sign_out", { server }).then(loadServers), { kind: "ghost", small: true, busyKey: "signout:" + server }),
      actionButton(t("homes.remove"), () => call("server_remove", { server }).then(loadServers), { kind: "ghost danger", small: true, busyKey: "remove:" + server })));
}

function nearbyRow(item) {
  return h("li", { class: "list-row", dataset: { server: item.server } },
    h("span", { class: ["avatar", item.where], "aria-hidden": "true" }, hostLabel(item.server).slice(0, 1).toUpperCase()),
    h("div", { class: "row-main" },
      h("div", { class: "row-title" }, hostLabel(item.server), chip(t("where." + item.where), item.where === "here" ? "ok" : "accent")),
      h("div", { class: "row-sub" }, item.server)),
    h("div", { class: "row-actions" },
      actionButton(t("homes.connect"), () => checkAndChoose(item.server), { kind: "primary", small: true, busyKey: "connect:" + item.server })));
}

async function checkAndChoose(origin) {
  const result = await checkHome(origin, checkOptions());
  if (result.outcome !== "ok") {
    showNotice(t("check." + result.outcome));
    return;
  }
  await choose(result.origin);
}

// --- add --------------------------------------------------------------------------------------

async function submitAdd() {
  const origin = addressFromInput(state.welcome.add.address);
  if (!origin) {
    update((s) => {
      s.welcome.add.result = { outcome: "invalid" };
    });
    return;
  }
  update((s) => {
    s.welcome.add.checking = true;
    s.welcome.add.result = null;
  });
  const result = await checkHome(origin, checkOptions());
  update((s) => {
    s.welcome.add.checking = false;
    s.welcome.add.result = result;
  });
  if (result.outcome === "ok") {
    await choose(result.origin);
    update((s) => {
      s.welcome.view = "homes";
    });
  }
}

function addView() {
  const add = state.welcome.add;
  const result = add.result;
  return h("div", { class: "view narrow" },
    backButton(),
    h("div", { class: "view-head" },
      h("h1", null, t("add.title")),
      h("p", { class: "lead" }, t("add.lead"))),
    card(
      h("form", { class: "form", onsubmit: (event) => { event.preventDefault(); if (!add.checking) submitAdd(); } },
        textField({ id: "add-address", label: t("add.address"), value: add.address, placeholder: "https://home.example.ts.net",
          hint: t("add.hint"), type: "text", onInput: (value) => { state.welcome.add.address = value; } }),
        result && result.outcome !== "ok"
          ? h("p", { class: "inline-error", role: "alert", id: "add-outcome", dataset: { outcome: result.outcome } }, t("check." + result.outcome))
          : null,
        h("div", { class: "form-actions" },
          h("button", { type: "submit", class: "button primary", id: "add-submit", disabled: add.checking, "aria-busy": add.checking ? "true" : null },
            add.checking ? h("span", { class: "spinner", "aria-hidden": "true" }) : null,
            h("span", null, add.checking ? t("add.checking") : t("add.submit")))))));
}

// --- set-up -----------------------------------------------------------------------------------

async function startSetup() {
  const setup = state.welcome.setup;
  const name = setup.name.trim();
  const email = setup.email.trim();
  const reach = setup.reach && !tailscaleMissing();
  update((s) => {
    Object.assign(s.welcome.setup, { steps: {}, reasons: {}, running: true, failure: null, done: false, cancelling: false, chosenReach: reach });
    s.welcome.view = "progress";
  });
  try {
    await call("local_server_install", { choice: { reach, usage: false, name: name || null, email: email || null } }, ["cancelled", "*"]);
    update((s) => {
      s.welcome.setup.running = false;
      s.welcome.setup.done = true;
    });
    await Promise.all([loadServers(), loadStatus()]);
  } catch (error) {
    const code = error instanceof CallError ? error.code : String(error);
    if (code === "cancelled") {
      update((s) => {
        s.welcome.setup.running = false;
        s.welcome.view = "setup";
      });
      showNotice(t("setup.cancelled"), "info");
    } else {
      update((s) => {
        s.welcome.setup.running = false;
        s.welcome.setup.failure = setupFailureText(code);
      });
      // Read ahead of the click that copies it.
      refreshDiagnostics();
    }
    loadStatus();
  }
}

export function applyStep(payload) {
  if (!payload || typeof payload.step !== "string" || typeof payload.state !== "string") return;
  update((s) => {
    s.welcome.setup.steps[payload.step] = payload.state;
    if (payload.reason !== undefined) s.welcome.setup.reasons[payload.step] = payload.reason;
  });
}

function setupView() {
  const setup = state.welcome.setup;
  const erased = state.status.erased;
  const missing = tailscaleMissing();
  return h("div", { class: "view narrow" },
    backButton(),
    h("div", { class: "view-head" },
      h("h1", null, t("setup.title")),
      h("p", { class: "lead" }, t("setup.lead"))),
    setup.owner && erased ? h("p", { class: "callout" }, t("setup.erasedNote"), " ", mono(erased)) : null,
    card(
      h("form", { class: "form", onsubmit: (event) => { event.preventDefault(); startSetup(); } },
        textField({ id: "setup-name", label: t("setup.name"), value: setup.name, placeholder: t("setup.namePlaceholder"),
          autocomplete: "name", onInput: (value) => { state.welcome.setup.name = value; } }),
        textField({ id: "setup-email", label: t("setup.email"), value: setup.email, type: "email", placeholder: "name@example.com",
          autocomplete: "email", hint: t("setup.emailHint"), onInput: (value) => { state.welcome.setup.email = value; } }),
        h("fieldset", { class: "reach-choice" },
          h("legend", null, t("setup.reachTitle")),
          radio("setup-reach-off", !setup.reach || missing, t("setup.reachOff"), t("setup.reachOffText"), () => update((s) => { s.welcome.setup.reach = false; })),
          radio("setup-reach-on", setup.reach && !missing, t("setup.reachOn"), missing ? t("setup.reachMissing") : t("setup.reachOnText"),
            () => update((s) => { s.welcome.setup.reach = true; }), missing)),
        h("div", { class: "form-actions" },
          h("button", { type: "submit", class: "button primary", id: "setup-start" }, t("setup.start"))))));
}

function radio(id, checked, title, text, onChange, disabled = false) {
  return h("label", { class: ["radio-card", checked && "checked", disabled && "disabled"], for: id },
    h("input", { type: "radio", name: "reach", id, checked, disabled, onchange: onChange }),
    h("span", { class: "radio-body" }, h("span", { class: "radio-title" }, title), h("span", { class: "radio-text" }, text)));
}

const stepIcons = { active: "", done: "✓", warn: "!", failed: "✕", pending: "" };

// What the set-up's end says follows the home: ready while it runs, and what happened to it when
// it stops or fails later.
function progressHead(setup) {
  if (setup.done) {
    const phase = state.status.phase;
    if (phase === "running") return [t("setup.doneTitle"), t("setup.doneLead")];
    return [t("setup.doneNotRunningTitle"), t("setup.doneLead." + (["starting", "failing", "stopped"].includes(phase) ? phase : "off"))];
  }
  if (setup.failure) return [t("setup.failedTitle"), t("setup.failedLead")];
  return [t("setup.progressTitle"), t("setup.progressLead")];
}

function progressView() {
  const setup = state.welcome.setup;
  const steps = setupSteps(Boolean(setup.chosenReach));
  const [title, lead] = progressHead(setup);
  const phase = state.status.phase;
  return h("div", { class: "view narrow" },
    h("div", { class: "view-head" },
      h("h1", null, title, setup.done && phase !== "running" ? [" ", phaseChip(phase)] : null),
      h("p", { class: "lead", id: "setup-lead" }, lead)),
    card(
      h("ol", { class: "steps", id: "setup-steps" },
        steps.map((step) => {
          const stepState = setup.steps[step] ?? "pending";
          const reason = setup.reasons[step];
          return h("li", { class: ["step", stepState], dataset: { step, state: stepState } },
            h("span", { class: "step-icon", "aria-hidden": "true" }, stepState === "active" ? h("span", { class: "spinner" }) : stepIcons[stepState] ?? ""),
            h("span", { class: "step-body" },
              h("span", { class: "step-title" }, t("step." + step)),
              h("span", { class: "step-state" }, t("stepState." + stepState)),
              stepState === "warn" && reason ? h("span", { class: "step-reason" }, reachProblemText(reason)) : null));
        })),
      setup.failure
        ? h("div", { class: "callout bad", role: "alert" },
            h("p", { class: "failure-text", id: "setup-failure" }, setup.failure),
            h("p", { class: "hint" }, t("setup.failedHint")),
            h("div", { class: "card-actions" }, copyDiagnosticsButton("setup-copy-diagnostics")))
        : null,
      setup.done && phase === "failing" ? failureBox(state.status.failure) : null,
      h("div", { class: "form-actions" },
        setup.running
          ? actionButton(setup.cancelling ? t("setup.cancelling") : t("common.cancel"), async () => {
              update((s) => { s.welcome.setup.cancelling = true; });
              await call("local_server_cancel", {});
            }, { id: "setup-cancel", disabled: setup.cancelling })
          : null,
        setup.failure ? actionButton(t("common.back"), () => go("setup"), { id: "setup-back" }) : null,
        setup.failure ? actionButton(t("setup.retry"), startSetup, { kind: "primary", id: "setup-retry" }) : null,
        setup.done && phase !== "running" ? actionButton(t("homes.manage"), () => call("show_window", { name: "prefs" }), { id: "setup-manage" }) : null,
        setup.done ? actionButton(t("setup.toHomes"), () => go("homes"), { kind: "primary", id: "setup-finish" }) : null)));
}

const reachReasons = ["notConnected", "serve", "https", "operator", "stopped", "start", "back"];

// The sentence for a failed publication: what went wrong and what to do. Without a connected
// tailnet the way out depends on whether Tailscale is installed, which its state report says.
export function reachProblemText(problem, tailscale = state.prefs.tailscale) {
  const reason = problem && typeof problem === "object" ? problem.reason : problem;
  let known = reachReasons.includes(reason) ? reason : "other";
  if (known === "notConnected" && tailscale && tailscale.state === "missing") known = "missing";
  else if (known === "notConnected" && tailscale && tailscale.state === "off") known = "signedOut";
  return t("reachProblem." + known);
}

export function tailscaleMissing() {
  return Boolean(state.prefs.tailscale && state.prefs.tailscale.state === "missing");
}

// --- connect link -----------------------------------------------------------------------------

function linkView() {
  const pending = state.welcome.link;
  if (!pending) return homesView();
  const { link, checking, result, problem } = pending;
  const ok = result && result.outcome === "ok" && !problem;
  return h("div", { class: "view narrow" },
    h("div", { class: "view-head" },
      h("h1", null, t("link.title")),
      h("p", { class: "lead" }, t("link.lead"))),
    card(
      h("dl", { class: "rows" },
        h("div", { class: "row" }, h("dt", null, t("link.home")), h("dd", null, mono(result?.origin ?? link.server))),
        result?.instance?.version ? h("div", { class: "row" }, h("dt", null, t("link.version")), h("dd", null, String(result.instance.version))) : null),
      checking ? h("p", { class: "checking" }, h("span", { class: "spinner" }), t("add.checking")) : null,
      result && result.outcome !== "ok" ? h("p", { class: "inline-error", role: "alert", id: "link-outcome" }, t("check." + result.outcome)) : null,
      problem ? h("p", { class: "inline-error", role: "alert", id: "link-outcome" }, t("link.claimMissing")) : null,
      h("div", { class: "form-actions" },
        actionButton(t("common.cancel"), () => { update((s) => { s.welcome.link = null; }); go("homes"); }, { id: "link-cancel" }),
        actionButton(t("link.open"), async () => {
          await call("server_choose", { server: result.origin, page: pending.page ?? null });
          update((s) => { s.welcome.link = null; s.welcome.view = "homes"; });
          await loadServers();
        }, { kind: "primary", disabled: !ok, id: "link-open", busyKey: "link-open" }))));
}

function backButton() {
  return h("button", { type: "button", class: "back", id: "back", onclick: () => go("homes") },
    h("span", { "aria-hidden": "true" }, "←"), " ", t("common.back"));
}

export function welcomeView() {
  switch (state.welcome.view) {
    case "add":
      return addView();
    case "setup":
      return setupView();
    case "progress":
      return progressView();
    case "link":
      return linkView();
    default:
      return homesView();
  }
}
