// Older names of the shared end-to-end opener, kept so tests written against
// them still run: they now open the real page through its own start (see
// app-page.mjs). `remount()` is a fresh start of the page with what is stored,
// on the board screen; `before` runs in a fresh start's page before its start;
// MOUNT_SOURCE, evaluated in a page loaded with its start held back
// (`__QLM_BOOT_MANUAL__`), runs the real start and answers the active board's
// id once it ended.
import { openBrowserApp, openDesktopApp, READY_SOURCE } from './app-page.mjs';

export const MOUNT_SOURCE = `(async () => {
  const B = globalThis.QLMBoot;
  if (!B) throw new Error('the page script did not load');
  await B.start();
  for (let i = 0; i < 2400; i++) {
    const id = ${READY_SOURCE};
    if (id) return id;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('the start did not end with the boards loaded');
})()`;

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

// The old opener showed the board screen at once: a fresh start on it, with
// `before` run first in that page.
async function applyBefore(h, before) {
  const src = before
    ? '(arg) => { (' + before.fn.toString() + ')(arg); return (' + showBoardScreen.toString() + ')(); }'
    : showBoardScreen.toString();
  await h.reload({ prepare: { fn: { toString: () => src }, arg: before ? before.arg : undefined } });
  return h;
}

export async function openBrowserMainScreen({ url, before } = {}) {
  return applyBefore(withRemount(await openBrowserApp({ url })), before);
}

export async function openDesktopMainScreen({ display, name, home, before } = {}) {
  return applyBefore(withRemount(await openDesktopApp({ display, name, home })), before);
}
