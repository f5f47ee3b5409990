// The update progress window: the application pushes snapshots into window.__parvelUpdateProgress
// and announces each with the "parvel-update-progress" event. The page only ever moves forward.

import { $ } from "./page-kit.js";

const phases = ["downloading", "verifying", "installing", "restarting"];

const t = {
  downloading: { heading: "正在下载更新", detail: "正在连接更新服务…" },
  verifying: { heading: "正在验证更新", detail: "正在检查安装包和版本签名…" },
  installing: { heading: "正在安装更新", detail: "安装完成后会自动重启 Parvel。" },
  restarting: { heading: "正在重启 Parvel", detail: "正在打开新版本…" },
  downloaded: (amount) => `已下载 ${amount}`,
  downloadedOf: (received, total) => `已下载 ${received}，共 ${total}`,
};

const numberFormat = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 1 });

// Decimal units: B, KB, MB, GB, with at most one decimal digit.
export function formatBytes(bytes) {
  if (bytes < 1000) return `${Math.floor(bytes)} B`;
  if (bytes < 1e6) return `${numberFormat.format(bytes / 1e3)} KB`;
  if (bytes < 1e9) return `${numberFormat.format(bytes / 1e6)} MB`;
  return `${numberFormat.format(bytes / 1e9)} GB`;
}

// A snapshot as the page accepts it, or null.
export function readSnapshot(value) {
  if (!value || typeof value !== "object") return null;
  const { version, phase, received, total } = value;
  if (!phases.includes(phase)) return null;
  if (typeof version !== "string" || version.length === 0) return null;
  if (!Number.isSafeInteger(received) || received < 0) return null;
  const hasTotal = Number.isSafeInteger(total) && total > 0 && total >= received;
  return { version, phase, received, total: hasTotal ? total : null };
}

// Whether `next` replaces `shown` (null before the first one).
export function accepts(shown, next) {
  if (!shown) return true;
  if (next.version !== shown.version) return false;
  const nextIndex = phases.indexOf(next.phase);
  const shownIndex = phases.indexOf(shown.phase);
  if (nextIndex < shownIndex || next.received < shown.received) return false;
  if (nextIndex > shownIndex || next.received > shown.received) return true;
  return !(shown.total !== null && next.total === null);
}

// The snapshot on screen; null before the first one.
const state = {
  shown: null,
};

function render(snapshot) {
  const texts = t[snapshot.phase];
  $("product").textContent = `Parvel ${snapshot.version}`;
  $("heading").textContent = texts.heading;
  const bar = $("bar");
  const fill = $("fill");
  const detail = $("detail");
  const percent = $("percent");
  detail.textContent = texts.detail;
  bar.classList.add("indeterminate");
  bar.removeAttribute("aria-valuenow");
  bar.removeAttribute("aria-valuetext");
  fill.style.width = "";
  percent.hidden = true;
  if (snapshot.phase === "downloading" && snapshot.total !== null) {
    const share = snapshot.received / snapshot.total;
    const whole = Math.floor(share * 100);
    bar.classList.remove("indeterminate");
    bar.setAttribute("aria-valuenow", String(whole));
    bar.setAttribute("aria-valuetext", t.downloadedOf(formatBytes(snapshot.received), formatBytes(snapshot.total)));
    fill.style.width = `${share * 100}%`;
    percent.textContent = `${whole}%`;
    percent.hidden = false;
    detail.textContent = `${formatBytes(snapshot.received)} / ${formatBytes(snapshot.total)}`;
  } else if (snapshot.phase === "downloading" && snapshot.received > 0) {
    detail.textContent = t.downloaded(formatBytes(snapshot.received));
    bar.setAttribute("aria-valuetext", t.downloaded(formatBytes(snapshot.received)));
  }
  const current = phases.indexOf(snapshot.phase);
  for (const step of document.querySelectorAll("#steps li")) {
    const index = phases.indexOf(step.dataset.phase);
    step.classList.toggle("complete", index < current);
    if (index === current) step.setAttribute("aria-current", "step");
    else step.removeAttribute("aria-current");
  }
}

function update() {
  const snapshot = readSnapshot(window.__parvelUpdateProgress);
  if (!snapshot || !accepts(state.shown, snapshot)) return;
  state.shown = snapshot;
  render(snapshot);
}

window.addEventListener("parvel-update-progress", update);
update();
