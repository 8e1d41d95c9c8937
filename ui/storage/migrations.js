// Stored documents carry a schemaVersion; before a board document, a canvas
// export, the node-group library or a backup is used it passes through here:
// documents from a newer version are refused, older ones are normalised.
// Also the small reader and writer of the single-key board document.
//
// Publishes: QLMStorageMigrations {current, versionOf, migrateWorkspace,
//   migrateCanvas, migrateGroups, migrateBackup}, QLMStorageWorkspace {create}.
// Reads: QLMStorageResult, QLMStorageContract (at call time, both optional).
//
// Every copy is what a round trip through JSON text would give, without
// members named "__proto__", "constructor" and "prototype" at any depth:
// these documents come from files and other machines, and such members
// would otherwise reach object spreads and merges of the screens.

const CURRENT = Object.freeze({ workspace: 1, canvas: 1, groups: 1, backup: 2 });
const FORBIDDEN = new Set(['__proto__', 'constructor', 'prototype']);

const TEXTS = Object.freeze({
  workspace: ['绘馆数据格式无效', '绘馆数据版本过新，请升级应用后再打开'],
  canvas: ['画布数据格式无效', '画布数据版本过新，请升级应用后再导入'],
  groups: ['节点组数据格式无效', '节点组数据版本过新，请升级应用后再打开'],
  backup: ['备份数据格式无效', '备份版本过新，请升级应用后再恢复'],
});

function isPlain(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

function current() {
  const c = globalThis.QLMStorageContract;
  const s = c && isPlain(c.schema) ? c.schema : null;
  return s ? Object.assign({}, CURRENT, s) : CURRENT;
}

function versionOf(doc) {
  const v = isPlain(doc) ? doc.schemaVersion : undefined;
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : 0;
}

const RISKY_TEXT = /__proto__|constructor|prototype|\\u/;

// Parses JSON text without the three dangerous member names; answers
// {value, removed}. Texts that cannot hold such a name (none of them, nor
// any escape that could spell one) are parsed as they are.
function parseSafe(text) {
  if (!RISKY_TEXT.test(text)) return { value: JSON.parse(text), removed: 0 };
  let removed = 0;
  const value = JSON.parse(text, (key, v) => {
    if (FORBIDDEN.has(key)) { removed += 1; return undefined; }
    return v;
  });
  return { value, removed };
}

// The copy JSON.parse(JSON.stringify(value)) would give, without the three
// dangerous member names; answers {value, removed}. Made by walking the
// objects instead of writing the text out: texts are shared, not copied,
// so a library of large prompts costs its object count, not its bytes
// (the engine writes and reads JSON text of long strings at only a few tens
// of MB/s). Throws where JSON.stringify throws (cycles, BigInt).
function jsonCopy(value) {
  let removed = 0;
  const open = new Set();
  const copy = (v, key, inArray) => {
    if (v !== null && typeof v === 'object' && typeof v.toJSON === 'function') v = v.toJSON(key);
    else if (typeof v === 'bigint' && typeof v.toJSON === 'function') v = v.toJSON(key);
    if (v instanceof Number || v instanceof String || v instanceof Boolean) v = v.valueOf();
    switch (typeof v) {
      case 'string': case 'boolean': return v;
      case 'number': return Number.isFinite(v) ? v + 0 : null; // -0 becomes 0, as in JSON
      case 'bigint': throw new TypeError('Do not know how to serialize a BigInt');
      case 'undefined': case 'function': case 'symbol': return inArray ? null : undefined;
      default: break;
    }
    if (v === null) return null;
    if (open.has(v)) throw new TypeError('Converting circular structure to JSON');
    open.add(v);
    let out;
    if (Array.isArray(v)) {
      out = new Array(v.length);
      for (let i = 0; i < v.length; i++) out[i] = copy(v[i], String(i), true);
    } else {
      out = {};
      for (const k of Object.keys(v)) {
        if (FORBIDDEN.has(k)) { removed += 1; continue; }
        const c = copy(v[k], k, false);
        if (c !== undefined) out[k] = c;
      }
    }
    open.delete(v);
    return out;
  };
  const result = copy(value, '', false);
  return { value: result, removed };
}

// Deep copy as through JSON text, without the three dangerous member names.
function safeCopy(value) {
  return jsonCopy(value).value;
}

function refuse(kind, code) {
  const [invalid, tooNew] = TEXTS[kind];
  return { ok: false, code, error: code === 'unsupported-schema' ? tooNew : invalid };
}

// Common start: plain object, not too new, a safe copy. Answers {refusal}
// or {from, copy, removed}.
function begin(kind, doc) {
  if (!isPlain(doc)) return { refusal: refuse(kind, 'invalid-schema') };
  const from = versionOf(doc);
  if (from > current()[kind]) return { refusal: refuse(kind, 'unsupported-schema') };
  let copy;
  let removed = 0;
  try {
    const r = jsonCopy(doc);
    copy = r.value;
    removed = r.removed;
  } catch {
    return { refusal: refuse(kind, 'invalid-schema') };
  }
  if (!isPlain(copy)) return { refusal: refuse(kind, 'invalid-schema') };
  return { from, copy, removed };
}

const arr = (v) => (Array.isArray(v) ? v : []);

function idText(v, fallback) {
  if (typeof v === 'string' && v) return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return fallback;
}

// `changed` is true when the version differed or the document's JSON text
// changes: normalisation marks every member it replaces or adds, so the
// text need not be written out again to compare.
function migrateWorkspace(doc) {
  const b = begin('workspace', doc);
  if (b.refusal) return b.refusal;
  const out = b.copy;
  let touched = b.removed > 0;
  const list = Array.isArray(out.workspaces) ? out.workspaces : (touched = true, []);
  const boards = [];
  for (const w of list) {
    if (!isPlain(w)) { touched = true; continue; }
    if (typeof w.id !== 'string' || !w.id) { w.id = idText(w.id, 'ws_default'); touched = true; }
    if (typeof w.name !== 'string') { w.name = '未命名绘馆'; touched = true; }
    for (const k of ['nodes', 'edges', 'groups']) if (!Array.isArray(w[k])) { w[k] = []; touched = true; }
    boards.push(w);
  }
  if (!boards.length) { boards.push({ id: 'ws_default', name: '绘馆 1', nodes: [], edges: [], groups: [] }); touched = true; }
  out.workspaces = boards;
  if (!boards.some((w) => w.id === out.activeId)) { out.activeId = boards[0].id; touched = true; }
  if (!(typeof out.rev === 'number' && Number.isFinite(out.rev) && out.rev >= 1)) { out.rev = 1; touched = true; }
  const version = current().workspace;
  if (out.schemaVersion !== version) touched = true;
  out.schemaVersion = version;
  return { ok: true, changed: b.from !== version || touched, from: b.from, value: out };
}

function migrateCanvas(doc) {
  const b = begin('canvas', doc);
  if (b.refusal) return b.refusal;
  const out = b.copy;
  out.nodes = arr(out.nodes);
  out.edges = arr(out.edges);
  out.groups = arr(out.groups);
  out.schemaVersion = current().canvas;
  return { ok: true, changed: b.from !== out.schemaVersion, from: b.from, value: out };
}

function migrateGroups(doc) {
  const b = begin('groups', doc);
  if (b.refusal) return b.refusal;
  const out = b.copy;
  let touched = b.removed > 0;
  for (const k of ['groups', 'groupGroups']) if (!Array.isArray(out[k])) { out[k] = []; touched = true; }
  const version = current().groups;
  if (out.schemaVersion !== version) touched = true;
  out.schemaVersion = version;
  return { ok: true, changed: b.from !== version || touched, from: b.from, value: out };
}

function migrateBackup(doc) {
  const b = begin('backup', doc);
  if (b.refusal) return b.refusal;
  const out = b.copy;
  if (!isPlain(out.items)) out.items = {};
  out.schemaVersion = current().backup;
  if (!(typeof out.version === 'number' && Number.isFinite(out.version))) out.version = current().backup;
  return { ok: true, changed: b.from !== out.schemaVersion, from: b.from, value: out };
}

const QLMStorageMigrations = Object.freeze({
  current: CURRENT, versionOf, safeCopy, parseSafe, migrateWorkspace, migrateCanvas, migrateGroups, migrateBackup,
});

// ---- single-key board document ------------------------------------------------------

function R() { return globalThis.QLMStorageResult; }
function rOk(value, extra) {
  const m = R();
  return m ? m.ok(value, extra) : Object.assign({ ok: true, value, degraded: false, error: null }, extra || null);
}
function rFail(error, extra) {
  const m = R();
  return m ? m.fail(error, extra) : Object.assign({ ok: false, value: null, degraded: !!(extra && extra.degraded), error }, extra || null);
}
function rErr(category, code, message) {
  const m = R();
  return m ? m.error(category, code, message, false) : { category, code, message, retryable: false };
}
function rFrom(e) {
  const m = R();
  return m ? m.from(e, 'unavailable') : rErr('unavailable', (e && e.name) || 'storage-error', (e && e.message) || String(e));
}

function refusalResult(m) {
  return rFail(rErr(m.code === 'unsupported-schema' ? 'unsupported' : 'validation',
    m.code || 'invalid-workspace', m.error || '绘馆数据格式无效'));
}

// create({local, key, migrations}) over a Result-form key-value store.
function createWorkspaceStore(opts) {
  const o = isPlain(opts) ? opts : {};
  const local = o.local;
  const key = o.key || 'qlm_web_workspaces';
  const mig = () => o.migrations || QLMStorageMigrations;

  function read(fallback) {
    try {
      const r = local.get(key, fallback);
      if (!r || !r.ok) return r;
      if (r.value === undefined || r.value === null) return rOk(fallback);
      const m = mig().migrateWorkspace(r.value);
      if (!m.ok) return refusalResult(m);
      if (m.changed) local.set(key, m.value);
      return rOk(m.value, { changed: m.changed });
    } catch (e) { return rFail(rFrom(e), { degraded: true }); }
  }

  function write(doc) {
    try {
      const m = mig().migrateWorkspace(doc);
      if (!m.ok) return refusalResult(m);
      const r = local.set(key, m.value);
      if (!r || !r.ok) return r;
      return rOk(true, { value: m.value, changed: m.changed });
    } catch (e) { return rFail(rFrom(e), { degraded: true }); }
  }

  function active(fallback) {
    const r = read(fallback);
    if (!r || !r.ok) return r;
    const doc = r.value;
    const list = isPlain(doc) && Array.isArray(doc.workspaces) ? doc.workspaces : [];
    const board = list.find((w) => w && w.id === doc.activeId) || list[0] || null;
    return rOk(board, { root: doc });
  }

  return { read, write, active };
}

const QLMStorageWorkspace = Object.freeze({ create: createWorkspaceStore });

globalThis.QLMStorageMigrations = QLMStorageMigrations;
globalThis.QLMStorageWorkspace = QLMStorageWorkspace;

export { QLMStorageMigrations, QLMStorageWorkspace };
