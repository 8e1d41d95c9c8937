// Theme mode (light, dark or following the system) and the appearance
// record applied to the document. The mode has a key of its own, qlm_theme.
// The settings dialog's live preview is QLMUIModalDrag.useAppearancePreview.
//
// Global: QLMUITheme {THEME_KEY, applyTheme, initTheme, prefersDark,
// applyAppearance}. Reads: QLMStorageKeyAccess (pageGetItem, pageSetItem),
// QLMUIApearance (apply).

const THEME_KEY = 'qlm_theme';
const QUERY = '(prefers-color-scheme: dark)';

// The page's own key-value storage (the desktop file store's while it is
// on, else the web view's), through the storage module; nothing is kept
// without it.
function readRaw(key) {
  const A = globalThis.QLMStorageKeyAccess;
  return A && typeof A.pageGetItem === 'function' ? A.pageGetItem(key) : null;
}
function writeRaw(key, text) {
  const A = globalThis.QLMStorageKeyAccess;
  if (A && typeof A.pageSetItem === 'function') A.pageSetItem(key, text);
}

function storedMode() {
  const v = readRaw(THEME_KEY);
  return v === 'dark' || v === 'system' ? v : 'light';
}

function prefersDark() {
  try {
    return !!(typeof globalThis.matchMedia === 'function' && globalThis.matchMedia(QUERY).matches);
  } catch { return false; }
}

function applyTheme(mode) {
  let dark = false;
  try {
    dark = mode === 'dark' || (mode === 'system' && prefersDark());
    const root = typeof document !== 'undefined' ? document.documentElement : null;
    if (root) root.classList.toggle('theme-dark', dark);
  } catch { dark = false; }
  writeRaw(THEME_KEY, mode === 'system' ? 'system' : dark ? 'dark' : 'light');
  return dark;
}

let mediaWatched = false;
function initTheme() {
  const mode = storedMode();
  applyTheme(mode);
  if (!mediaWatched) {
    try {
      const mq = typeof globalThis.matchMedia === 'function' ? globalThis.matchMedia(QUERY) : null;
      const onChange = () => {
        if (storedMode() !== 'system') return;
        applyTheme('system');
        try { globalThis.dispatchEvent(new CustomEvent('qlm:theme-change')); } catch { /* no listeners */ }
      };
      if (mq && typeof mq.addEventListener === 'function') { mq.addEventListener('change', onChange); mediaWatched = true; } else if (mq && typeof mq.addListener === 'function') { mq.addListener(onChange); mediaWatched = true; }
    } catch { /* no system scheme: the stored mode stands */ }
  }
  return mode;
}

function isDarkNow() {
  try { return document.documentElement.classList.contains('theme-dark'); } catch { return false; }
}

function applyAppearance(config) {
  const A = globalThis.QLMUIApearance;
  if (A && typeof A.apply === 'function') A.apply(config, isDarkNow());
}

const QLMUITheme = Object.freeze({ THEME_KEY, applyTheme, initTheme, prefersDark, applyAppearance });

globalThis.QLMUITheme = QLMUITheme;
export { QLMUITheme };
