// The model settings window: services with their models, one default, saved all at once.
// Every text that comes from the application or a service goes into the page as text.

import { $, call, h, setStatus } from "./page-kit.js";
import {
  canKeepKey, changeAddress, credentialProfileId, customPreset, keylessLocal, keyOrigin, matchingPreset, presetById,
  presets, serviceLabel,
} from "./model-address.js";

const profileLimit = 20;
const manualByteLimit = 256;

const t = {
  loading: "正在读取模型配置…",
  loadFailed: "暂时无法读取模型配置。",
  fetchFailed: "无法获取模型列表。你可以重试或手动添加模型 ID。",
  saveFailed: "保存失败，请重试。",
  saving: "正在保存模型配置…",
  fetching: "正在获取…",
  fetchButton: "获取模型",
  listLoading: "正在读取服务的模型列表…",
  listIdle: "获取服务的模型列表，或手动添加模型 ID。",
  listEmpty: "服务没有返回模型。你可以手动添加模型 ID。",
  listCount: (n) => `已获取 ${n} 个模型。`,
  ticked: (n) => `已勾选 ${n} 个模型`,
  limitReached: `最多可配置 ${profileLimit} 个模型，请先取消勾选其他模型。`,
  addService: "添加服务",
  addServiceFull: `最多可配置 ${profileLimit} 个模型`,
  badAddress: "请填写完整的 HTTP 或 HTTPS 地址，地址不能包含账号、密码、查询参数或片段。",
  needKey: "请填写此服务的 API Key。",
  choosePreset: "请选择服务。",
  needModel: "请勾选至少一个有效模型，或手动添加模型 ID。",
  pendingManual: "请添加已填写的模型 ID，或清空后再保存。",
  needDefault: "请选择一个本机默认模型。",
  badManual: "请填写有效的模型 ID。",
  addressChanged: "服务地址已变更，请重新填写 API Key。",
  removed: "已移除此服务，保存后生效。",
  cancelled: "已取消添加服务。",
  keyClearNote: "保存时会清除此服务的密钥。",
  keyKeepPlaceholder: "留空保留已保存的密钥",
  keyKeepNote: "此服务已有密钥。填写新密钥可替换。",
  keyLocalPlaceholder: "无需鉴权时可留空",
  keyPlaceholder: "填写此服务的 API Key",
  keyMovedNote: "服务地址已变更。旧密钥不会发送到新地址。",
  customHint: "手动填写兼容 OpenAI 的地址",
  newService: "新服务",
  remove: "移除此服务",
  cancelAdd: "取消添加",
  choosePlaceholder: "选择默认模型",
  modelsOf: (n) => `${n} 个模型`,
  holdsDefault: " · 含默认",
  numbered: (n, label) => `配置 ${n} · ${label}`,
};

// --- labels and ids --------------------------------------------------------------------------

function displayLabel(service) {
  const label = serviceLabel(service) || t.newService;
  const same = state.services.filter((s) => (serviceLabel(s) || t.newService) === label);
  if (same.length < 2) return label;
  const sorted = same.map((s) => s.id).sort();
  return t.numbered(sorted.indexOf(service.id) + 1, label);
}

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

function normalized(text) {
  return String(text).normalize("NFKC").toLowerCase().replace(/\s+/gu, "");
}

function newId() {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// --- state -----------------------------------------------------------------------------------

const state = {
  services: [],
  selectedId: null,
  defaultId: null,
  hadStored: false,
  saving: false,
  browsing: false,
  filter: "all",
  query: "",
  nextFetch: 1,
};

function makeService(fields = {}) {
  return {
    id: newId(),
    baseUrl: "",
    apiKey: "",
    clearKey: false,
    hasKey: false,
    credentialId: null,
    storedOrigin: null,
    preset: "",
    models: new Map(),
    manualOpen: false,
    manualValue: "",
    lookup: null,
    ...fields,
  };
}

const selected = () => state.services.find((s) => s.id === state.selectedId) || null;
const tickedModels = (service) => Array.from(service.models.values()).filter((m) => m.selected);
const tickedTotal = () => state.services.reduce((n, s) => n + tickedModels(s).length, 0);

function settleDefault() {
  const ticked = state.services.flatMap((s) => tickedModels(s));
  if (ticked.length === 1) state.defaultId = ticked[0].id;
  else if (!ticked.some((m) => m.id === state.defaultId)) state.defaultId = null;
}

// Leaves a pending fetch behind: its answer will find another lookup and be dropped.
function dropPendingFetch(service) {
  if (service && service.lookup && service.lookup.state === "loading") service.lookup = service.lookup.previous;
}

// --- status ----------------------------------------------------------------------------------

function showStatus(message, { error = false, field = null } = {}) {
  setStatus($("status"), message, error);
  if (field) {
    field.setAttribute("aria-invalid", "true");
    field.focus();
  }
}

// --- loading ---------------------------------------------------------------------------------

async function load() {
  $("loading").hidden = false;
  $("loading-text").textContent = t.loading;
  $("retry").hidden = true;
  $("form").hidden = true;
  let view;
  try {
    view = await call("model_settings_get", {}, t.loadFailed);
  } catch {
    $("loading-text").textContent = t.loadFailed;
    $("retry").hidden = false;
    return;
  }
  state.services = [];
  const byServiceId = new Map();
  const profiles = Array.isArray(view && view.profiles) ? view.profiles : [];
  for (const profile of profiles) {
    const serviceId = typeof profile.serviceId === "string" ? profile.serviceId : profile.id;
    let service = byServiceId.get(serviceId);
    if (!service) {
      const baseUrl = String(profile.baseUrl || "");
      service = makeService({
        id: serviceId,
        baseUrl,
        hasKey: Boolean(profile.hasKey),
        credentialId: serviceId,
        storedOrigin: keyOrigin(baseUrl),
        preset: matchingPreset(baseUrl).id,
      });
      byServiceId.set(serviceId, service);
      state.services.push(service);
    }
    const model = String(profile.model || "").trim();
    if (model) service.models.set(profile.id, { id: profile.id, model: String(profile.model), selected: true });
  }
  state.hadStored = profiles.length > 0;
  state.defaultId = typeof view.defaultId === "string" ? view.defaultId : null;
  const holder = state.services.find((s) => s.models.has(state.defaultId))
    || state.services.find((s) => s.id === state.defaultId)
    || state.services[0];
  if (holder) {
    selectService(holder.id);
  } else {
    const fresh = makeService();
    state.services.push(fresh);
    selectService(fresh.id);
  }
  $("loading").hidden = true;
  $("form").hidden = false;
  render();
}

// --- actions ---------------------------------------------------------------------------------

function selectService(id) {
  const left = selected();
  if (left && left.id !== id) dropPendingFetch(left);
  state.selectedId = id;
  const service = selected();
  state.browsing = !service.preset;
  showStatus("");
  fillFields(service);
}

function fillFields(service) {
  $("base-url").value = service.baseUrl;
  $("api-key").value = service.apiKey;
  $("clear-key").checked = service.clearKey;
  $("manual-input").value = service.manualValue;
  for (const id of ["base-url", "api-key", "manual-input", "preset-search"]) $(id).removeAttribute("aria-invalid");
}

function choosePreset(presetId) {
  const service = selected();
  if (presetId !== service.preset) {
    const preset = presetById(presetId);
    const { originChanged } = changeAddress(service, preset.baseUrl);
    if (originChanged) {
      service.models = new Map();
      service.manualOpen = false;
      service.manualValue = "";
      settleDefault();
    }
    service.preset = presetId;
    fillFields(service);
  }
  state.browsing = false;
  render();
  $("service-title").focus();
}

function connectionIssue(service) {
  if (keyOrigin(service.baseUrl) === null) return { message: t.badAddress, field: $("base-url") };
  if (!keylessLocal(service.baseUrl) && !canKeepKey(service) && service.apiKey.trim() === "")
    return { message: t.needKey, field: $("api-key") };
  return null;
}

// The service test; a failing service is selected and its problem shown.
function validate(service) {
  let problem = null;
  if (!service.preset) problem = { message: t.choosePreset, field: () => $("preset-search") };
  const connection = problem ? null : connectionIssue(service);
  if (connection) problem = { message: connection.message, field: () => (connection.field.id === "base-url" ? $("base-url") : $("api-key")) };
  if (!problem) {
    const ticked = tickedModels(service);
    if (ticked.length === 0 || ticked.some((m) => !m.model.trim())) problem = { message: t.needModel, field: () => $("fetch-models") };
  }
  if (!problem) return true;
  if (state.selectedId !== service.id) selectService(service.id);
  render();
  showStatus(problem.message, { error: true, field: problem.field() });
  return false;
}

async function fetchModels() {
  const service = selected();
  if (state.saving || state.browsing || (service.lookup && service.lookup.state === "loading")) return;
  const issue = connectionIssue(service);
  if (issue) {
    showStatus(issue.message, { error: true, field: issue.field });
    return;
  }
  const token = state.nextFetch++;
  const previous = service.lookup;
  service.lookup = { state: "loading", message: t.listLoading, ids: previous ? previous.ids : [], token, previous };
  render();
  const input = {
    id: credentialProfileId(service) ?? service.id,
    baseUrl: service.baseUrl.trim(),
    apiKey: service.apiKey,
    clearKey: service.clearKey,
  };
  let lookup;
  try {
    const answer = await call("model_settings_list_models", { input }, t.fetchFailed);
    const ids = Array.isArray(answer && answer.models) ? answer.models.filter((id) => typeof id === "string") : [];
    lookup = { state: "ready", message: ids.length ? t.listCount(ids.length) : t.listEmpty, ids, token };
  } catch (error) {
    lookup = { state: "error", message: error, ids: previous ? previous.ids : [], token };
  }
  if (state.selectedId !== service.id || !service.lookup || service.lookup.token !== token) return;
  service.lookup = lookup;
  if (lookup.state === "ready" && lookup.ids.length === 0) service.manualOpen = true;
  render();
  if (lookup.state === "ready" && lookup.ids.length && document.activeElement === $("fetch-models"))
    $("model-list").scrollIntoView({ block: "nearest" });
}

function toggleModel(service, name, entryId, checked) {
  if (checked && tickedTotal() >= profileLimit) {
    showStatus(t.limitReached, { error: true });
    render();
    return;
  }
  let entry = entryId ? service.models.get(entryId) : null;
  if (!entry && checked) {
    entry = { id: newId(), model: name, selected: true };
    service.models.set(entry.id, entry);
  } else if (entry) {
    entry.selected = checked;
  }
  settleDefault();
  render();
}

// Adds the typed manual id; answers false when it was refused.
function addManual(service) {
  const name = service.manualValue.trim();
  if (!name || utf8Length(name) > manualByteLimit) {
    service.manualOpen = true;
    render();
    showStatus(t.badManual, { error: true, field: $("manual-input") });
    return false;
  }
  const existing = Array.from(service.models.values()).find((m) => m.model === name);
  if (!(existing && existing.selected) && tickedTotal() >= profileLimit) {
    showStatus(t.limitReached, { error: true, field: $("manual-input") });
    return false;
  }
  if (existing) existing.selected = true;
  else {
    const entry = { id: newId(), model: name, selected: true };
    service.models.set(entry.id, entry);
  }
  service.manualValue = "";
  $("manual-input").value = "";
  settleDefault();
  render();
  return true;
}

function addPendingManual(service) {
  return service.manualValue.trim() === "" || addManual(service);
}

function addService() {
  const service = selected();
  if (state.saving || state.browsing || tickedTotal() >= profileLimit) return;
  if (!addPendingManual(service)) return;
  if (!validate(service)) return;
  state.query = "";
  state.filter = "all";
  $("preset-search").value = "";
  const fresh = makeService();
  state.services.push(fresh);
  selectService(fresh.id);
  render();
}

function removeService() {
  const service = selected();
  if (state.services.length < 2) return;
  const stored = service.credentialId !== null;
  dropPendingFetch(service);
  state.services = state.services.filter((s) => s !== service);
  settleDefault();
  const next = state.services.find((s) => s.models.has(state.defaultId) && s.models.get(state.defaultId).selected) || state.services[0];
  selectService(next.id);
  render();
  showStatus(stored ? t.removed : t.cancelled);
}

async function save() {
  if (state.saving || state.browsing) return;
  const current = selected();
  if (!addPendingManual(current)) return;
  for (const service of state.services) {
    if (!validate(service)) return;
    if (service.manualValue.trim() !== "") {
      if (state.selectedId !== service.id) selectService(service.id);
      service.manualOpen = true;
      render();
      showStatus(t.pendingManual, { error: true, field: $("manual-input") });
      return;
    }
  }
  if (!state.defaultId) {
    showStatus(t.needDefault, { error: true, field: $("default-model") });
    return;
  }
  state.saving = true;
  dropPendingFetch(selected());
  render();
  showStatus(t.saving);
  const input = {
    services: state.services.map((s) => ({
      baseUrl: s.baseUrl.trim(),
      apiKey: s.apiKey,
      clearKey: s.clearKey,
      credentialProfileId: credentialProfileId(s),
      models: tickedModels(s).map((m) => ({ id: m.id, model: m.model.trim() })),
    })),
    defaultId: state.defaultId,
  };
  try {
    await call("model_settings_save", { input }, t.saveFailed);
  } catch (error) {
    state.saving = false;
    render();
    showStatus(error, { error: true, field: $("save") });
  }
  // On success the application closes the window.
}

// --- rendering -------------------------------------------------------------------------------

function presetVisible(preset) {
  if (state.filter !== "all" && preset.group !== state.filter) return false;
  const query = normalized(state.query);
  if (!query) return true;
  return [preset.id, preset.label, preset.baseUrl, ...preset.aliases].some((text) => normalized(text).includes(query));
}

function presetButton(preset) {
  let hint = t.customHint;
  if (preset.baseUrl) hint = new URL(preset.baseUrl).host;
  const button = h("button", { type: "button", class: "preset", "data-preset": preset.id, "aria-pressed": String(selected().preset === preset.id) },
    h("span", {}, preset.label), h("span", { class: "hint" }, hint));
  button.addEventListener("click", () => choosePreset(preset.id));
  return button;
}

function renderCatalogue() {
  $("preset-custom").replaceChildren(presetButton(customPreset));
  let anyShown = false;
  for (const group of ["cloud", "local"]) {
    const shown = presets.filter((p) => p.group === group && presetVisible(p));
    const box = $(`preset-${group}`);
    box.hidden = shown.length === 0;
    box.querySelector(".presets").replaceChildren(...shown.map(presetButton));
    anyShown ||= shown.length > 0;
  }
  $("preset-empty").hidden = anyShown;
  for (const button of document.querySelectorAll(".filter")) button.setAttribute("aria-pressed", String(button.dataset.filter === state.filter));
  $("catalogue-back").hidden = !selected().preset;
}

function renderServiceList() {
  $("service-list-section").hidden = !state.hadStored && state.services.length === 1;
  const buttons = state.services.map((service) => {
    const ticked = tickedModels(service);
    const holdsDefault = ticked.some((m) => m.id === state.defaultId);
    const button = h("button", { type: "button", title: service.baseUrl, "aria-current": String(service.id === state.selectedId), disabled: state.saving },
      h("span", {}, displayLabel(service)),
      h("span", { class: "count" }, t.modelsOf(ticked.length) + (holdsDefault ? t.holdsDefault : "")));
    button.addEventListener("click", () => {
      if (service.id === state.selectedId) return;
      selectService(service.id);
      render();
    });
    return button;
  });
  $("service-list").replaceChildren(...buttons);
}

function renderKeyField(service) {
  const key = $("api-key");
  const note = $("key-note");
  const local = keylessLocal(service.baseUrl);
  const keep = canKeepKey(service);
  const moved = service.hasKey ? t.keyMovedNote : "";
  key.disabled = service.clearKey || state.saving;
  key.required = !local && !keep;
  let placeholder = t.keyPlaceholder;
  let noteText = moved;
  if (service.clearKey) {
    placeholder = "";
    noteText = t.keyClearNote;
  } else if (keep) {
    placeholder = t.keyKeepPlaceholder;
    noteText = t.keyKeepNote;
  } else if (local) {
    placeholder = t.keyLocalPlaceholder;
  }
  key.placeholder = placeholder;
  note.textContent = noteText;
  note.hidden = !noteText;
  $("clear-key-row").hidden = !(keep && local);
  $("clear-key").disabled = !(keep && local) || state.saving;
}

function renderModels(service) {
  const lookup = service.lookup;
  const names = new Set(Array.from(service.models.values()).map((m) => m.model));
  const rows = Array.from(service.models.values()).map((m) => ({ name: m.model, entryId: m.id, checked: m.selected }));
  for (const id of lookup ? lookup.ids : []) {
    if (!names.has(id)) {
      names.add(id);
      rows.push({ name: id, entryId: null, checked: false });
    }
  }
  $("model-list").replaceChildren(...rows.map((row) => {
    const box = h("input", { type: "checkbox", disabled: state.saving, checked: row.checked });
    box.addEventListener("change", () => toggleModel(service, row.name, row.entryId, box.checked));
    return h("li", {}, h("label", { class: "check" }, box, h("span", {}, row.name)));
  }));
  $("ticked-count").textContent = t.ticked(tickedModels(service).length);
  const status = $("list-status");
  status.textContent = lookup ? lookup.message : t.listIdle;
  status.classList.toggle("error", Boolean(lookup && lookup.state === "error"));
  const loading = Boolean(lookup && lookup.state === "loading");
  $("fetch-models").textContent = loading ? t.fetching : t.fetchButton;
  $("fetch-models").disabled = state.saving || loading;
  $("manual").hidden = !service.manualOpen;
  $("manual-toggle").textContent = service.manualOpen ? "收起手动添加" : "手动添加模型 ID";
  $("manual-add").disabled = state.saving;
  $("manual-input").disabled = state.saving;
}

function renderDefault() {
  const ticked = state.services.flatMap((s) => tickedModels(s).map((m) => ({ model: m, service: s })));
  $("default-row").hidden = ticked.length === 0 || state.browsing;
  const select = $("default-model");
  const placeholder = h("option", { value: "", disabled: true }, t.choosePlaceholder);
  const options = ticked.map(({ model, service }) => h("option", { value: model.id }, `${model.model} · ${displayLabel(service)}`));
  select.replaceChildren(placeholder, ...options);
  select.value = state.defaultId || "";
  select.disabled = state.saving;
}

function render() {
  const service = selected();
  if (!service) return;
  $("catalogue").hidden = !state.browsing;
  $("service").hidden = state.browsing;
  $("footer").hidden = state.browsing;
  if (state.browsing) renderCatalogue();
  renderServiceList();
  $("service-title").textContent = displayLabel(service);
  $("remove-service").textContent = service.credentialId !== null ? t.remove : t.cancelAdd;
  $("remove-service").hidden = state.services.length < 2;
  $("remove-service").disabled = state.saving;
  $("change-preset").disabled = state.saving;
  $("base-url").disabled = state.saving;
  renderKeyField(service);
  renderModels(service);
  renderDefault();
  const full = tickedTotal() >= profileLimit;
  $("add-service").textContent = full ? t.addServiceFull : t.addService;
  $("add-service").disabled = full || state.saving || state.browsing;
  $("save").disabled = state.saving;
}

// --- wiring ----------------------------------------------------------------------------------

function wire() {
  $("retry").addEventListener("click", load);
  $("preset-search").addEventListener("input", (event) => {
    state.query = event.target.value;
    event.target.removeAttribute("aria-invalid");
    renderCatalogue();
  });
  $("preset-search").addEventListener("keydown", (event) => {
    if (event.key === "Enter") event.preventDefault();
  });
  for (const button of document.querySelectorAll(".filter")) {
    button.addEventListener("click", () => {
      state.filter = button.dataset.filter;
      renderCatalogue();
    });
  }
  $("catalogue-back").addEventListener("click", () => {
    state.browsing = false;
    render();
  });
  $("change-preset").addEventListener("click", () => {
    if (state.saving) return;
    state.browsing = true;
    render();
    $("preset-search").focus();
  });
  $("remove-service").addEventListener("click", removeService);
  $("base-url").addEventListener("input", (event) => {
    const service = selected();
    event.target.removeAttribute("aria-invalid");
    const { droppedKey } = changeAddress(service, event.target.value);
    $("api-key").value = service.apiKey;
    $("clear-key").checked = service.clearKey;
    render();
    showStatus(droppedKey ? t.addressChanged : "");
  });
  $("api-key").addEventListener("input", (event) => {
    const service = selected();
    event.target.removeAttribute("aria-invalid");
    service.apiKey = event.target.value;
    service.lookup = null;
    render();
  });
  $("clear-key").addEventListener("change", (event) => {
    const service = selected();
    service.clearKey = event.target.checked;
    if (service.clearKey) {
      service.apiKey = "";
      $("api-key").value = "";
    }
    service.lookup = null;
    render();
  });
  $("fetch-models").addEventListener("click", () => {
    $("fetch-models").removeAttribute("aria-invalid");
    fetchModels();
  });
  $("manual-toggle").addEventListener("click", () => {
    const service = selected();
    service.manualOpen = !service.manualOpen;
    render();
    if (service.manualOpen) $("manual-input").focus();
  });
  $("manual-input").addEventListener("input", (event) => {
    event.target.removeAttribute("aria-invalid");
    selected().manualValue = event.target.value;
  });
  $("manual-input").addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    addManual(selected());
  });
  $("manual-add").addEventListener("click", () => addManual(selected()));
  $("default-model").addEventListener("change", (event) => {
    event.target.removeAttribute("aria-invalid");
    state.defaultId = event.target.value || null;
    render();
  });
  $("add-service").addEventListener("click", addService);
  $("form").addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });
}

wire();
load();
