// What the small pages of the application's own windows share with each other and with the
// desktop client: its one way of building DOM, and one way of calling the application.
export { h } from "./shell/assets/dom.js";

export const $ = (id) => document.getElementById(id);

// Whether the page runs inside the application; opened elsewhere it has nobody to call.
export const hasBridge = () => Boolean(window.__parvelBridge);

// Answers the command's value. A refusal rejects with the application's text when it sent a
// non-empty one, and with `fallback` otherwise (also when there is no bridge), so a page shows
// only texts it knows are meant for people.
export async function call(name, args = {}, fallback = null) {
  const bridge = window.__parvelBridge;
  if (!bridge) throw fallback;
  try {
    return await bridge.invoke(name, args);
  } catch (error) {
    throw typeof error === "string" && error !== "" ? error : fallback;
  }
}

// Shows `text` in a status line, marked as an error or not.
export function setStatus(node, text, isError = false) {
  node.textContent = text || "";
  node.classList.toggle("error", Boolean(isError && text));
}
