// The version manager: the running version, and on an enrolled device the canary check and
// leaving the canary channel; on a device that is not enrolled, the machine code.

import { $, call, h, hasBridge, setStatus } from "./page-kit.js";

const t = {
  checking: "正在检查更新…",
  checkFailed: "无法检查更新，请稍后再试。",
  leaving: "正在退出灰度更新…",
  leaveFailed: "无法退出灰度更新，请稍后再试。",
  copied: "已复制本机的机器码。",
  selectToCopy: "请复制选中的机器码。",
  machineCodeFailed: "暂时无法读取机器码，请稍后重试。",
  results: {
    awaiting_assignment: "此电脑已登记，正在等待管理员分配版本。",
    paused: "分配的版本已暂停，请等待管理员恢复。",
    up_to_date: "此电脑已达到管理员分配的版本。",
    unavailable: "分配的版本暂不可用，请联系管理员。",
    no_update: "此电脑暂时没有可安装的灰度更新。",
    enrollment_invalid: "此电脑的灰度登记已失效。退出灰度后，可用新的登记码重新登记。",
    declined: "已跳过本次更新。",
    installing: "已启动安装，完成后应用会重新打开。",
  },
};

const machineCodePattern = /^(mac|win|linux)-[0-9a-f]{64}$/;

const state = {
  busy: false,
  refreshing: false,
  enrolled: false,
};

function showMachineCodeControls(show) {
  $("machine-code-controls").hidden = !show;
}

// The canary section of an enrolled device, with its leave dialog.
function enrolledControls() {
  const check = h("button", { type: "button", id: "gray-check" }, "检查更新");
  const leave = h("button", { type: "button", id: "gray-leave", class: "secondary" }, "退出灰度");
  const status = h("p", { id: "gray-status", class: "status", role: "status", "aria-live": "polite" });
  const time = h("time", { id: "gray-checked-at" });
  const checkedLine = h("p", { id: "gray-checked", class: "muted", hidden: true }, "最近完成检查 ", time);
  const cancel = h("button", { type: "button", class: "secondary", value: "cancel", autofocus: true }, "取消");
  const confirm = h("button", { type: "button", value: "leave" }, "退出灰度");
  const dialog = h("dialog", { id: "gray-leave-dialog", "aria-labelledby": "gray-leave-heading" },
    h("h2", { id: "gray-leave-heading" }, "退出此电脑的灰度更新？"),
    h("p", {}, "已安装的版本会保留。"),
    h("div", { class: "actions" }, cancel, confirm));
  const section = h("section", { "aria-labelledby": "gray-heading" },
    h("h2", { id: "gray-heading" }, "灰度更新"),
    h("p", {}, "此电脑已登记。"),
    h("p", { class: "muted" }, "要改用机器码，请先退出当前灰度登记。"),
    h("div", { class: "actions" }, check, leave),
    status,
    checkedLine,
    dialog);

  const buttons = [check, leave];
  async function runOperation(pending, failure, work) {
    if (state.busy) return;
    state.busy = true;
    for (const button of buttons) button.disabled = true;
    setStatus(status, pending);
    try {
      await work();
    } catch {
      setStatus(status, failure, true);
    } finally {
      state.busy = false;
      for (const button of buttons) button.disabled = false;
    }
  }

  check.addEventListener("click", async () => {
    if (state.busy) return;
    await runOperation(t.checking, t.checkFailed, async () => {
      const result = await call("gray_update_check");
      if (typeof result !== "string" || !Object.hasOwn(t.results, result)) throw new Error("unexpected result");
      setStatus(status, t.results[result], result === "enrollment_invalid");
      const now = new Date();
      time.dateTime = now.toISOString();
      time.textContent = new Intl.DateTimeFormat("zh-CN", { dateStyle: "short", timeStyle: "short" }).format(now);
      checkedLine.hidden = false;
    });
    if (check.isConnected && document.hasFocus()) check.focus();
  });

  leave.addEventListener("click", () => {
    if (state.busy) return;
    dialog.returnValue = "";
    dialog.showModal();
  });
  for (const button of [cancel, confirm]) button.addEventListener("click", () => dialog.close(button.value));
  dialog.addEventListener("close", async () => {
    if (dialog.returnValue !== "leave") return;
    await runOperation(t.leaving, t.leaveFailed, async () => {
      const left = await call("gray_update_leave");
      if (!left || typeof left !== "object" || left.enrolled) throw new Error("still enrolled");
      state.enrolled = false;
      showMachineCodeControls(left.supported === true);
      $("private-version-controls").replaceChildren();
      $("version-title").focus();
    });
    if (leave.isConnected) leave.focus();
  });
  return section;
}

async function refresh() {
  if (!hasBridge() || state.busy || state.refreshing) return;
  state.refreshing = true;
  try {
    const status = await call("gray_update_status");
    state.enrolled = status?.supported === true && status?.enrolled === true;
    showMachineCodeControls(status?.supported === true && !state.enrolled);
  } catch {
    state.enrolled = false;
  } finally {
    state.refreshing = false;
  }
  if (state.busy) return;
  const container = $("private-version-controls");
  if (!state.enrolled) container.replaceChildren();
  else if (!container.firstChild) container.append(enrolledControls());
}

async function copyMachineCode() {
  const button = $("copy-machine-code");
  const field = $("machine-code-value");
  const status = $("machine-code-status");
  if (!hasBridge() || $("machine-code-controls").hidden || button.disabled) return;
  button.disabled = true;
  field.hidden = true;
  field.value = "";
  setStatus(status, "");
  try {
    const code = await call("gray_update_machine_code");
    if (typeof code !== "string" || !machineCodePattern.test(code)) throw new Error("unexpected machine code");
    field.value = code;
    field.hidden = false;
    try {
      await navigator.clipboard.writeText(code);
      setStatus(status, t.copied);
    } catch {
      field.focus();
      field.select();
      setStatus(status, t.selectToCopy);
    }
  } catch {
    setStatus(status, t.machineCodeFailed, true);
  } finally {
    button.disabled = false;
  }
}

// The version and the commit this build was made from, as the build wrote them.
async function showBuild() {
  try {
    const answer = await fetch("desktop-channel.json");
    const descriptor = await answer.json();
    if (typeof descriptor.version === "string") $("current-version").textContent = `Parvel ${descriptor.version}`;
    if (typeof descriptor.commit === "string") $("build-commit").textContent = `提交：${descriptor.commit}`;
  } catch {
    // The static text stays.
  }
}

$("copy-machine-code").addEventListener("click", copyMachineCode);
window.addEventListener("focus", refresh);
showBuild();
refresh();
