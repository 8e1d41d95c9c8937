// The data of a user with years of work, for start-up and screen benchmarks:
// 50 boards (the active one 300 nodes with two gen nodes of 60 result entries
// each, the others 100 nodes) and a 500-entry gallery; and the page-side
// measure of "interactive": the start ended, the screen loaded, the active
// board's cards drawn and the splash letting input through.

const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });

function results(n, promptId) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({ promptId, vi: i % 4, at: 1700000000000 + i, label: 'p', taskTitle: '', items: [{ ok: true, url: 'http://127.0.0.1:30092/img/' + i + '.png', width: 1024, height: 1024 }] });
  }
  return out;
}

export function makeBoard(id, name, count, { gens = 0 } = {}) {
  const nodes = [];
  const edges = [];
  const cols = 15;
  for (let i = 0; i < count; i++) {
    const x = (i % cols) * 340;
    const y = Math.floor(i / cols) * 300;
    if (i < gens) {
      nodes.push(N(id + '_g' + i, 'gen', x, y, { provider: 'tuzi', keyGroup: 'daily', model: 'gpt-image-2', variants: 1, result: results(60, id + '_p' + i) }, { w: 480 }));
    } else {
      nodes.push(N(id + '_p' + i, 'prompt', x, y, { text: 'prompt ' + i + ' of ' + name }));
    }
  }
  for (let i = 0; i < gens; i++) edges.push({ id: id + '_e' + i, from: id + '_p' + (gens + i), to: id + '_g' + i });
  return { id, name, nodes, edges, groups: [], category: '', starred: false, deleted: false, lastUsed: 1700000000000 + count };
}

export function makeLibrary(boardCount = 50) {
  const boards = [makeBoard('ws_active', '主画布', 300, { gens: 2 })];
  for (let i = 1; i < boardCount; i++) boards.push(makeBoard('ws_b' + i, '画布 ' + i, 100));
  return boards;
}

export function makeGallery(n = 500) {
  const base = 1700000000000;
  return Array.from({ length: n }, (_, i) => ({
    name: 'gen_' + (base + i) + '_' + i + '.png', url: 'http://127.0.0.1:30092/img/' + i + '.png', size: 0, mtime: base + i * 50,
    w: 1024, h: 1024, label: 'prompt ' + i, idb: 'out_gen_' + (base + i) + '_' + i + '.png', origIdb: 'out_orig_gen_' + (base + i) + '_' + i + '.png', orig: 'ok',
  }));
}

// Page side: stores the library through the service API (and the gallery
// index through the key store), opens on the board screen. Answers true.
export async function seedLibraryInPage([boards, gallery]) {
  const A = globalThis.QLMServiceApi;
  const r = await A.api('workspaces', { workspaces: boards, activeId: boards[0].id });
  if (!r || !r.ok) throw new Error('seed failed: ' + JSON.stringify(r));
  const K = globalThis.QLMStorageKeyAccess.create();
  K.lsRawSet('qlm_ws_active', boards[0].id);
  K.lsRawSet('qlm_shell_view', 'canvas');
  K.lsSet('qlm_tabs_open', [boards[0].id]);
  K.lsSet('qlm_web_outputs', gallery);
  const F = globalThis.QLMStorageFile;
  if (F && F.enabled && F.enabled()) await F.flushAll();
  return true;
}

// Page side, as an expression: resolves with performance.now() (ms since the
// navigation started) at the first frame where the screen is interactive.
export const INTERACTIVE_SOURCE = `new Promise((resolve) => {
  const ready = () => {
    if (document.documentElement.getAttribute('data-qlm-boot') !== 'done') return false;
    const M = globalThis.QLMMainScreen;
    const app = M && M.current();
    if (!app || !app.refs.loaded) return false;
    if (!document.querySelector('.qlm-node[data-node-id]')) return false;
    const s = document.querySelector('.qlm-splash');
    return !s || s.classList.contains('qlm-splash-fade') || getComputedStyle(s).pointerEvents === 'none';
  };
  const tick = () => { if (ready()) resolve({ at: performance.now(), nodes: document.querySelectorAll('.qlm-node[data-node-id]').length }); else requestAnimationFrame(tick); };
  tick();
})`;

export const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN; };
