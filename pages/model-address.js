// The address rules of the model settings window: which service an address names, the origin
// a service's API key belongs to, and when a saved or typed key goes with an address.

export const presets = [
  { id: "openai", group: "cloud", label: "OpenAI", baseUrl: "https://api.openai.com/v1", aliases: ["OpenAI API", "platform.openai.com", "GPT"] },
  { id: "deepseek", group: "cloud", label: "DeepSeek", baseUrl: "https://api.deepseek.com/v1", aliases: ["深度求索", "platform.deepseek.com"] },
  { id: "xiaomi-mimo", group: "cloud", label: "小米 MiMo", baseUrl: "https://api.xiaomimimo.com/v1", aliases: ["Xiaomi MiMo 米莫", "platform.xiaomimimo.com"] },
  { id: "xiaomi-mimo-token-plan", group: "cloud", label: "小米 MiMo Token Plan", baseUrl: "https://token-plan-cn.xiaomimimo.com/v1", aliases: ["Xiaomi MiMo 米莫 套餐 订阅", "platform.xiaomimimo.com"] },
  { id: "ollama", group: "local", label: "Ollama", baseUrl: "http://127.0.0.1:11434/v1", aliases: ["ollama.com", "localhost"] },
  { id: "lm-studio", group: "local", label: "LM Studio", baseUrl: "http://127.0.0.1:1234/v1", aliases: ["lmstudio.ai", "localhost"] },
  { id: "omlx", group: "local", label: "oMLX", baseUrl: "http://127.0.0.1:8000/v1", aliases: ["MLX 苹果芯片 localhost"] },
];
export const customPreset = { id: "custom", group: "custom", label: "自定义服务", baseUrl: "", aliases: [] };

// The origin an API key is kept for: null for anything but a plain http(s) address without
// account, password, query, fragment or broken escapes.
export function keyOrigin(raw) {
  const text = String(raw).trim();
  const match = /^(https?):\/\/([^/]*)/i.exec(text);
  if (!match) return null;
  const authority = match[2];
  if (!authority || /[@%]/.test(authority) || authority.endsWith(":")) return null;
  if (/[\s\u0000-\u001f\u007f\\?#]/u.test(text)) return null;
  if (/%(?![0-9a-fA-F]{2})/.test(text)) return null;
  try {
    return new URL(text).origin;
  } catch {
    return null;
  }
}

// Whether a service at this address may go without a key: one on this computer's loopback.
export function keylessLocal(raw) {
  const text = String(raw).trim();
  if (keyOrigin(text) === null) return false;
  const match = /^https?:\/\/(?:localhost|127\.0\.0\.1)(?::([1-9][0-9]{0,4}))?(\/[^%?#]*)?$/i.exec(text);
  return match !== null && (match[1] === undefined || Number(match[1]) <= 65535);
}

// The preset whose address this is (one trailing "/" aside), or the custom one.
export function matchingPreset(raw) {
  let text = String(raw).trim();
  if (text.endsWith("/")) text = text.slice(0, -1);
  return presets.find((p) => p.baseUrl === text) || customPreset;
}

export function presetById(id) {
  return id === "custom" ? customPreset : presets.find((p) => p.id === id);
}

// The saved key a service may still use: only while its address keeps the origin it was saved for.
export function credentialProfileId(service) {
  if (service.credentialId === null || service.storedOrigin === null) return null;
  return service.storedOrigin === keyOrigin(service.baseUrl) ? service.credentialId : null;
}

export function canKeepKey(service) {
  return service.hasKey && credentialProfileId(service) !== null;
}

// The name a service goes by: its preset's, else its address's host; empty without an address.
export function serviceLabel(service) {
  const text = service.baseUrl.trim();
  if (!text) return "";
  const preset = matchingPreset(text);
  if (preset !== customPreset) return preset.label;
  if (keyOrigin(text) !== null) return new URL(text).host;
  return customPreset.label;
}

// Moves a service to another address: a typed key never follows it to another origin, and the
// fetched model list goes with any change. Answers whether a typed key was dropped and whether
// the origin moved.
export function changeAddress(service, text) {
  const oldOrigin = keyOrigin(service.baseUrl);
  const newOrigin = keyOrigin(text);
  let droppedKey = false;
  if (oldOrigin === null || newOrigin !== oldOrigin) {
    droppedKey = service.apiKey !== "";
    service.apiKey = "";
    service.clearKey = false;
  }
  if (String(text).trim() !== service.baseUrl.trim()) service.lookup = null;
  service.baseUrl = text;
  return { droppedKey, originChanged: newOrigin !== oldOrigin };
}
