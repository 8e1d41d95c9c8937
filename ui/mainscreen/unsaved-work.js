// What the page holds that the data directory does not, when the program is
// to end: the desktop host asks before it quits with a flush the data
// directory refused (full, read-only), and it offers to save that work into
// a folder the user picks. This module says what is unsaved (boards the file
// store could not write, shown results whose board write did not reach the
// disk, other data) and writes the unsaved boards as board files
// (".qlm.json", the export format, which the home screen imports again) and
// the unsaved results as image files into that folder. Every write goes
// through the host's page file system, so the host's scope checks apply;
// the folder is granted first (the host accepts only a folder its own
// dialog returned).
//
// Global: QLMUnsavedWork {bind(app) → unbind, report() → {boards, moreBoards,
//   results, other, error}, saveTo(dir) → {ok, files, failed, error},
//   attach(), safeBaseName(text, fallback), LISTED}.
// Reads: QLMStorageFile (pendingWrites, lastError, diskState),
//   QLMVeloraLogic (unsavedResults), QLMBoardTransfer (exportNodes,
//   buildBoardExport, exportBlob), QLMRemoteRead
//   (fetchBounded), the shell's page API (core, fs, path, event).
// app (the main screen's record, handed to bind): refs, composeWorkspaceList.

const LISTED = 8;
const NAME_MAX = 80;
const IMAGE_FETCH_MS = 30000;
const TEXT_NOT_READY = '页面尚未就绪';
const TEXT_NO_SHELL = '桌面外壳不可用';

const g = globalThis;
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const errText = (e) => (e && typeof e === 'object' && e.message ? String(e.message) : String(e == null ? '' : e));

let bound = null;

function bind(app) {
  bound = isObj(app) ? app : null;
  const mine = bound;
  return () => { if (bound === mine) bound = null; };
}

function shell() {
  try { return (typeof window !== 'undefined' && window.__ORVELLE__) || g.__ORVELLE__ || null; } catch { return null; }
}

function fileStore() {
  const F = g.QLMStorageFile;
  try { return F && (typeof F.enabled === 'function' ? F.enabled() : !!F.enabled) ? F : null; } catch { return null; }
}

// The page's live board list (open boards with what they show).
function liveBoards() {
  const app = bound;
  if (!app) return [];
  try {
    if (typeof app.composeWorkspaceList === 'function') {
      const l = app.composeWorkspaceList();
      if (Array.isArray(l)) return l;
    }
  } catch { /* the list as held */ }
  return arr(app.refs && app.refs.workspaces);
}

function unsavedResults() {
  const app = bound;
  const L = g.QLMVeloraLogic;
  if (!app || !L || typeof L.unsavedResults !== 'function') return [];
  try { return arr(L.unsavedResults(app.refs)); } catch { return []; }
}

// Board ids whose stored copy is not on disk: the file store's pending
// board keys, and the boards of unsaved results.
function unsavedBoardIds() {
  const ids = [];
  const add = (id) => { if (id && !ids.includes(id)) ids.push(id); };
  const F = fileStore();
  let pending = null;
  try { pending = F && typeof F.pendingWrites === 'function' ? F.pendingWrites() : null; } catch { pending = null; }
  for (const k of arr(pending && pending.boards)) {
    const key = String(k);
    if (key.startsWith('qlm_ws_') && key !== 'qlm_ws_active') add(key.slice('qlm_ws_'.length));
  }
  for (const u of unsavedResults()) add(u && u.board);
  return ids;
}

// report() → {boards: [names, at most LISTED], moreBoards, results, other,
// error}: what the host names in its question.
function report() {
  const F = fileStore();
  let pending = null;
  try { pending = F && typeof F.pendingWrites === 'function' ? F.pendingWrites() : null; } catch { pending = null; }
  const list = liveBoards();
  const ids = unsavedBoardIds();
  const names = ids.map((id) => {
    const w = list.find((b) => isObj(b) && b.id === id);
    return w && typeof w.name === 'string' && w.name.trim() ? w.name.trim() : id;
  });
  let error = '';
  try {
    const d = F && typeof F.diskState === 'function' ? F.diskState() : null;
    error = (d && d.failing && d.error) || (F && F.lastError) || '';
  } catch { error = ''; }
  return {
    boards: names.slice(0, LISTED),
    moreBoards: Math.max(0, names.length - LISTED),
    results: unsavedResults().length,
    other: !!(pending && (arr(pending.library).length || pending.data)),
    error: String(error || ''),
  };
}

// A name usable as one file name on every system: no separators, no
// characters the systems refuse, no control characters, no leading dots or
// trailing dots and spaces, not too long.
function safeBaseName(text, fallback) {
  let s = String(text == null ? '' : text).replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '_').trim();
  s = s.replace(/^[.\s]+/, '').replace(/[.\s]+$/, '');
  if (s.length > NAME_MAX) s = s.slice(0, NAME_MAX).trim();
  return s || String(fallback || 'orvelle');
}

const EXT_OF = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/webp': 'webp', 'image/gif': 'gif' };

async function imageBytes(url) {
  const u = String(url || '');
  const m = /^data:(image\/[a-z0-9.+-]+)?(;base64)?,(.*)$/i.exec(u);
  if (m) {
    if (!m[2]) return null;
    const bin = atob(m[3]);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return { bytes, ext: EXT_OF[(m[1] || '').toLowerCase()] || 'png' };
  }
  if (!/^https?:\/\//i.test(u)) return null;
  const RR = g.QLMRemoteRead;
  if (!RR || typeof RR.fetchBounded !== 'function') return null;
  const blob = await RR.fetchBounded(u, { mode: 'cors', credentials: 'omit' }, { imageOnly: true, ms: IMAGE_FETCH_MS });
  if (!blob) return null;
  return { bytes: new Uint8Array(await blob.arrayBuffer()), ext: EXT_OF[String(blob.type || '').toLowerCase()] || 'png' };
}

// saveTo(dir) → {ok, files, failed, error}: the unsaved boards as board
// files and the unsaved results as images, under names that are free in
// the folder (nothing there is overwritten).
async function saveTo(dir) {
  const A = shell();
  if (!A || !A.core || !A.fs) return { ok: false, files: 0, failed: 0, error: TEXT_NO_SHELL };
  if (!bound) return { ok: false, files: 0, failed: 0, error: TEXT_NOT_READY };
  const folder = String(dir || '');
  if (!folder) return { ok: false, files: 0, failed: 0, error: '没有选择文件夹' };
  try { await A.core.invoke('grant_dir', { dir: folder, record: false }); } catch (e) { return { ok: false, files: 0, failed: 0, error: errText(e) }; }
  const sep = (A.path && typeof A.path.sep === 'string' && A.path.sep) || '/';
  const base = folder.endsWith(sep) || folder.endsWith('/') ? folder.slice(0, -1) : folder;
  const taken = new Set();
  const freePath = async (name, ext) => {
    for (let i = 1; i < 1000; i++) {
      const file = name + (i > 1 ? ' (' + i + ')' : '') + ext;
      const p = base + sep + file;
      if (taken.has(p)) continue;
      let there = false;
      try { there = !!(await A.fs.exists(p)); } catch { there = false; }
      if (!there) { taken.add(p); return p; }
    }
    throw new Error('文件名已被占用：' + name + ext);
  };
  const T = g.QLMBoardTransfer;
  let files = 0;
  let failed = 0;
  const errors = [];
  const list = liveBoards();
  const results = unsavedResults();
  for (const id of unsavedBoardIds()) {
    const w = list.find((b) => isObj(b) && b.id === id);
    if (!w) continue;
    const title = safeBaseName(String(w.name || '').replace(/\.qlm\.json$/i, ''), id);
    try {
      if (!T) throw new Error('画布导出模块未就绪');
      const nodes = typeof T.exportNodes === 'function' ? await T.exportNodes(arr(w.nodes)) : arr(w.nodes);
      const rec = T.buildBoardExport({ nodes, edges: w.edges, groups: w.groups });
      const blob = T.exportBlob(rec);
      const p = await freePath(title, '.qlm.json');
      await A.fs.writeFile(p, new Uint8Array(await blob.arrayBuffer()));
      files += 1;
    } catch (e) {
      failed += 1;
      errors.push(title + '：' + errText(e));
    }
    let k = 0;
    for (const u of results.filter((x) => x && x.board === id)) {
      const entry = u.entry || {};
      for (const it of arr(entry.items)) {
        if (!isObj(it) || !it.ok || !it.url) continue;
        k += 1;
        const label = safeBaseName(entry.label || entry.promptId || '', 'result');
        try {
          const img = await imageBytes(it.url);
          if (!img) throw new Error('图片未能取回');
          const p = await freePath(safeBaseName(title + '-' + label + '-' + k, 'result-' + k), '.' + img.ext);
          await A.fs.writeFile(p, img.bytes);
          files += 1;
        } catch (e) {
          failed += 1;
          errors.push(label + '：' + errText(e));
        }
      }
    }
  }
  const ok = failed === 0;
  return { ok, files, failed, error: ok ? '' : errors.slice(0, 3).join('；') };
}

// The host's request: {dir, id} → "qlm-save-unsaved-done" {ok, files,
// failed, error, id}.
async function answerSave(ev) {
  const A = shell();
  const p = ev && isObj(ev.payload) ? ev.payload : {};
  let r;
  try { r = await saveTo(p.dir); } catch (e) { r = { ok: false, files: 0, failed: 0, error: errText(e) }; }
  const out = p.id != null ? { ...r, id: p.id } : r;
  try { if (A && A.event && typeof A.event.emit === 'function') await A.event.emit('qlm-save-unsaved-done', out); } catch { /* the host gives up after its wait */ }
  return out;
}

let attached = false;
function attach() {
  if (attached) return;
  const A = shell();
  if (!A || !A.event || typeof A.event.listen !== 'function') return;
  attached = true;
  try { Promise.resolve(A.event.listen('qlm-save-unsaved', (ev) => { answerSave(ev); })).catch(() => {}); } catch { attached = false; }
}

const QLMUnsavedWork = Object.freeze({ bind, report, saveTo, answerSave, attach, safeBaseName, LISTED });
g.QLMUnsavedWork = QLMUnsavedWork;
attach();
export { QLMUnsavedWork };
