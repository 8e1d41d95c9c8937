// The host's own windows (its questions, its file dialogs) on a test's X
// display, found by title and answered with the keyboard as a user would:
// the window is given the focus (by the window manager when there is one),
// then keys are pressed or text is typed into it.
//
//   const win = await waitWindow(display, '退出星野绘台');
//   await pressKeys(display, win, 'alt+r');
//   await answerFolderDialog(display, '选择…', '/some/folder');
import { execFileSync } from 'node:child_process';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function x(display, args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 15000 });
}

// The visible windows titled exactly `title`.
export function windowsTitled(display, title) {
  try {
    return x(display, ['search', '--onlyvisible', '--name', '^' + title + '$']).trim().split('\n').filter(Boolean);
  } catch { return []; }
}

// Waits for a visible window titled `title`; answers its id.
export async function waitWindow(display, title, { timeoutMs = 60000 } = {}) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const [win] = windowsTitled(display, title);
    if (win) return win;
    await sleep(50);
  }
  throw new Error('no window "' + title + '" appeared');
}

function focus(display, win) {
  try { x(display, ['windowactivate', '--sync', win]); return; } catch { /* no window manager */ }
  x(display, ['windowfocus', '--sync', win]);
}

export async function pressKeys(display, win, ...keys) {
  focus(display, win);
  await sleep(150);
  x(display, ['key', '--delay', '60', ...keys]);
}

// A folder dialog of the host: the folder's full path typed into its name
// field, then Return.
export async function answerFolderDialog(display, title, folder) {
  const win = await waitWindow(display, title);
  focus(display, win);
  await sleep(300);
  x(display, ['key', 'ctrl+a']);
  x(display, ['type', '--delay', '5', folder]);
  x(display, ['key', 'Return']);
  return win;
}
