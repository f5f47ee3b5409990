// The one way views build DOM: attributes and properties are set, children are nodes or text.
// Nothing is ever parsed as HTML, so text from a home, a link or an error stays text.
const properties = new Set(["value", "checked", "disabled", "selected", "hidden", "indeterminate"]);

export function h(tag, props, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "class") element.className = Array.isArray(value) ? value.filter(Boolean).join(" ") : value;
    else if (name.startsWith("on") && typeof value === "function") element.addEventListener(name.slice(2), value);
    else if (name === "dataset") Object.assign(element.dataset, value);
    else if (properties.has(name)) element[name] = value;
    else element.setAttribute(name, value === true ? "" : String(value));
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
}

// Replaces a container's content, keeping focus on the control with the same id.
export function replaceContent(container, ...children) {
  const focused = document.activeElement;
  const focusId = focused && container.contains(focused) ? focused.id : "";
  const selection = focusId && "selectionStart" in focused ? [focused.selectionStart, focused.selectionEnd] : null;
  container.replaceChildren();
  append(container, children);
  if (focusId) {
    const again = document.getElementById(focusId);
    if (again) {
      again.focus({ preventScroll: true });
      if (selection && again.setSelectionRange) {
        try {
          again.setSelectionRange(selection[0], selection[1]);
        } catch {
          // Not every input keeps a selection.
        }
      }
    }
  }
}
