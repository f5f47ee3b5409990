// The client's own settings in the web view's local storage, shared by both windows.
const prefix = "quellin.desktop.";

export const settingDefaults = Object.freeze({
  locale: "auto",
  notify: true,
  notifySite: true,
  notifyBrowser: false,
  notch: false,
  menuBar: null,
  autoUpdate: null,
});

const kinds = {
  locale: (v) => typeof v === "string",
  notify: (v) => typeof v === "boolean",
  notifySite: (v) => typeof v === "boolean",
  notifyBrowser: (v) => typeof v === "boolean",
  notch: (v) => typeof v === "boolean",
  menuBar: (v) => v === null || typeof v === "boolean",
  autoUpdate: (v) => v === null || typeof v === "boolean",
};

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readSetting(name) {
  const raw = storage()?.getItem(prefix + name);
  if (raw === null || raw === undefined) return settingDefaults[name];
  try {
    const value = JSON.parse(raw);
    return kinds[name](value) ? value : settingDefaults[name];
  } catch {
    return settingDefaults[name];
  }
}

export function readSettings() {
  const settings = {};
  for (const name of Object.keys(settingDefaults)) settings[name] = readSetting(name);
  return settings;
}

export function writeSetting(name, value) {
  try {
    storage()?.setItem(prefix + name, JSON.stringify(value));
  } catch {
    // A full or refused storage keeps the old value; the page goes on with the new one.
  }
}

// Calls back when the other window changed a setting.
export function onSettingsChanged(callback) {
  window.addEventListener("storage", (event) => {
    if (event.key === null || event.key.startsWith(prefix)) callback();
  });
}
