// The connected-computers window: this computer's registrations with homes, their connection and
// share states, pairing, folder grants, the task browser switch and removal. Every text that comes
// from a home, the runtime, a registration or the application goes into the page as text.

import { $, call, h } from "./page-kit.js";

const refreshInterval = 1500;

const t = {
  reading: "正在读取本机连接…",
  noComputers: "尚未向任何家登记这台电脑。",
  homeIdentity: (id) => `家身份：${id}`,
  storageDisabled: "本机配对已停用；移除这条记录可重试清理残留凭据。",
  storagePrivateFile: "降级存储：本机私有文件（0700 目录 / 0600 文件）",
  storageKeychain: "凭据保存在此开发版独立的系统钥匙串项中。",
  folders: "本机文件夹",
  openTaskBrowser: "打开任务浏览器",
  shareWithControl: "分享并允许接管",
  remove: "移除本机连接",
  removed: "已停止本机连接并删除凭据。家里的登记可由所有者另行移除。",
  failed: "操作未完成，请重试。",
  browserSharing: "专用浏览器正在分享 · 最长 5 分钟",
  browserUnavailable: "分享未能启动或已中断。请检查本机 Chromium 系浏览器、电脑连接和家的版本。",
  desktopControlling: "配对人正在接管所选显示器",
  desktopSharingWithControl: "本次显示器分享已允许配对人接管 · 最长 5 分钟",
  desktopSharing: "所选显示器正在只读分享 · 最长 5 分钟",
  desktopUnavailable: "桌面分享暂不可用。请确认电脑运行的是 X11 图形会话，并检查电脑连接。",
  desktopControlNeeds: "桌面接管需要 X11 图形会话及其输入模拟（XTest）支持。",
  taskCodeInvalid: "请输入接管卡生成的一次性任务码。",
  taskOpening: "正在打开专用窗口。请在窗口输入接管卡上的站点地址。",
  taskFailed: "无法打开任务浏览器。",
  noFolders: "还没有开放的文件夹。",
  folderRead: "读取",
  folderWrite: "新建",
  folderRevoke: "撤销授权",
  folderGranted: "已保存本机文件夹授权。",
  folderRevoked: "已撤销本机文件夹授权。",
  folderFailed: "本机文件夹设置暂时不可用。",
  taskBrowserOn: "关闭任务浏览器",
  taskBrowserOff: "启用任务浏览器",
  taskBrowserUnreadable: "任务浏览器设置暂时不可用。",
  taskBrowserSetFailed: "无法更改任务浏览器设置。",
  linkFilled: "已从「连接电脑」的链接填好家的地址。填上电脑名称，核对家的身份；配对码会在核对后填好，确认仍要你来点。",
  checking: "正在通过受验证的连接核对家的身份…",
  nameMissing: "请填写电脑名称。",
  checked: "核对以上家的地址和身份，再输入在这个家生成的电脑配对码。",
  checkedWithLinkCode: "核对以上家的地址和身份；配对码已从链接填好，确认无误再点「确认配对」。",
  confirming: "请在本机确认窗口核对配对。全部执行能力仍关闭。",
  paired: "已登记电脑并开始连接。可为这个家设置本机文件夹授权。",
};

const stateTexts = {
  connecting: "正在连接",
  online: "已连接 · 全能力未就绪",
  disconnected: "当前未连接",
  revoked: "已停用",
  replaced: "连接已由另一进程接替",
  error: "连接不可用，请检查版本或重新配对",
};
const unknownState = "状态未知";

const browserLabels = {
  idle: "打开并分享专用浏览器",
  starting: "取消打开浏览器",
  sharing: "停止分享",
  stopping: "正在停止分享…",
  unavailable: "重试分享专用浏览器",
};

const desktopLabels = {
  idle: "选择并分享显示器",
  starting: "取消选择显示器",
  starting_with_control: "取消选择显示器",
  sharing: "停止桌面分享",
  sharing_with_control: "停止桌面分享",
  controlling: "停止桌面接管",
  stopping: "正在停止桌面分享…",
  unavailable: "重试桌面分享",
};

const text = (value) => (typeof value === "string" ? value : "");
const own = (table, key) => (typeof key === "string" && Object.hasOwn(table, key) ? table[key] : undefined);
const startsShare = (slot) => slot === "idle" || slot === "unavailable";

// --- page state --------------------------------------------------------------------------------

const state = {
  preview: null,
  busy: false,
  // The control of the list whose action is running: a list rebuilt meanwhile keeps it disabled.
  busyKey: null,
  reading: false,
  folderTarget: null,
  pairedTaskTarget: null,
  linkedCode: "",
  taskBrowserEnabled: null,
};

// A failure's text when it is one; the fallback for anything else (an empty text says nothing).
const failureText = (error, fallback) => (typeof error === "string" && error !== "" ? error : fallback);

function showStatus(message) {
  $("status").textContent = message;
}

// --- the list ---------------------------------------------------------------------------------

async function refresh() {
  if (state.reading || state.busy) return;
  // Set before the first await, so a refresh that starts while the link is being taken is skipped.
  state.reading = true;
  try {
    await takePairLink();
    const answer = await call("computers_get");
    const records = Array.isArray(answer) ? answer : Array.isArray(answer && answer.computers) ? answer.computers : [];
    $("auto-pairing").textContent = text(answer && answer.autoPairing && answer.autoPairing.message);
    renderList(records.filter((record) => record !== null && typeof record === "object"));
  } catch (error) {
    showStatus(failureText(error, t.failed));
    // A list that could not be read is no longer being read: only the error stands.
    $("computer-list-reading")?.remove();
  } finally {
    state.reading = false;
  }
}

async function takePairLink() {
  let link;
  try {
    link = await call("pair_link_take");
  } catch {
    return;
  }
  if (link === null || typeof link !== "object" || typeof link.server !== "string" || typeof link.code !== "string") return;
  returnToFirstStep();
  $("pair-origin").value = link.server;
  state.linkedCode = link.code;
  showStatus(t.linkFilled);
}

// The list is rebuilt on every poll; keyboard focus moves to the same control of the new list.
function renderList(records) {
  const list = $("computer-list");
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.key : undefined;
  const cards = records.map(card);
  if (cards.length === 0) list.replaceChildren(h("p", { class: "note" }, t.noComputers));
  else list.replaceChildren(...cards);
  const byKey = (key) => Array.from(list.querySelectorAll("[data-key]")).find((node) => node.dataset.key === key);
  const held = state.busyKey === null ? undefined : byKey(state.busyKey);
  if (held) held.disabled = true;
  if (focused) {
    const again = byKey(focused);
    if (again && !again.disabled) again.focus();
  }
}

function card(record) {
  const id = text(record.registrationId);
  const stateText = own(stateTexts, record.state) || unknownState;
  const node = h("article", { class: "computer" },
    h("div", { class: "computer-head" },
      h("h3", {}, text(record.name)),
      h("span", { class: `badge state-${own(stateTexts, record.state) ? record.state : "unknown"}` }, stateText)),
    h("p", { class: "origin" }, text(record.origin)),
    h("p", { class: "note" }, t.homeIdentity(text(record.homeInstanceId))),
    h("p", { class: "note" }, storageText(record)));
  const actions = h("div", { class: "actions" });
  const notes = h("div", { class: "share-notes" });

  if (record.enabled === true) {
    actions.append(button(t.folders, `${id}/folders`, () => openFolderPanel(record)));
    const online = record.state === "online";
    const browserLabel = own(browserLabels, record.browserShare);
    if (online && browserLabel) {
      const slot = record.browserShare;
      actions.append(shareButton(browserLabel, `${id}/browser`, slot, "computer_browser_share", { registrationId: id, share: startsShare(slot) }));
      if (startsShare(slot)) actions.append(button(t.openTaskBrowser, `${id}/task`, () => openTaskPanel(record)));
      if (slot === "sharing") notes.append(h("p", { class: "note" }, t.browserSharing));
      if (slot === "unavailable") notes.append(h("p", { class: "note" }, t.browserUnavailable));
    }
    const desktopLabel = own(desktopLabels, record.desktopShare);
    if (online && desktopLabel) {
      const slot = record.desktopShare;
      actions.append(shareButton(desktopLabel, `${id}/desktop`, slot, "computer_desktop_share", { registrationId: id, share: startsShare(slot) }));
      if (startsShare(slot)) {
        actions.append(shareButton(t.shareWithControl, `${id}/desktop-control`, slot, "computer_desktop_share",
          { registrationId: id, share: true, allowControl: true }));
      }
      const desktopNotes = {
        controlling: [t.desktopControlling],
        sharing_with_control: [t.desktopSharingWithControl],
        sharing: [t.desktopSharing],
        unavailable: [t.desktopUnavailable, t.desktopControlNeeds],
      };
      for (const note of own(desktopNotes, slot) || []) notes.append(h("p", { class: "note" }, note));
    }
  }
  const remove = button(t.remove, `${id}/remove`, () => removeRegistration(id, remove));
  remove.classList.add("danger");
  actions.append(remove);
  node.append(notes, actions);
  return node;
}

function storageText(record) {
  if (record.enabled === false) return t.storageDisabled;
  if (record.secretStorage === "private_file") return t.storagePrivateFile;
  return t.storageKeychain;
}

function button(label, key, onClick) {
  return h("button", { type: "button", "data-key": key, onclick: onClick }, label);
}

function shareButton(label, key, slot, command, args) {
  const node = button(label, key, async () => {
    if (state.busy || node.disabled) return;
    state.busy = true;
    state.busyKey = key;
    node.disabled = true;
    showStatus("");
    try {
      await call(command, args);
    } catch (error) {
      showStatus(failureText(error, t.failed));
    } finally {
      state.busy = false;
      state.busyKey = null;
      refresh();
    }
  });
  node.disabled = slot === "stopping";
  return node;
}

async function removeRegistration(id, node) {
  if (state.busy) return;
  state.busy = true;
  state.busyKey = node.dataset.key;
  node.disabled = true;
  try {
    await call("computer_remove", { registrationId: id });
    showStatus(t.removed);
  } catch (error) {
    showStatus(failureText(error, t.failed));
  } finally {
    state.busy = false;
    state.busyKey = null;
    refresh();
  }
}

// --- task panel ---------------------------------------------------------------------------------

function resetTaskChecks() {
  $("task-control").checked = false;
  $("task-login").checked = false;
  $("task-login").disabled = true;
}

function openTaskPanel(record) {
  if (state.busy) return;
  state.pairedTaskTarget = text(record.registrationId);
  $("task-origin").textContent = text(record.origin);
  $("task-panel").hidden = false;
  $("task-code").value = "";
  resetTaskChecks();
  $("task-status").textContent = "";
  $("task-code").focus();
}

function followTaskControl() {
  const control = $("task-control").checked;
  $("task-login").disabled = !control;
  if (!control) $("task-login").checked = false;
}

async function submitTask(event) {
  event.preventDefault();
  if (state.busy || state.pairedTaskTarget === null) return;
  const code = $("task-code").value.replace(/\s/gu, "").toLowerCase();
  if (!/^[0-9a-f]{32}$/.test(code)) {
    $("task-status").textContent = t.taskCodeInvalid;
    return;
  }
  const allowControl = $("task-control").checked;
  const allowLogin = allowControl && $("task-login").checked;
  const args = { registrationId: state.pairedTaskTarget, share: true, taskCode: code };
  if (allowControl) args.allowControl = true;
  if (allowLogin) args.allowLogin = true;
  $("task-code").value = "";
  resetTaskChecks();
  $("task-open").disabled = true;
  state.busy = true;
  $("task-status").textContent = "";
  try {
    await call("computer_browser_share", args);
    $("task-status").textContent = t.taskOpening;
  } catch (error) {
    $("task-status").textContent = failureText(error, t.taskFailed);
  } finally {
    state.busy = false;
    $("task-open").disabled = false;
    refresh();
  }
}

function cancelTask() {
  if (state.busy) return;
  state.pairedTaskTarget = null;
  $("task-code").value = "";
  resetTaskChecks();
  $("task-panel").hidden = true;
}

// --- folder panel -------------------------------------------------------------------------------

async function openFolderPanel(record) {
  if (state.busy) return;
  state.folderTarget = text(record.registrationId);
  $("folder-origin").textContent = text(record.origin);
  $("folder-panel").hidden = false;
  $("folder-list").replaceChildren();
  $("folder-read").checked = true;
  $("folder-write").checked = false;
  await folderOperation("list");
  $("folder-choose").focus();
}

async function folderOperation(operation, extra = {}) {
  if (state.folderTarget === null || state.busy) return;
  state.busy = true;
  $("folder-choose").disabled = true;
  $("folder-status").textContent = "";
  try {
    const answer = await call("computer_folder_settings", { registrationId: state.folderTarget, operation, ...extra });
    renderFolders(Array.isArray(answer && answer.folders) ? answer.folders : []);
    if (operation === "grant") $("folder-status").textContent = t.folderGranted;
    if (operation === "revoke") $("folder-status").textContent = t.folderRevoked;
  } catch (error) {
    $("folder-status").textContent = failureText(error, t.folderFailed);
  } finally {
    state.busy = false;
    $("folder-choose").disabled = false;
  }
}

function renderFolders(folders) {
  const rows = folders.filter((folder) => folder !== null && typeof folder === "object").map((folder) => {
    const permissions = [];
    if (folder.read === true) permissions.push(t.folderRead);
    if (folder.write === true) permissions.push(t.folderWrite);
    const revoke = h("button", { type: "button", class: "danger",
      onclick: () => folderOperation("revoke", { folderId: text(folder.folder_id) }) }, t.folderRevoke);
    return h("li", { class: "folder" },
      h("div", {},
        h("p", { class: "folder-name" }, `${text(folder.alias)} · ${permissions.join("、")}`),
        h("p", { class: "note path" }, text(folder.directory))),
      revoke);
  });
  if (rows.length === 0) $("folder-list").replaceChildren(h("li", { class: "note" }, t.noFolders));
  else $("folder-list").replaceChildren(...rows);
}

function closeFolderPanel() {
  if (state.busy) return;
  state.folderTarget = null;
  $("folder-panel").hidden = true;
  $("folder-list").replaceChildren();
}

// --- task browser switch -----------------------------------------------------------------------

async function readTaskBrowser() {
  const toggle = $("task-browser-toggle");
  try {
    const answer = await call("task_browser_enabled");
    if (typeof answer === "boolean") {
      state.taskBrowserEnabled = answer;
      toggle.textContent = answer ? t.taskBrowserOn : t.taskBrowserOff;
      toggle.disabled = false;
      $("task-browser").hidden = false;
    } else {
      state.taskBrowserEnabled = null;
      toggle.disabled = true;
      $("task-browser").hidden = true;
    }
  } catch {
    state.taskBrowserEnabled = null;
    toggle.disabled = true;
    $("task-browser").hidden = false;
    $("task-browser-status").textContent = t.taskBrowserUnreadable;
  }
}

async function toggleTaskBrowser() {
  const toggle = $("task-browser-toggle");
  if (toggle.disabled || typeof state.taskBrowserEnabled !== "boolean") return;
  toggle.disabled = true;
  $("task-browser-status").textContent = "";
  try {
    await call("task_browser_set", { enabled: !state.taskBrowserEnabled });
  } catch (error) {
    $("task-browser-status").textContent = failureText(error, t.taskBrowserSetFailed);
  }
  await readTaskBrowser();
}

// --- pairing -------------------------------------------------------------------------------------

function returnToFirstStep() {
  state.preview = null;
  $("pair-code").value = "";
  $("pair-form").hidden = false;
  $("confirm-form").hidden = true;
}

async function checkHome(event) {
  event.preventDefault();
  if (state.busy) return;
  state.busy = true;
  $("pair-check").disabled = true;
  showStatus(t.checking);
  try {
    const name = $("pair-name").value.trim();
    if (name === "") throw t.nameMissing;
    const answer = await call("computer_pair_preview", { origin: $("pair-origin").value.trim() });
    if (answer === null || typeof answer !== "object" || typeof answer.previewId !== "string") throw null;
    state.preview = { ...answer, name };
    $("confirm-origin").textContent = text(answer.origin);
    $("confirm-home").textContent = text(answer.homeInstanceId);
    $("confirm-name").textContent = name;
    $("pair-form").hidden = true;
    $("confirm-form").hidden = false;
    $("pair-code").focus();
    showStatus(t.checked);
    if (state.linkedCode !== "") {
      $("pair-code").value = state.linkedCode;
      state.linkedCode = "";
      showStatus(t.checkedWithLinkCode);
    }
  } catch (error) {
    showStatus(failureText(error, t.failed));
  } finally {
    state.busy = false;
    $("pair-check").disabled = false;
  }
}

async function confirmPairing(event) {
  event.preventDefault();
  if (state.busy || state.preview === null) return;
  state.busy = true;
  $("pair-confirm").disabled = true;
  const code = $("pair-code").value;
  $("pair-code").value = "";
  showStatus(t.confirming);
  try {
    await call("computer_pair_confirm", { previewId: state.preview.previewId, code, name: state.preview.name });
    showStatus(t.paired);
  } catch (error) {
    showStatus(failureText(error, t.failed));
  } finally {
    returnToFirstStep();
    state.busy = false;
    $("pair-confirm").disabled = false;
    refresh();
  }
}

function restartPairing() {
  if (state.busy) return;
  returnToFirstStep();
  showStatus("");
}

// --- start ----------------------------------------------------------------------------------------

function start() {
  $("refresh").addEventListener("click", () => refresh());
  $("task-form").addEventListener("submit", submitTask);
  $("task-control").addEventListener("change", followTaskControl);
  $("task-cancel").addEventListener("click", cancelTask);
  $("folder-choose").addEventListener("click", () =>
    folderOperation("grant", { read: $("folder-read").checked, write: $("folder-write").checked }));
  $("folder-close").addEventListener("click", closeFolderPanel);
  $("task-browser-toggle").addEventListener("click", toggleTaskBrowser);
  $("pair-form").addEventListener("submit", checkHome);
  $("confirm-form").addEventListener("submit", confirmPairing);
  $("pair-restart").addEventListener("click", restartPairing);

  readTaskBrowser();
  refresh().then(() => setInterval(refresh, refreshInterval));
}

start();
