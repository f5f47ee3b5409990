// The client's own rules, free of DOM and host: addresses of homes, connect links, the home
// check and the local server status object. Tests run them in the application's web view.

// Addresses of homes: an origin over https, or over http on this computer only.
export function isLoopbackHost(hostname) {
  return hostname === "localhost" || hostname === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

// The origin of an address, or null: http or https, a host, no user name or password.
export function normaliseOrigin(text) {
  if (typeof text !== "string" || text.length > 2048) return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  if (url.username !== "" || url.password !== "" || url.hostname === "") return null;
  return url.origin;
}

// The origin of a home's address: https anywhere, http only on a loopback host.
export function homeOrigin(text) {
  const origin = normaliseOrigin(text);
  if (origin === null) return null;
  const url = new URL(origin);
  if (url.protocol === "http:" && !isLoopbackHost(url.hostname)) return null;
  return origin;
}

// What a person types: "myhome.example.ts.net", "127.0.0.1:8000" or a whole address.
export function addressFromInput(text) {
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") return null;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed)) return homeOrigin(trimmed);
  const local = /^(localhost|127\.|\[::1\])/i.test(trimmed);
  return homeOrigin((local ? "http://" : "https://") + trimmed);
}

// Connect links: parvel://connect?server=<origin>#token=<token>&claim=<claim>.
const linkShape = /^parvel:\/{2,3}connect\/?(\?[^#]*)?(#.*)?$/i;
const secretShape = /^[A-Za-z0-9_-]{20,200}$/;
export const linkLimit = 2048;

// The link's home and secrets, or null when the link is not one of ours.
export function parseConnectLink(text) {
  if (typeof text !== "string" || text.length > linkLimit) return null;
  const match = linkShape.exec(text);
  if (!match) return null;
  const query = new URLSearchParams((match[1] ?? "").slice(1));
  const fragment = new URLSearchParams((match[2] ?? "").slice(1));
  if (query.has("token") || query.has("claim")) return null;
  const server = homeOrigin(query.get("server") ?? "");
  if (server === null) return null;
  const secrets = {};
  for (const name of ["token", "claim"]) {
    const value = fragment.get(name);
    if (value !== null && !secretShape.test(value)) return null;
    secrets[name] = value;
  }
  return { server, token: secrets.token, claim: secrets.claim };
}

// The page of the home a checked link opens: the owner claim while the home waits for its
// owner, else the hand-over. A home that waits for its owner needs a claim.
export function linkPage(link, instance) {
  if (instance && instance.ownerClaim) {
    if (!link.claim) return { error: "claim-missing" };
    return { page: "/owner#claim=" + link.claim };
  }
  if (link.token) return { page: "/desktop/handover#token=" + link.token };
  return { page: null };
}

// The home check. Outcomes: "ok", "unreachable", "certificate", "not-home", "too-old", "too-new".
export const supportedApi = { min: 1, max: 10 };
export const productNames = ["Parvel", "Quellin"];
export const homeCheckLimitMs = 8000;
const replyLimit = 65536;

export function failureOutcome(error) {
  const message = String(error && (error.message ?? error));
  return /certificate|ssl|tls|trust anchor/i.test(message) ? "certificate" : "unreachable";
}

export function instanceOutcome(status, body) {
  if (status >= 500) return "unreachable";
  if (status < 200 || status > 299) return "not-home";
  if (body === null || typeof body !== "object" || Array.isArray(body)) return "not-home";
  if (!productNames.includes(body.name) || typeof body.api !== "number") return "not-home";
  if (body.api < supportedApi.min) return "too-old";
  const minApi = typeof body.minApi === "number" ? body.minApi : 1;
  if (minApi > supportedApi.max) return "too-new";
  return "ok";
}

async function askInstance(origin, fetcher, limitMs) {
  const abort = new AbortController();
  let timer;
  // The limit holds for the whole exchange, body included, whatever the fetcher does with the signal.
  const timeUp = new Promise((resolve) => {
    timer = setTimeout(() => {
      abort.abort();
      resolve({ outcome: "unreachable" });
    }, limitMs);
  });
  const exchange = (async () => {
    try {
      const response = await fetcher(origin + "/api/instance", {
        headers: { Accept: "application/json" },
        credentials: "omit",
        cache: "no-store",
        signal: abort.signal,
      });
      if (response.status >= 500) return { outcome: "unreachable" };
      const text = await response.text();
      let body = null;
      if (text.length <= replyLimit) {
        try {
          body = JSON.parse(text);
        } catch {
          body = null;
        }
      }
      return { outcome: instanceOutcome(response.status, body), instance: body };
    } catch (error) {
      return { outcome: abort.signal.aborted ? "unreachable" : failureOutcome(error) };
    }
  })();
  try {
    return await Promise.race([exchange, timeUp]);
  } finally {
    clearTimeout(timer);
  }
}

// Checks a home's origin; when its reply names another origin, that one is checked once more.
export async function checkHome(origin, { fetcher = (...a) => fetch(...a), limitMs = homeCheckLimitMs } = {}) {
  let result = await askInstance(origin, fetcher, limitMs);
  if (result.outcome === "ok") {
    const moved = homeOrigin(result.instance.url ?? "");
    if (moved !== null && moved !== origin) {
      origin = moved;
      result = await askInstance(origin, fetcher, limitMs);
    }
  }
  return {
    outcome: result.outcome,
    origin,
    instance: result.outcome === "ok" ? result.instance : null,
  };
}

// The local server status object: the application's reply over these defaults.
export function defaultStatus() {
  return {
    bundled: false,
    installed: "none",
    run: false,
    owner: false,
    phase: "off",
    url: null,
    publicUrl: null,
    reach: false,
    usage: true,
    version: null,
    dir: null,
    systemName: null,
    serving: false,
    claim: null,
    backTo: null,
    held: false,
    heldUntil: null,
    tailnetDown: false,
    backups: { nightly: true, copyTo: null, files: [], problem: null },
    awake: false,
    eraseTo: null,
    erased: null,
    failure: null,
    localOrigin: null,
  };
}

const textOrNull = (value) => typeof value === "string" || value === null;
const numberOrNull = (value) => (typeof value === "number" && Number.isFinite(value)) || value === null;
const statusKinds = {
  bundled: "boolean", installed: "string", run: "boolean", owner: "boolean", phase: "string",
  url: textOrNull, publicUrl: textOrNull, reach: "boolean", usage: "boolean", version: textOrNull,
  dir: textOrNull, systemName: textOrNull, serving: "boolean", held: "boolean", heldUntil: numberOrNull,
  tailnetDown: "boolean", awake: "boolean", eraseTo: textOrNull, erased: textOrNull, failure: textOrNull,
  localOrigin: textOrNull,
};

function fits(kind, value) {
  return typeof kind === "function" ? kind(value) : typeof value === kind;
}

// Every key of a reply that has the expected kind replaces the default; the rest keep it.
export function mergeStatus(reply) {
  const status = defaultStatus();
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) return status;
  for (const [key, kind] of Object.entries(statusKinds)) {
    if (key in reply && fits(kind, reply[key])) status[key] = reply[key];
  }
  status.claim = reply.claim ?? null;
  status.backTo = reply.backTo ?? null;
  const backups = reply.backups;
  if (backups && typeof backups === "object" && !Array.isArray(backups)) {
    if (typeof backups.nightly === "boolean") status.backups.nightly = backups.nightly;
    if (textOrNull(backups.copyTo)) status.backups.copyTo = backups.copyTo;
    if (Array.isArray(backups.files)) {
      status.backups.files = backups.files
        .filter((file) => file && typeof file.path === "string" && typeof file.at === "number")
        .map((file) => ({ path: file.path, at: file.at }));
    }
    status.backups.problem = backups.problem ?? null;
  }
  return status;
}

// Set-up steps in the order they are shown.
export function setupSteps(reach) {
  return reach ? ["database", "start", "account", "computer", "reach"] : ["database", "start", "account", "computer"];
}

// What a failed set-up says to a person: the application names the step it failed in before its
// text ("start: 后端已退出…"); the page shows the step by its own label, so the text stands alone.
export function setupFailureText(error) {
  const text = String(error);
  for (const step of setupSteps(true)) {
    if (text.startsWith(step + ": ")) return text.slice(step.length + 2);
  }
  return text;
}

// Window identity: the label of the window that shows the client.
export function windowKind(label) {
  return ["popover", "welcome", "prefs", "notch"].includes(label) ? label : "popover";
}
