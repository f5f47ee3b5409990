// The starting page: shown while this computer's home is not running, in the window that will
// show the home. It follows the home's status and says what happened and what to do next.
const bridge = window.__parvelBridge;
const stateText = document.querySelector("main > p");
const detail = document.getElementById("starting-detail");
const actions = document.getElementById("starting-actions");
document.body.dataset.phase = "unknown";

function heldText(status) {
  if (typeof status.heldUntil !== "number") return "家已暂停，直到你再次启动。";
  const time = new Intl.DateTimeFormat("zh-Hans", { dateStyle: "medium", timeStyle: "short" }).format(new Date(status.heldUntil));
  return "家已暂停，将在 " + time + " 自动启动。";
}

function describe(status) {
  switch (status.phase) {
    case "running":
      return { text: "正在打开你的工作区…" };
    case "starting":
      return { text: "正在启动你的家…", busy: true };
    case "failing":
      return {
        text: "家没有启动起来。",
        detail: typeof status.failure === "string" ? status.failure : "偏好设置的“诊断与关于”里可以复制诊断信息。",
        start: "重新启动",
      };
    case "stopped":
      return { text: status.held ? heldText(status) : "家已停止。", start: "启动" };
    default:
      return { text: "这台电脑上的家现在没有运行。", start: status.installed === "app" ? "启动" : null };
  }
}

function button(id, label, primary, action) {
  const made = document.createElement("button");
  made.type = "button";
  made.id = id;
  made.className = primary ? "primary" : "";
  made.textContent = label;
  made.addEventListener("click", () => {
    made.disabled = true;
    Promise.resolve(bridge.invoke(action.name, action.args)).catch(() => {}).finally(() => { made.disabled = false; });
  });
  return made;
}

function render(status) {
  if (!status || typeof status !== "object" || typeof status.phase !== "string") return;
  const shown = describe(status);
  document.body.dataset.phase = status.phase;
  stateText.textContent = shown.text;
  stateText.classList.toggle("busy", Boolean(shown.busy));
  detail.textContent = shown.detail ?? "";
  detail.hidden = !shown.detail;
  const buttons = [];
  if (shown.start) buttons.push(button("starting-start", shown.start, true, { name: "local_server_start", args: {} }));
  if (status.phase !== "running" && status.phase !== "starting")
    buttons.push(button("starting-prefs", "偏好设置", false, { name: "show_window", args: { name: "prefs" } }));
  actions.replaceChildren(...buttons);
  actions.hidden = buttons.length === 0;
}

async function start() {
  if (!bridge) return;
  await bridge.listen("local-server://status", render);
  render(await bridge.invoke("local_server_status", {}));
}

start()
  .catch(() => {})
  .finally(() => { document.body.dataset.ready = "true"; });
