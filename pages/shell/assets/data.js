// Loading what the windows show, and keeping it current.
import { call, ask } from "./host.js";
import { mergeStatus, homeOrigin } from "./rules.js";
import { state, update } from "./store.js";
import { refreshDiagnostics } from "./diagnostics.js";

export async function loadServers() {
  const answer = await ask("servers_get", {}, null);
  if (!answer || typeof answer !== "object") return;
  const servers = Array.isArray(answer.servers) ? answer.servers.filter((s) => typeof s === "string") : [];
  update((s) => {
    s.servers = { current: typeof answer.current === "string" ? answer.current : null, servers };
  });
}

export async function loadDiscovered() {
  let answer = null;
  try {
    answer = await call("discover", {}, ["*"]);
  } catch {
    answer = null;
  }
  const found = Array.isArray(answer)
    ? answer
        .filter((item) => item && typeof item.server === "string" && (item.where === "here" || item.where === "tailnet"))
        .map((item) => ({ server: homeOrigin(item.server) ?? item.server, where: item.where }))
    : [];
  update((s) => {
    s.discovered = found;
  });
}

export async function loadStatus() {
  const answer = await ask("local_server_status", {}, null);
  if (answer === null) return;
  applyStatus(answer);
}

// The number of the newest status taken. An answer can be overtaken by an event made after it:
// each status carries a number that grows with every status made, and an older one is dropped.
let newestSequence = null;

export function applyStatus(payload) {
  const sequence = payload && typeof payload === "object" ? payload.sequence : undefined;
  if (typeof sequence === "number") {
    if (newestSequence !== null && sequence <= newestSequence) return;
    newestSequence = sequence;
  }
  update((s) => {
    s.status = mergeStatus(payload);
    s.statusLoaded = true;
  });
  // The report is read ahead of the click that copies it, wherever a copy button shows.
  if (state.status.phase === "failing" || (state.window === "prefs" && state.prefs.section === "support")) refreshDiagnostics();
}

export async function loadAppInfo() {
  const answer = await ask("app_info", {}, null);
  if (answer && typeof answer === "object") {
    update((s) => {
      s.app = answer;
    });
  }
}

export async function loadTailscale() {
  let answer = null;
  try {
    answer = await call("tailscale_status", {}, ["*"]);
  } catch {
    answer = null;
  }
  update((s) => {
    s.prefs.tailscale = answer && typeof answer === "object" ? answer : null;
  });
}

export function isSaved(origin) {
  return state.servers.servers.includes(origin);
}
