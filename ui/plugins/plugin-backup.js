// Plugin code in backups: collects the code of every installed plugin named
// by `plugins/index.json` so that a restored installation loads the same
// plugins without the market, and writes it back on restore. A folder
// plugin's item carries every file its installed entry lists (texts as they
// stand, assets as Base64) with the entry's digests; a single script carries
// its text and integrity value.
//
// Restoring runs nothing and trusts nothing it cannot check: every file of
// an item must match the item's digests (a script its integrity) before any
// byte is written; the folder is replaced the way the market replaces it (a
// new folder, the old one set aside until the installed list names the new
// files), so an item that fails at any step leaves the installed plugin as
// it was. Plugin data and plugin files travel separately.
//
// Publishes: QLMRuntimePluginBackup {collect, restore}.
// Reads (at call time, each optional): QLMStorageFile (enabled, plugins,
//   __internals for binary reads), QLMStorageFilePlugins (rules),
//   QLMRuntimePluginMarket (_internals: commitFolder, commitScript, queued,
//   integrityMatches, sha256Hex).

const g = globalThis;
const PLUGIN_ID_RE = /^[a-z][a-z0-9-]{2,31}$/;
const FOLDER_RE = /^[A-Za-z0-9][A-Za-z0-9._-]{1,63}$/;
const NAME_RE = /^[A-Za-z0-9._-]+$/;
const ASSET_RE = /^assets\/[A-Za-z0-9._-]{1,80}$/;
const MAIN_RE = /^[A-Za-z0-9._-]+\.js$/;
const SCRIPT_RE = /^[A-Za-z0-9._-]+\.js$/;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (v == null ? '' : String(v));
const enc = new TextEncoder();

function folderOps() {
  const F = g.QLMStorageFile;
  if (!F) return null;
  try { if (typeof F.enabled === 'function' && !F.enabled()) return null; } catch { return null; }
  const p = F.plugins;
  return p && typeof p.read === 'function' ? p : null;
}

function marketTools() {
  const M = g.QLMRuntimePluginMarket;
  const t = M && M._internals;
  return t && typeof t.commitFolder === 'function' && typeof t.queued === 'function' ? t : null;
}

function base64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(b64) {
  const bin = atob(text(b64));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// A plugin file's bytes: the store's binary read when it has one, else the
// host's file read under the same path rule.
async function readBytes(ops, path) {
  if (typeof ops.readBinary === 'function') {
    const b = await ops.readBinary(path);
    return b instanceof Uint8Array ? b : new Uint8Array(b);
  }
  const P = g.QLMStorageFilePlugins;
  if (!P || !P.rules || typeof P.rules.pathParts !== 'function') throw new Error('插件文件读取不可用');
  P.rules.pathParts(path);
  const I = g.QLMStorageFile.__internals;
  const a = I.api();
  return new Uint8Array(await a.fs.readFile(I.abs('plugins/' + path)));
}

const isAsset = (name) => ASSET_RE.test(name);

async function folderItem(ops, e) {
  const dir = text(e.dir);
  const main = text(e.main) || 'main.js';
  const style = text(e.style);
  const hashes = isObj(e.files) ? { ...e.files } : null;
  const files = {};
  const assets = {};
  // The main script and the style sheet always; every other listed file too.
  const names = [main];
  if (style) names.push(style);
  for (const n of Object.keys(hashes || {})) if (!names.includes(n)) names.push(n);
  for (const name of names) {
    if (isAsset(name)) {
      assets[name] = base64(await readBytes(ops, dir + '/' + name));
    } else {
      const t = await ops.readFile(dir + '/' + name);
      files[name] = t == null ? '' : text(t);
    }
  }
  const item = { id: text(e.id), version: text(e.version), kind: 'folder', dir, main, style, files, hashes };
  if (Object.keys(assets).length) item.assets = assets;
  return item;
}

async function collect() {
  const ops = folderOps();
  if (!ops) return [];
  let list;
  try { list = await ops.manifest(); } catch { return []; }
  const out = [];
  for (const e of Array.isArray(list) ? list : []) {
    if (!isObj(e) || !text(e.id)) continue;
    try {
      if (e.dir) out.push(await folderItem(ops, e));
      else if (e.file) {
        const code = await ops.read(text(e.file));
        out.push({ id: text(e.id), version: text(e.version), kind: 'file', file: text(e.file), integrity: text(e.integrity), code: text(code) });
      }
    } catch { /* an entry that cannot be read is left out */ }
  }
  return out;
}

// → Map name → bytes of a folder item whose every file matches its digest,
// or null.
async function verifiedFiles(item, tools) {
  const hashes = isObj(item.hashes) ? item.hashes : null;
  const main = text(item.main) || 'main.js';
  if (!hashes || !MAIN_RE.test(main)) return null;
  const files = new Map();
  for (const [name, t] of Object.entries(isObj(item.files) ? item.files : {})) {
    if (!NAME_RE.test(name)) continue;
    files.set(name, enc.encode(text(t)));
  }
  for (const [name, b64] of Object.entries(isObj(item.assets) ? item.assets : {})) {
    if (!isAsset(name)) return null;
    try { files.set(name, fromBase64(b64)); } catch { return null; }
  }
  if (!files.has(main)) return null;
  for (const [name, bytes] of files) {
    const want = text(hashes[name]).trim().toLowerCase();
    if (!want || (await tools.sha256Hex(bytes)) !== want) return null;
  }
  return files;
}

async function restoreOne(ops, item, tools) {
  const id = text(item.id);
  if (!PLUGIN_ID_RE.test(id) || id === 'local') return false;
  if (item.kind === 'folder' || item.dir) {
    const dir = text(item.dir);
    // A package's folder is named by its id: an item cannot replace the
    // folder of another plugin (or the developer folder).
    if (dir !== id || !FOLDER_RE.test(dir)) return false;
    const files = await verifiedFiles(item, tools);
    if (!files) return false;
    const record = {
      id, dir, main: text(item.main) || 'main.js', style: text(item.style), version: text(item.version),
      files: { ...item.hashes },
    };
    return (await tools.commitFolder(ops, files, record)) === '';
  }
  const file = text(item.file);
  const integrity = text(item.integrity).trim();
  if (!SCRIPT_RE.test(file) || !integrity) return false;
  const code = text(item.code);
  if (!(await tools.integrityMatches(code, integrity))) return false;
  return (await tools.commitScript(ops, code, { id, file, version: text(item.version), integrity })) === '';
}

async function restore(items) {
  const ops = folderOps();
  const tools = marketTools();
  if (!ops || !tools || !Array.isArray(items) || !items.length) return 0;
  let count = 0;
  for (const item of items) {
    if (!isObj(item) || !item.id) continue;
    // One at a time with the market's own installs and removals.
    const ok = await tools.queued(async () => {
      try { return { ok: await restoreOne(ops, item, tools) }; } catch { return { ok: false }; }
    });
    if (ok && ok.ok === true) count++;
  }
  return count;
}

const QLMRuntimePluginBackup = { collect, restore };

g.QLMRuntimePluginBackup = QLMRuntimePluginBackup;
export { QLMRuntimePluginBackup };
