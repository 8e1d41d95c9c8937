// Small pieces every page of the settings dialog is drawn with (a titled
// group, a labelled row, a hint, a check, a switch, a message line) and the
// page-side helpers they share: is this the desktop, ask a yes/no question,
// copy a text.
//
// Publishes: QLMUISettingsParts.
// Reads (at call time, each optional): React, QLMUIConfirm (askOrNative,
//   ask), QLMDesktop (isHosted), QLMStorageFile (enabled), QLMClipboardCopy
//   (copyText), the host's clipboard_write_text command.

const g = globalThis;
const h = (...a) => g.React.createElement(...a);

function Group({ title, desc, children, className }) {
  return h('section', { className: 'qlm-setgroup' + (className ? ' ' + className : '') },
    title ? h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, title),
      desc ? h('span', { className: 'qlm-sethd-desc' }, desc) : null) : null,
    children);
}

function Row({ label, title, children, className }) {
  return h('div', { className: 'qlm-setrow' + (className ? ' ' + className : ''), title: title || undefined },
    h('span', { className: 'qlm-setlabel' }, label),
    h('div', { className: 'qlm-setrow-ctl' }, children));
}

function Hint({ children, className }) {
  return h('div', { className: 'qlm-sethint' + (className ? ' ' + className : '') }, children);
}

function Msg({ text, kind }) {
  if (!text) return null;
  return h('div', { className: 'qlm-setmsg ' + (kind === 'err' ? 'qlm-seterr' : 'qlm-setok'), role: kind === 'err' ? 'alert' : 'status' }, text);
}

function Check({ checked, onChange, label, title, disabled }) {
  return h('label', { className: 'qlm-check' + (disabled ? ' is-disabled' : ''), title: title || undefined },
    h('input', { type: 'checkbox', checked: !!checked, disabled: !!disabled, onChange: (e) => onChange(e.target.checked) }),
    label ? h('span', null, label) : null);
}

function Switch({ on, onChange, title, disabled, label }) {
  return h('button', {
    type: 'button', role: 'switch', 'aria-checked': !!on, 'aria-label': label || title || undefined,
    className: 'qlm-switch' + (on ? ' on' : ''), title: title || undefined, disabled: !!disabled,
    onClick: () => { if (!disabled) onChange(!on); },
  }, h('span', { className: 'qlm-switch-knob' }));
}

function Missing({ text }) {
  return h('div', { className: 'qlm-sethint qlm-set-missing', role: 'alert' }, text);
}

function isDesktop() {
  const D = g.QLMDesktop;
  try { if (D && typeof D.isHosted === 'function' && D.isHosted()) return true; } catch { /* below */ }
  const F = g.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}

// A yes/no question: the application's own dialog when the frame offers it,
// else the browser's.
async function ask({ title, text, okText, cancelText }) {
  const C = g.QLMUIConfirm;
  try {
    if (C && typeof C.askOrNative === 'function') return !!(await C.askOrNative(text, { title, okText, cancelText }));
    if (C && typeof C.ask === 'function') return !!(await C.ask({ title, text, okText, cancelText }));
  } catch { return false; }
  try { return typeof g.confirm === 'function' ? !!g.confirm(text) : false; } catch { return false; }
}

// Copies a text: the page's clipboard helper, else the host's clipboard
// command on the desktop, else the browser's clipboard. Answers true when
// one of them took it.
async function copyText(text) {
  const C = g.QLMClipboardCopy;
  if (C && typeof C.copyText === 'function') {
    try { if (await C.copyText(text)) return true; } catch { /* next */ }
  }
  const host = g.__ORVELLE__;
  if (host && host.core && typeof host.core.invoke === 'function') {
    try { await host.core.invoke('clipboard_write_text', { text: String(text) }); return true; } catch { /* next */ }
  }
  const clip = g.navigator && g.navigator.clipboard;
  if (!clip || typeof clip.writeText !== 'function') return false;
  try { await clip.writeText(String(text)); return true; } catch { return false; }
}

function errText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  return e == null ? '' : String(e);
}

const QLMUISettingsParts = Object.freeze({ Group, Row, Hint, Msg, Check, Switch, Missing, isDesktop, ask, copyText, errText });
g.QLMUISettingsParts = QLMUISettingsParts;
export { QLMUISettingsParts };
