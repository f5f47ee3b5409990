// The only way to the application: the bridge inside the application, the preview host outside
// it. Every call goes through `call`, which turns a refusal into the page's error notice unless
// the caller handles that code itself.
import { showNotice } from "./store.js";
import { createPreviewHost } from "./preview.js";

const bridge = window.__parvelBridge;

export const host = bridge
  ? {
      preview: false,
      label: bridge.windowLabel,
      invoke: (name, args) => bridge.invoke(name, args),
      listen: (event, listener) => bridge.listen(event, listener),
    }
  : createPreviewHost(new URLSearchParams(location.search));

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export class CallError extends Error {
  constructor(code, handled) {
    super(code);
    this.code = code;
    this.handled = handled;
  }
}

// Answers the command's value; a refusal becomes the notice and a CallError, except the codes
// in `handled`, which only become the CallError.
export async function call(name, args = {}, handled = []) {
  try {
    return await host.invoke(name, args);
  } catch (error) {
    const text = errorText(error);
    const isHandled = handled.includes(text) || handled.includes("*");
    if (!isHandled) showNotice(text);
    throw new CallError(text, isHandled);
  }
}

// Like `call`, but a refusal is only the notice and the answer is `fallback`.
export async function ask(name, args = {}, fallback = null) {
  try {
    return await call(name, args);
  } catch {
    return fallback;
  }
}

export function listen(event, listener) {
  return Promise.resolve(host.listen(event, listener)).catch((error) => {
    console.warn("could not listen to", event, errorText(error));
  });
}
