// The state the windows show: homes, the local server status, settings and what each screen
// is doing. Views render from it; events and answers change it through `update`.
import { defaultStatus } from "./rules.js";
import { readSettings } from "./settings.js";

const listeners = new Set();
let scheduled = false;

export const state = {
  window: "welcome",
  app: null,
  servers: { current: null, servers: [] },
  discovered: [],
  status: defaultStatus(),
  statusLoaded: false,
  settings: readSettings(),
  notice: null,
  busy: {},
  welcome: {
    view: "homes",
    add: { address: "", checking: false, result: null },
    setup: { name: "", email: "", reach: false, steps: {}, reasons: {}, running: false, failure: null, done: false, cancelling: false },
    link: null,
  },
  prefs: {
    section: "home",
    reach: { stage: null, approveUrl: null, problem: null, busy: false },
    tailscale: null,
    copyTo: null,
    confirmErase: false,
    confirmForget: false,
  },
};

function notify() {
  scheduled = false;
  for (const listener of listeners) listener(state);
}

// Changes the state and renders once, on the next frame.
export function update(change) {
  if (change) change(state);
  if (scheduled) return;
  scheduled = true;
  queueMicrotask(notify);
}

export function subscribe(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

let noticeTimer = null;
export function showNotice(text, kind = "error") {
  clearTimeout(noticeTimer);
  update((s) => {
    s.notice = { text, kind };
  });
  noticeTimer = setTimeout(() => update((s) => {
    s.notice = null;
  }), 8000);
}

export function clearNotice() {
  clearTimeout(noticeTimer);
  update((s) => {
    s.notice = null;
  });
}

// Marks a named action busy while its promise runs.
export async function busy(name, work) {
  update((s) => {
    s.busy[name] = true;
  });
  try {
    return await work();
  } finally {
    update((s) => {
      delete s.busy[name];
    });
  }
}
