// The node clipboard's formats and small helpers: the copied-graph record and
// its carrier on the system clipboard (HTML with the graph in Base64 plus a
// plain summary other programs can read), the copy binding, the sorting of
// pasted or dropped content, the text-copy helpers and the one-shot image
// paste slot of a reference node.
//
// A graph that arrives from outside this page is untrusted: it must meet the
// record rules and size limits and pass the board model's normalisation, and
// it never brings `__file` references in (a later start would grant them).
//
// Globals: QLMClipboardGraph {MARK, TTL_MS, MAX_NODES, MAX_TEXT, encodeText,
//   decodeText, htmlFor, plainFor, decode, write, writeSystem, writeToEvent,
//   matchPlain, lastCopy, bindCopy, unbindCopy, validate, isOwn, admit,
//   sanitizeForeign}, QLMClipboardKind {classify, isImageUrl, isDataImage,
//   filesOf, textOf, htmlOf}, QLMClipboardCopy {copyText, copyWithButton,
//   hasTextSelection, fieldCopyIntent}, QLMPasteOnce {arm, disarm, pending}.
// Reads: QLMCanvasNormalize, QLMNodeTypes, QLMImageAdmit, QLMMainScreen,
//   QLMClipboardPaste (context), __ORVELLE__ (host text write).

const g = globalThis;
const MARK = 'qlm:graph:v1:';
const TTL_MS = 600000;
const MAX_NODES = 5000;
const MAX_TEXT = 16 * 1024 * 1024;
const PLAIN_MAX = 20000;
const FAIL_TEXT = '粘贴节点组失败：剪贴板内容无法识别';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const fin = (v) => typeof v === 'number' && Number.isFinite(v);

// ---------------------------------------------------------------- text <-> Base64 of UTF-8

function encodeText(text) {
  const bytes = new TextEncoder().encode(String(text == null ? '' : text));
  let bin = '';
  const CH = 0x8000;
  for (let i = 0; i < bytes.length; i += CH) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + CH));
  return btoa(bin);
}

function decodeText(b64) {
  const bin = atob(String(b64 == null ? '' : b64));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Only the record's own keys, in a fixed order, so the same copy always
// gives the same text (own copies are recognised by it).
function canonical(record) {
  const r = isObj(record) ? record : {};
  return { app: r.app, type: r.type, at: r.at, nodes: arr(r.nodes), edges: arr(r.edges), groups: arr(r.groups) };
}

function plainFor(record) {
  const r = canonical(record);
  for (const n of r.nodes) {
    if (n && n.type === 'prompt' && n.data && typeof n.data.text === 'string' && n.data.text.trim()) {
      return n.data.text.slice(0, PLAIN_MAX);
    }
  }
  const g0 = r.groups[0];
  const name = g0 && typeof g0.name === 'string' && g0.name ? '（' + g0.name + '）' : '';
  return r.nodes.length + ' 个节点' + name;
}

function htmlFor(record) {
  const b = encodeText(JSON.stringify(canonical(record)));
  const e = escapeHtml(plainFor(record).slice(0, 200));
  return '<!--' + MARK + b + '--><div data-qlm-graph="' + b + '">' + e + '</div>';
}

// Decoded text length of each carrier record: the size limit of an outside
// graph is checked on it.
const textSize = new WeakMap();

function payloadToRecord(payload) {
  const clean = String(payload || '').replace(/[^A-Za-z0-9+/=]/g, '');
  if (!clean) return null;
  try {
    const text = decodeText(clean);
    const rec = JSON.parse(text);
    if (!isObj(rec) || !Array.isArray(rec.nodes) || !rec.nodes.length) return null;
    textSize.set(rec, text.length);
    return rec;
  } catch { return null; }
}

function decode(html) {
  if (typeof html !== 'string' || !html) return null;
  const at = html.indexOf(MARK);
  if (at >= 0) {
    const from = at + MARK.length;
    const end = html.indexOf('-->', from);
    const rec = payloadToRecord(html.slice(from, end < 0 ? html.length : end));
    if (rec) return rec;
  }
  const m = /data-qlm-graph\s*=\s*("([^"]*)"|'([^']*)')/i.exec(html);
  if (m) return payloadToRecord(m[2] != null ? m[2] : m[3]);
  return null;
}

// ---------------------------------------------------------------- record rules

function validate(record) {
  return isObj(record) && record.app === 'orvelle' && record.type === 'qlm-clipboard'
    && Array.isArray(record.nodes) && record.nodes.length > 0 && fin(record.at) && record.at > 0;
}

let last = null; // {plain, record, at, text}

function remember(record) {
  const rec = canonical(record);
  last = { plain: plainFor(rec), record, at: Date.now(), text: JSON.stringify(rec) };
  return last;
}

function lastCopy() { return last; }

function matchPlain(text) {
  if (!last || typeof text !== 'string') return null;
  if (Date.now() - last.at > TTL_MS) return null;
  return text === last.plain ? last.record : null;
}

function sameContent(a, b) {
  if (!isObj(a) || !isObj(b) || a.at !== b.at) return false;
  if (a === b) return true;
  try { return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b)); } catch { return false; }
}

// Own = this page's last copy or the stored in-application record, same
// `at` and same content.
function isOwn(record, stored) {
  if (!isObj(record)) return false;
  if (last && last.record && last.record.at === record.at) {
    if (last.record === record) return true;
    try { if (JSON.stringify(canonical(record)) === last.text) return true; } catch { /* not own */ }
  }
  return sameContent(record, stored);
}

function normalizer() {
  const N = g.QLMCanvasNormalize;
  const T = g.QLMNodeTypes || {};
  if (!N || typeof N.create !== 'function') return null;
  try { return N.create({ NODE_H: T.NODE_H, DEFAULTS: T.DEFAULTS, hasType: typeof T.hasType === 'function' ? T.hasType : undefined }); } catch { return null; }
}

// The board model's rules for outside graphs (usable positions and sizes,
// edges that may stand, no file references); without the module only
// finite values pass and file references are still dropped.
function outsideRules() {
  const N = g.QLMCanvasNormalize;
  if (N && typeof N.usablePos === 'function') return N;
  const dropFileRefs = (v, depth = 0) => {
    if (!v || typeof v !== 'object') return v;
    if (depth > 40) return null;
    if (Array.isArray(v)) return v.map((x) => dropFileRefs(x, depth + 1));
    if (Object.prototype.hasOwnProperty.call(v, '__file')) return null;
    const out = {};
    for (const k of Object.keys(v)) out[k] = dropFileRefs(v[k], depth + 1);
    return out;
  };
  return {
    usablePos: fin,
    usableSize: (v) => fin(v) && v > 0,
    cleanEdges: (edges, ids) => arr(edges).filter((e) => isObj(e) && ids.has(e.from) && ids.has(e.to) && e.from !== e.to),
    dropFileRefs,
  };
}

// An outside graph brought to what the board model accepts: normalised nodes
// with string ids, finite positions (else 0) and sizes (else the type's),
// object data without file references; edges between those nodes; groups
// with their members among them.
function sanitizeForeign(record) {
  const N = normalizer();
  const R = outsideRules();
  const raw = arr(record.nodes).filter((n) => isObj(n) && (typeof n.id === 'string' || fin(n.id)) && typeof n.type === 'string' && n.type);
  const seen = new Set();
  const pre = [];
  for (const n of raw) {
    const id = String(n.id);
    if (seen.has(id)) continue;
    seen.add(id);
    const node = { id, type: n.type, x: R.usablePos(n.x) ? n.x : 0, y: R.usablePos(n.y) ? n.y : 0, data: isObj(n.data) ? R.dropFileRefs(n.data, 0) : {} };
    if (R.usableSize(n.w)) node.w = n.w;
    if (R.usableSize(n.h)) node.h = n.h;
    if (typeof n.title === 'string') node.title = n.title;
    pre.push(node);
  }
  const nodes = N ? N.normalizeNodes(pre) : pre;
  const ids = new Set(nodes.map((n) => n.id));
  const edges = R.cleanEdges(arr(record.edges)
    .filter((e) => isObj(e) && ids.has(String(e.from)) && ids.has(String(e.to)))
    .map((e) => {
      const out = { id: String(e.id == null ? '' : e.id), from: String(e.from), to: String(e.to) };
      if (e.batchSrcId != null && e.batchSrcId !== '') out.batchSrcId = String(e.batchSrcId);
      return out;
    }), ids);
  const groups = arr(record.groups)
    .filter((gr) => isObj(gr) && Array.isArray(gr.memberIds))
    .map((gr) => {
      const out = { id: String(gr.id == null ? '' : gr.id), name: typeof gr.name === 'string' ? gr.name : '', memberIds: gr.memberIds.map(String).filter((m) => ids.has(m)) };
      if (typeof gr.color === 'string') out.color = gr.color;
      if (isObj(gr.pad)) out.pad = { ...gr.pad };
      return out;
    })
    .filter((gr) => gr.memberIds.length >= 2);
  return { app: record.app, type: record.type, at: record.at, nodes, edges, groups };
}

// What may be pasted from a carrier: own copies as they are; anything else
// only when it meets the record rules and limits, normalised. Null = refused.
function admit(record, stored) {
  if (!isObj(record)) return null;
  if (isOwn(record, stored)) return record;
  if (!validate(record)) return null;
  if (record.nodes.length > MAX_NODES) return null;
  let size = textSize.get(record);
  if (size == null) { try { size = JSON.stringify(record).length; } catch { return null; } }
  if (size > MAX_TEXT) return null;
  const clean = sanitizeForeign(record);
  return clean.nodes.length ? clean : null;
}

// ---------------------------------------------------------------- writing the system clipboard

function hostInvoke() {
  const h = g.__ORVELLE__;
  return h && h.core && typeof h.core.invoke === 'function' ? (cmd, a) => h.core.invoke(cmd, a) : null;
}

async function write(record) {
  const mem = remember(record);
  const cb = g.navigator && g.navigator.clipboard;
  if (cb && typeof cb.write === 'function' && typeof g.ClipboardItem === 'function') {
    try {
      const item = new g.ClipboardItem({
        'text/html': new Blob([htmlFor(record)], { type: 'text/html' }),
        'text/plain': new Blob([mem.plain], { type: 'text/plain' }),
      });
      await cb.write([item]);
      return true;
    } catch { /* the plain text write is next */ }
  }
  if (cb && typeof cb.writeText === 'function') {
    try { await cb.writeText(mem.plain); return true; } catch { /* the host is next */ }
  }
  const invoke = hostInvoke();
  if (invoke) {
    try { await invoke('clipboard_write_text', { text: mem.plain }); return true; } catch { /* nothing written */ }
  }
  return false;
}

function writeToEvent(e, record) {
  const dt = e && e.clipboardData;
  if (!dt || typeof dt.setData !== 'function') return false;
  const mem = remember(record);
  try {
    dt.setData('text/plain', mem.plain);
    dt.setData('text/html', htmlFor(record));
    return true;
  } catch { return false; }
}

// ---------------------------------------------------------------- text copy helpers

function hasTextSelection(el) {
  if (el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA')) {
    try { if (typeof el.selectionEnd === 'number' && el.selectionEnd > el.selectionStart) return true; } catch { /* no selection on this input type */ }
  }
  const sel = typeof g.getSelection === 'function' ? g.getSelection() : null;
  return !!(sel && !sel.isCollapsed && String(sel.toString()).trim());
}

function fieldCopyIntent(e, el) {
  if (!e) return false;
  const k = String(e.key || '').toLowerCase();
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || (k !== 'c' && k !== 'x')) return false;
  if (el && typeof el.closest === 'function' && el.closest('.qlm-md-full, .qlm-fullmask')) return false;
  return !hasTextSelection(el);
}

function copyByCommand(text) {
  const doc = g.document;
  if (!doc || !doc.body) return false;
  const ta = doc.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.left = '-9999px';
  ta.style.top = '0';
  ta.style.opacity = '0';
  doc.body.appendChild(ta);
  try {
    ta.select();
    return typeof doc.execCommand === 'function' ? !!doc.execCommand('copy') : false;
  } catch { return false; } finally { ta.remove(); }
}

function copyText(text) {
  const t = String(text == null ? '' : text);
  const cb = g.navigator && g.navigator.clipboard;
  let p = null;
  if (cb && typeof cb.writeText === 'function') {
    try { p = cb.writeText(t); } catch { p = null; }
  }
  if (!p || typeof p.then !== 'function') return Promise.resolve(copyByCommand(t));
  return p.then(() => true, () => false);
}

function copyWithButton(text, button, doneLabel, failLabel) {
  return copyText(text).then((ok) => {
    if (button && typeof button.getAttribute === 'function') {
      if (!button.hasAttribute('data-qlm-label')) button.setAttribute('data-qlm-label', button.textContent);
      button.textContent = ok ? (doneLabel || '已复制 ✓') : (failLabel || '复制失败，请改用「导出 JSON」');
      clearTimeout(button.__qlmCopyTimer);
      button.__qlmCopyTimer = setTimeout(() => {
        const prev = button.getAttribute('data-qlm-label');
        if (prev != null) button.textContent = prev;
        button.removeAttribute('data-qlm-label');
      }, 2000);
    }
    return ok;
  });
}

// ---------------------------------------------------------------- the copy binding

let copyCtx = null;
let bound = null;

function ctxNow() {
  let c = null;
  try { c = typeof copyCtx === 'function' ? copyCtx() : null; } catch { c = null; }
  const P = g.QLMClipboardPaste;
  if (P && typeof P.contextOf === 'function') { try { return P.contextOf(c); } catch { return c || {}; } }
  return c || {};
}

function notify(c, text, type) {
  if (typeof c.notice === 'function') { c.notice(text, type); return; }
  if (typeof c.setNotice === 'function') c.setNotice({ text, type: type || 'ok' });
}

function selectedIds(c) {
  const ids = typeof c.ids === 'function' ? c.ids() : c.ids;
  return arr(ids);
}

function onCopy(e) {
  const c = ctxNow();
  // a copy made while the board is not on screen is left to the browser
  if (c.offBoard) return;
  if (c.refs) c.refs.copyEventAt = Date.now();
  lastCopyEventAt = Date.now();
  if (hasTextSelection(e && e.target)) return;
  const ids = selectedIds(c);
  if (!ids.length) { notify(c, '没有可复制的节点：先在画布上选中或框选节点', 'err'); return; }
  let rec = null;
  try { rec = typeof c.clipboardOf === 'function' ? c.clipboardOf(ids) : null; } catch { rec = null; }
  if (!rec) { notify(c, '选中的节点无法复制（可能还在加载）', 'err'); return; }
  if (writeToEvent(e, rec)) {
    e.preventDefault();
    if (typeof c.markSys === 'function') c.markSys(true);
    else if (c.refs) c.refs.sysClipOk = true;
    if (typeof c.stageClip === 'function') c.stageClip(rec);
  } else if (typeof c.copyNodes === 'function') {
    c.copyNodes(ids);
  }
}

let lastCopyEventAt = 0;

function onKeyDown(e) {
  const k = String(e.key || '').toLowerCase();
  if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || k !== 'c') return;
  const at = Date.now();
  const target = e.target;
  setTimeout(() => {
    if (lastCopyEventAt >= at) return;
    const c = ctxNow();
    const ids = selectedIds(c);
    if (c.offBoard || !ids.length || hasTextSelection(target)) return;
    if (typeof c.copyNodes === 'function') c.copyNodes(ids);
  }, 80);
}

function bindCopy(getter) {
  copyCtx = getter;
  if (bound || typeof g.addEventListener !== 'function') return;
  g.addEventListener('copy', onCopy, true);
  g.addEventListener('keydown', onKeyDown, true);
  bound = () => {
    g.removeEventListener('copy', onCopy, true);
    g.removeEventListener('keydown', onKeyDown, true);
  };
}

function unbindCopy() {
  if (bound) bound();
  bound = null;
  copyCtx = null;
}

// ---------------------------------------------------------------- classifying pasted or dropped content

const IMAGE_EXT = /\.(png|jpe?g|webp|gif|svg|avif|bmp|heic)$/i;
const IMAGE_HOSTS = ['i.imgur.com', 'i.ibb.co', 'images.unsplash.com', 'pbs.twimg.com', 'upload.wikimedia.org', 'cdn.discordapp.com'];
const DATA_IMAGE = /^data:image\/[a-z0-9.+-]+;base64,[a-z0-9+/=\s]+$/i;

function isImageUrl(text) {
  const t = String(text == null ? '' : text).trim();
  if (!/^https?:\/\/\S+$/i.test(t)) return false;
  const base = t.split(/[?#]/)[0];
  if (IMAGE_EXT.test(base)) return true;
  let host = '';
  try { host = new URL(t).hostname.toLowerCase(); } catch { return false; }
  return IMAGE_HOSTS.some((d) => host === d || host.endsWith('.' + d));
}

function isDataImage(text) {
  const t = String(text == null ? '' : text).trim();
  return t.length >= 64 && DATA_IMAGE.test(t);
}

function filesOf(dt) {
  const out = [];
  if (!dt) return out;
  for (const it of arr(dt.items ? Array.from(dt.items) : [])) {
    if (!it || it.kind !== 'file' || typeof it.getAsFile !== 'function') continue;
    let f = null;
    try { f = it.getAsFile(); } catch { f = null; }
    if (f) out.push(f);
  }
  for (const f of dt.files ? Array.from(dt.files) : []) {
    if (!f) continue;
    if (out.some((o) => o === f || (o.name === f.name && o.size === f.size && o.type === f.type))) continue;
    out.push(f);
  }
  return out;
}

function getData(dt, type) {
  if (!dt || typeof dt.getData !== 'function') return '';
  try { return String(dt.getData(type) || ''); } catch { return ''; }
}
function textOf(dt) { return getData(dt, 'text/plain'); }
function htmlOf(dt) { return getData(dt, 'text/html'); }

function isImageFile(f) {
  const A = g.QLMImageAdmit;
  if (A && typeof A.of === 'function') { try { return A.of(f) === 'image'; } catch { return false; } }
  return typeof (f && f.type) === 'string' && f.type.startsWith('image/');
}

function classify(dt) {
  const files = filesOf(dt);
  const images = files.filter(isImageFile);
  const others = files.filter((f) => !images.includes(f));
  const base = { images, files: others, text: '', name: '', clip: null };
  if (images.length) return { ...base, kind: 'image', name: images[0].name || '' };
  const text = textOf(dt);
  if (others.length) return { ...base, kind: 'files', text };
  const clip = decode(htmlOf(dt));
  if (clip) return { ...base, kind: 'graph', text, clip };
  if (text.trim()) {
    if (isDataImage(text)) return { ...base, kind: 'image-data', text: text.trim() };
    if (isImageUrl(text)) return { ...base, kind: 'image-url', text: text.trim() };
    return { ...base, kind: 'text', text };
  }
  return { ...base, kind: 'empty' };
}

// ---------------------------------------------------------------- one-shot image paste

function slot() {
  if (!g.__QLM_PASTE_ONCE__) g.__QLM_PASTE_ONCE__ = { listener: null };
  return g.__QLM_PASTE_ONCE__;
}

function disarm() {
  const s = slot();
  if (s.listener && typeof g.removeEventListener === 'function') g.removeEventListener('paste', s.listener, true);
  s.listener = null;
}

function arm(handler) {
  disarm();
  const s = slot();
  const listener = (e) => {
    const items = e && e.clipboardData && e.clipboardData.items ? Array.from(e.clipboardData.items) : [];
    const files = [];
    for (const it of items) {
      if (!it || !String(it.type || '').startsWith('image/') || typeof it.getAsFile !== 'function') continue;
      const f = it.getAsFile();
      if (f) files.push(f);
    }
    if (!files.length) return;
    e.preventDefault();
    disarm();
    try { handler(files); } catch { /* the handler reports its own failures */ }
  };
  s.listener = listener;
  if (typeof g.addEventListener === 'function') g.addEventListener('paste', listener, true);
  return { disarm };
}

function pending() { return !!slot().listener; }

const QLMClipboardGraph = {
  MARK, TTL_MS, MAX_NODES, MAX_TEXT, FAIL_TEXT, encodeText, decodeText, htmlFor, plainFor, decode, write,
  writeSystem: write, writeToEvent, matchPlain, lastCopy, bindCopy, unbindCopy, validate, isOwn, admit, sanitizeForeign,
};
const QLMClipboardKind = { classify, isImageUrl, isDataImage, filesOf, textOf, htmlOf, IMAGE_HOSTS };
const QLMClipboardCopy = { copyText, copyWithButton, hasTextSelection, fieldCopyIntent };
const QLMPasteOnce = { arm, disarm, pending };

g.QLMClipboardGraph = QLMClipboardGraph;
g.QLMClipboardKind = QLMClipboardKind;
g.QLMClipboardCopy = QLMClipboardCopy;
g.QLMPasteOnce = QLMPasteOnce;

export { QLMClipboardGraph, QLMClipboardKind, QLMClipboardCopy, QLMPasteOnce };
