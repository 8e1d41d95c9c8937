// Driving React-rendered form controls from jsdom tests: values are set
// through the element's own setter (so React sees a change) and the event
// React listens to is fired.
export function setValue(el, value) {
  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
    : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
}

export function click(el) {
  el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
}

export function pointer(el, type, init = {}) {
  const ev = new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, buttons: type === 'pointerup' ? 0 : 1, ...init });
  Object.defineProperty(ev, 'pointerId', { value: 1 });
  el.dispatchEvent(ev);
  return ev;
}

export function key(el, init) {
  const ev = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  el.dispatchEvent(ev);
  return ev;
}

// Every element matching `selector` whose text is `text` (trimmed).
export function byText(root, selector, text) {
  return Array.from(root.querySelectorAll(selector)).filter((e) => e.textContent.trim() === text);
}
