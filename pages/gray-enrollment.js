// The canary enrollment window: enrolls this device with a one-time code from an administrator.

import { $, call, hasBridge, setStatus } from "./page-kit.js";

const t = {
  enrolled: "此电脑已登记。",
  justEnrolled: "已登记此电脑。收到版本分配后即可检查更新。",
  unsupported: "此安装形式无法登记更新。",
  statusFailed: "暂时无法读取设备登记状态。请重新打开邀请入口后再试。",
  incomplete: "请填写设备名称和 20 位登记码。",
  enrolling: "正在登记此电脑…",
  openFailed: "无法打开版本管理。可从「工作区」菜单重试。",
  failures: {
    invalid_input: "请填写有效的设备名称和 20 位登记码。",
    code_rejected: "登记码无效、已过期或已使用。请联系管理员获取新码。",
    network: "无法连接登记服务。请检查网络后重试。",
    local_credential: "无法读取或保存本机登记信息。请检查本机权限，必要时向管理员获取新码。",
    busy: "暂时无法登记。请稍后重试。",
  },
  failureFallback: "暂时无法完成登记，请稍后重试。",
};

const form = $("enrollment-form");
const status = $("enrollment-status");
const openVersions = $("open-versions");
const nameField = $("device-name");
const codeField = $("enrollment-code");
const submit = $("enroll-submit");

const state = {
  loading: false,
};

function showStatus(text, isError = false) {
  setStatus(status, text, isError);
}

function showEnrolled(text) {
  form.reset();
  form.hidden = true;
  showStatus(text);
  if (openVersions.hidden) {
    openVersions.hidden = false;
    openVersions.focus();
  }
}

async function load() {
  if (!hasBridge() || state.loading || !form.hidden || submit.disabled || openVersions.disabled) return;
  state.loading = true;
  try {
    const enrollment = await call("gray_update_status");
    if (enrollment?.supported === true && enrollment?.enrolled === true) {
      showEnrolled(t.enrolled);
    } else if (enrollment?.supported === true) {
      showStatus("");
      openVersions.hidden = true;
      form.hidden = false;
      nameField.focus();
    } else {
      openVersions.hidden = true;
      showStatus(t.unsupported, true);
    }
  } catch {
    openVersions.hidden = true;
    showStatus(t.statusFailed, true);
  } finally {
    state.loading = false;
  }
}

function setFormDisabled(disabled) {
  submit.disabled = disabled;
  nameField.disabled = disabled;
  codeField.disabled = disabled;
}

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (submit.disabled) return;
  const name = nameField.value.trim();
  const code = codeField.value.trim();
  if (!name || !/^[a-z0-9]{20}$/i.test(code)) {
    showStatus(t.incomplete, true);
    return;
  }
  setFormDisabled(true);
  showStatus(t.enrolling);
  try {
    await call("gray_update_enroll", { input: { name, code } });
    showEnrolled(t.justEnrolled);
  } catch (failure) {
    if (failure === "already_enrolled") showEnrolled(t.enrolled);
    else showStatus(Object.hasOwn(t.failures, failure) ? t.failures[failure] : t.failureFallback, true);
  } finally {
    setFormDisabled(false);
    if (!form.hidden) codeField.focus();
  }
});

openVersions.addEventListener("click", async () => {
  if (openVersions.disabled || openVersions.hidden) return;
  openVersions.disabled = true;
  try {
    await call("gray_update_open_versions");
  } catch {
    showStatus(t.openFailed, true);
  } finally {
    openVersions.disabled = false;
    if (document.hasFocus()) openVersions.focus();
  }
});

window.addEventListener("focus", load);
load();
