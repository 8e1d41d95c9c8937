// Older names of the shared end-to-end opener, kept so tests written against
// them still run: they now open the real page through its own start (see
// app-page.mjs). `remount()` is a fresh start of the page with what is stored.
import { openBrowserApp, openDesktopApp } from './app-page.mjs';

// Those tests stored their board by hand and expect to see it on the board
// screen: the page starts on the home screen unless told otherwise.
function showBoardScreen() {
  globalThis.QLMStorageKeyAccess.create().lsRawSet('qlm_shell_view', 'canvas');
  return true;
}

function withRemount(h) {
  h.remount = () => h.reload({ prepare: { fn: showBoardScreen } });
  return h;
}

// `before` (a page function run before the screen loaded) is run in the
// loaded page and followed by a fresh start, which reads what it stored.
async function applyBefore(h, before) {
  if (!before) return h;
  await h.reload({ prepare: before });
  return h;
}

export async function openBrowserMainScreen({ url, before } = {}) {
  return applyBefore(withRemount(await openBrowserApp({ url })), before);
}

export async function openDesktopMainScreen({ display, name, home, before } = {}) {
  return applyBefore(withRemount(await openDesktopApp({ display, name, home })), before);
}
