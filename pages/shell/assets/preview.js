// The preview host: the client opened outside the application runs on sample data, so every
// screen can be looked at in any browser. Query options: window (welcome, prefs), scenario,
// lang (zh-Hans, en), theme (light, dark), bare (no preview bar). Any static server of the
// pages folder will do, for example: python3 -m http.server -d pages, then
// http://localhost:8000/shell/index.html?window=prefs&scenario=running
import { defaultStatus } from "./rules.js";

export const scenarios = ["homes", "first", "running", "stopped", "held", "failing", "setup", "setup-fail", "link", "link-owner", "add", "owner", "tailscale-off", "tailscale-missing", "unpublished", "tailscale-signed-out"];

const now = Date.now();
const dataDir = "/home/lin/.local/share/com.lumaq.parvel";

function sampleStatus(scenario) {
  const status = defaultStatus();
  if (["first", "setup", "setup-fail", "add", "link", "link-owner"].includes(scenario)) {
    return { ...status, dir: dataDir, version: "0.3.20", systemName: "lin", usage: false };
  }
  if (scenario === "owner") {
    return { ...status, dir: dataDir, version: "0.3.20", usage: false, erased: dataDir + "/erased-" + Math.floor(now / 1000 - 60) };
  }
  Object.assign(status, {
    bundled: true, installed: "app", owner: true, run: true, phase: "running", url: "http://127.0.0.1:41730", localOrigin: "http://127.0.0.1:41730",
    version: "0.3.20", dir: dataDir, systemName: "lin", usage: false, eraseTo: dataDir + "/erased-" + Math.floor(now / 1000),
    publicUrl: "https://lin-desktop.tail4c2a.ts.net", reach: true,
    backups: { nightly: true, copyTo: "/media/lin/backup/parvel", problem: null, files: [
      { path: dataDir + "/backups/parvel-" + Math.floor((now - 3600e3) / 1000) + ".tar.gz", at: now - 3600e3 },
      { path: dataDir + "/backups/parvel-" + Math.floor((now - 86400e3) / 1000) + ".tar.gz", at: now - 86400e3 },
    ] },
  });
  if (scenario === "stopped") Object.assign(status, { phase: "stopped", url: null });
  if (scenario === "held") Object.assign(status, { phase: "stopped", url: null, held: true, heldUntil: now + 45 * 60e3 });
  if (scenario === "failing") Object.assign(status, { phase: "failing", url: null, failure: "后端已退出（退出码 3），详见日志" });
  if (scenario === "tailscale-off") Object.assign(status, { tailnetDown: true });
  if (["tailscale-missing", "unpublished", "tailscale-signed-out"].includes(scenario)) Object.assign(status, { publicUrl: null, reach: false });
  return status;
}

function sampleServers(scenario) {
  if (["first", "setup", "setup-fail", "add", "owner", "link", "link-owner"].includes(scenario)) return { current: null, servers: [] };
  return { current: "http://127.0.0.1:41730", servers: ["http://127.0.0.1:41730", "https://studio.tail4c2a.ts.net", "https://family-home.example.com"] };
}

function sampleDiscovered(scenario) {
  if (["first", "setup", "setup-fail", "add", "owner", "link", "link-owner"].includes(scenario)) return [];
  return [
    { server: "http://127.0.0.1:41730", where: "here" },
    { server: "https://studio.tail4c2a.ts.net", where: "tailnet" },
    { server: "https://workshop.tail4c2a.ts.net", where: "tailnet" },
  ];
}

function previewBar(params) {
  const bar = document.createElement("nav");
  bar.className = "preview-bar";
  bar.setAttribute("aria-label", "Preview");
  const add = (label, key, values) => {
    const select = document.createElement("select");
    select.setAttribute("aria-label", label);
    for (const value of values) {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = label + ": " + value;
      option.selected = (params.get(key) ?? values[0]) === value;
      select.append(option);
    }
    select.addEventListener("change", () => {
      params.set(key, select.value);
      location.search = params.toString();
    });
    bar.append(select);
  };
  add("window", "window", ["welcome", "prefs"]);
  add("scenario", "scenario", scenarios);
  add("lang", "lang", ["zh-Hans", "en"]);
  add("theme", "theme", ["light", "dark"]);
  document.body.append(bar);
}

export function createPreviewHost(params) {
  const windowName = params.get("window") === "prefs" ? "prefs" : "welcome";
  const scenario = scenarios.includes(params.get("scenario")) ? params.get("scenario") : "homes";
  const theme = params.get("theme");
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
  document.documentElement.dataset.preview = "true";
  if (params.get("bare") === null) {
    document.addEventListener("DOMContentLoaded", () => previewBar(params), { once: true });
    if (document.readyState !== "loading") previewBar(params);
  }

  let status = sampleStatus(scenario);
  let servers = sampleServers(scenario);
  let mode = scenario === "add" ? "add" : scenario === "owner" ? "owner" : null;
  let link = scenario.startsWith("link")
    ? "parvel://connect?server=https%3A%2F%2Fstudio.tail4c2a.ts.net#token=tok_4f7Qb2Lw9Xc1Vn8Rk3Zp&claim=claim_Gh5Tq1Ws8Er4Yu7Io2Pa"
    : null;
  let cancelled = false;
  const listeners = new Map();
  const emit = (event, payload) => {
    for (const listener of listeners.get(event) ?? []) {
      try {
        listener(structuredClone(payload));
      } catch (error) {
        console.error(error);
      }
    }
  };
  const setStatus = (change) => {
    status = { ...status, ...change };
    emit("local-server://status", status);
  };
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const commands = {
    app_info: () => ({ version: "0.3.20", os: "linux", arch: "x86_64", system: "Debian GNU/Linux 12", graphics: "X11" }),
    servers_get: () => servers,
    server_choose: ({ server }) => {
      servers = { current: server, servers: servers.servers.includes(server) ? servers.servers : [...servers.servers, server] };
    },
    server_remove: ({ server }) => {
      servers = { current: servers.current === server ? null : servers.current, servers: servers.servers.filter((s) => s !== server) };
    },
    server_sign_out: () => null,
    discover: () => sampleDiscovered(scenario),
    welcome_mode_take: () => {
      const taken = mode;
      mode = null;
      return taken;
    },
    welcome_add: () => null,
    link_take: () => {
      if (windowName !== "welcome") return null;
      const taken = link;
      link = null;
      return taken;
    },
    show_window: ({ name }) => {
      if (name !== "welcome" && name !== "prefs") throw "没有这个窗口";
    },
    local_server_status: () => status,
    local_server_install: async ({ choice }) => {
      cancelled = false;
      const step = async (name, state, reason) => {
        emit("local-server://step", reason === undefined ? { step: name, state } : { step: name, state, reason });
        await later(700);
      };
      await step("database", "active");
      await step("database", "done");
      if (cancelled) throw "cancelled";
      await step("start", "active");
      setStatus({ phase: "starting" });
      await later(900);
      if (scenario === "setup-fail") {
        await step("start", "failed");
        setStatus({ phase: "failing", failure: "这个安装包里没有本机服务" });
        throw "start: 这个安装包里没有本机服务";
      }
      await step("start", "done");
      setStatus({ ...sampleStatus("running"), publicUrl: null, reach: false, backups: defaultStatus().backups });
      if (cancelled) {
        setStatus({ phase: "off", run: false });
        throw "cancelled";
      }
      await step("account", "done");
      await step("computer", "done");
      if (choice.reach) {
        await step("reach", "active");
        await step("reach", "warn", { reason: "https", url: "https://login.tailscale.com/admin/dns" });
      }
      servers = { current: "http://127.0.0.1:41730", servers: ["http://127.0.0.1:41730"] };
      return null;
    },
    local_server_cancel: () => {
      cancelled = true;
    },
    local_server_start: async () => {
      setStatus({ phase: "starting", held: false, heldUntil: null, run: true, failure: null });
      await later(10);
      setTimeout(() => setStatus({ phase: "running", url: "http://127.0.0.1:41730" }), 1200);
    },
    local_server_stop: ({ forget, minutes }) => {
      const held = !forget;
      setStatus({ phase: "stopped", url: null, run: forget ? false : status.run, held, heldUntil: held && minutes !== null ? Date.now() + minutes * 60e3 : null });
    },
    local_server_restart: () => {
      setStatus({ phase: "starting", url: null, failure: null });
      setTimeout(() => setStatus({ phase: "running", url: "http://127.0.0.1:41730" }), 1200);
    },
    local_server_reach: async ({ on }) => {
      if (!on) {
        setStatus({ publicUrl: null, reach: false });
        return { ok: true, url: null };
      }
      emit("local-server://reach", { stage: "sharing" });
      await later(1200);
      emit("local-server://reach", { stage: "approve", url: "https://login.tailscale.com/a/1f2e3d" });
      await later(5000);
      emit("local-server://reach", { stage: "restarting" });
      await later(1200);
      if (scenario === "tailscale-signed-out") return { ok: false, problem: { reason: "notConnected", app: false } };
      setStatus({ publicUrl: "https://lin-desktop.tail4c2a.ts.net", reach: true });
      return { ok: true, url: "https://lin-desktop.tail4c2a.ts.net" };
    },
    local_server_reach_stop: () => null,
    local_server_backup: async () => {
      await later(800);
      const at = Date.now();
      const path = dataDir + "/backups/parvel-" + Math.floor(at / 1000) + ".tar.gz";
      setStatus({ backups: { ...status.backups, files: [{ path, at }, ...status.backups.files].slice(0, 2) } });
      return path;
    },
    local_server_backups_set: ({ nightly, copyTo }) => {
      if (copyTo !== null && !copyTo.startsWith("/")) throw "要选一个已有的文件夹";
      setStatus({ backups: { ...status.backups, nightly, copyTo } });
    },
    local_server_restore: async () => {
      await later(1000);
      return null;
    },
    local_server_erase: () => {
      const to = status.eraseTo;
      status = { ...sampleStatus("owner"), erased: to };
      servers = { current: null, servers: servers.servers.filter((s) => s !== "http://127.0.0.1:41730") };
      emit("local-server://status", status);
      return to;
    },
    local_server_diagnostics: () => "Parvel 0.3.20 · linux x86_64\n状态：" + JSON.stringify(status) + "\n",
    tailscale_status: () => (scenario === "tailscale-missing" ? { state: "missing" }
      : scenario === "tailscale-off" || scenario === "tailscale-signed-out" ? { state: "off", app: true } : { state: "on", device: "lin-desktop" }),
    tailscale_open: () => null,
    open_external: () => null,
    reveal_folder: () => null,
    computers_open: () => null,
    keep_running: () => ({ autoLogin: true, autoRestart: true }),
  };

  // Sample replies of homes for the home check.
  const fetcher = async (url) => {
    await later(400);
    const origin = new URL(url).origin;
    if (origin.includes("nothome")) return new Response("<html></html>", { status: 200 });
    if (origin.includes("offline")) throw new TypeError("Could not connect to server");
    const body = { name: "Parvel", api: 1, minApi: 1, version: "0.3.20", ownerClaim: scenario === "link-owner", url: origin };
    return new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });
  };

  return {
    preview: true,
    label: windowName,
    localeOverride: params.get("lang"),
    fetcher,
    invoke: async (name, args) => {
      await later(60);
      const command = commands[name];
      return command ? structuredClone((await command(args ?? {})) ?? null) : null;
    },
    listen: (event, listener) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(listener);
      return Promise.resolve(() => listeners.get(event).delete(listener));
    },
  };
}
