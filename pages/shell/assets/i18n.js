// Texts by key, one table per locale (zh-Hans first); dates and sizes through Intl.
import zhHans from "./locale-zh-Hans.js";
import en from "./locale-en.js";

const bundles = { "zh-Hans": zhHans, en };
export const locales = Object.keys(bundles);
let current = "zh-Hans";

// "auto" takes the first system language the client has texts for; Chinese otherwise.
export function resolveLocale(setting, languages = navigator.languages ?? [navigator.language]) {
  if (locales.includes(setting)) return setting;
  for (const language of languages) {
    const tag = String(language).toLowerCase();
    if (tag.startsWith("zh")) return "zh-Hans";
    if (tag === "en" || tag.startsWith("en-")) return "en";
  }
  return "zh-Hans";
}

export function setLocale(locale) {
  current = locales.includes(locale) ? locale : "zh-Hans";
  document.documentElement.lang = current;
}

export function locale() {
  return current;
}

export function t(key, params) {
  const text = bundles[current][key] ?? bundles["zh-Hans"][key] ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}

export function formatDateTime(ms) {
  return new Intl.DateTimeFormat(current, { dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));
}
