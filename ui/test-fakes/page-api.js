// A fake of the desktop shell's page global (`window.__ORVELLE__`) for unit
// tests and benchmarks, backed by node's fs on a temporary folder.
//
//   const api = createPageApi();          // fresh temp root
//   api.install();                        // sets globalThis.__ORVELLE__
//   ... page code runs against it ...
//   api.uninstall(); api.cleanup();
//
// It behaves like the real shell where page code can tell: every call answers
// a Promise, rejections carry an error TEXT, file paths must be absolute and
// inside the run-time scope (empty at start, widened by `grant_dir` and
// `grant_paths`), writes replace whole files and rename replaces its target.
//
// Test hooks (all optional):
//   api.faults = (op, path, extra) => text | undefined   // reject one fs call
//   api.refuseGrant = (dir) => text | undefined          // refuse grant_dir
//   api.dialogAnswers.push(value)                        // next dialog.open answer
//   api.invoked                                          // [{command, args}]
//   api.emitted                                          // [{event, payload}]
//   api.hostEmit(name, payload)                          // host → page event
//   api.commands[name] = async (args) => value           // add or replace a command
//   api.stats.ops                                        // fs call counts by op
import fs from 'node:fs';
import os from 'node:os';
import nodePath from 'node:path';
import { crc32 } from './zip-fixtures.js';

const SCOPE_REFUSAL = '不在允许的范围内';

function text(e) {
  if (e == null) return 'unknown error';
  if (typeof e === 'string') return e;
  return e.message || String(e);
}

function toBytes(data) {
  if (data instanceof Uint8Array) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return Buffer.from(new Uint8Array(data));
  if (Array.isArray(data)) return Buffer.from(data);
  if (data && ArrayBuffer.isView(data)) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  throw new Error('writeFile: unsupported data');
}

// The canonical form of a path whose tail may not exist yet: the deepest
// existing ancestor is resolved (links included), the rest appended.
function canonical(p) {
  let cur = nodePath.resolve(p);
  const rest = [];
  for (;;) {
    try {
      const real = fs.realpathSync(cur);
      return rest.length ? nodePath.join(real, ...rest.reverse()) : real;
    } catch {
      const parent = nodePath.dirname(cur);
      if (parent === cur) return nodePath.resolve(p);
      rest.push(nodePath.basename(cur));
      cur = parent;
    }
  }
}

function inside(child, base) {
  if (child === base) return true;
  const b = base.endsWith(nodePath.sep) ? base : base + nodePath.sep;
  return child.startsWith(b);
}

export function createPageApi(options = {}) {
  const root = options.root || fs.mkdtempSync(nodePath.join(os.tmpdir(), 'qlm-pageapi-'));
  const home = nodePath.join(root, 'home');
  const documents = nodePath.join(home, 'Documents');
  const configDir = nodePath.join(root, 'config');
  const appDataDir = nodePath.join(root, 'appdata');
  for (const d of [home, documents, configDir, appDataDir]) fs.mkdirSync(d, { recursive: true });

  const scopeDirs = new Set();
  const scopeFiles = new Set();
  const listeners = new Map();
  const stats = { ops: {} };

  const api = {
    root, home, documents, configDir, appDataDir,
    faults: null,
    refuseGrant: null,
    dialogAnswers: [],
    invoked: [],
    emitted: [],
    opened: [],
    stats,
  };

  function count(op) { stats.ops[op] = (stats.ops[op] || 0) + 1; }

  function inScope(p) {
    const c = canonical(p);
    if (scopeFiles.has(c)) return true;
    for (const d of scopeDirs) if (inside(c, d)) return true;
    return false;
  }

  // Every fs member: absolute path, scope check, optional injected fault.
  function guard(op, p, extra) {
    count(op);
    if (typeof p !== 'string' || !nodePath.isAbsolute(p)) throw 'path must be absolute: ' + String(p);
    if (!inScope(p)) throw 'path ' + p + ' ' + SCOPE_REFUSAL;
    if (typeof api.faults === 'function') {
      const f = api.faults(op, p, extra);
      if (f) throw typeof f === 'string' ? f : text(f);
    }
  }

  function wrap(op, fn) {
    return async (...args) => {
      try { return await fn(...args); } catch (e) { throw text(e); }
    };
  }

  const fsApi = {
    exists: wrap('exists', async (p) => { guard('exists', p); return fs.existsSync(p); }),
    mkdir: wrap('mkdir', async (p, o) => { guard('mkdir', p); fs.mkdirSync(p, { recursive: !!(o && o.recursive) }); }),
    readDir: wrap('readDir', async (p) => {
      guard('readDir', p);
      return fs.readdirSync(p, { withFileTypes: true }).map((d) => {
        const e = { name: d.name, isFile: d.isFile(), isDirectory: d.isDirectory(), isSymlink: d.isSymbolicLink() };
        if (e.isFile) {
          // As the host: regular files come with their size and age.
          try { const st = fs.lstatSync(nodePath.join(p, d.name)); e.size = st.size; e.mtime = Math.floor(st.mtimeMs); } catch { /* vanished */ }
        }
        return e;
      });
    }),
    readFile: wrap('readFile', async (p) => { guard('readFile', p); return new Uint8Array(fs.readFileSync(p)); }),
    // as the host's text read: a leading byte-order mark dropped, invalid UTF-8 as U+FFFD
    readTextFile: wrap('readTextFile', async (p) => { guard('readTextFile', p); return new TextDecoder().decode(fs.readFileSync(p)); }),
    remove: wrap('remove', async (p, o) => {
      guard('remove', p);
      const st = fs.lstatSync(p);
      if (st.isDirectory()) {
        if (o && o.recursive) fs.rmSync(p, { recursive: true, force: true });
        else fs.rmdirSync(p);
      } else fs.unlinkSync(p);
    }),
    rename: wrap('rename', async (from, to) => { guard('rename', from, to); guard('rename', to, from); fs.renameSync(from, to); }),
    stat: wrap('stat', async (p) => {
      guard('stat', p);
      const l = fs.lstatSync(p);
      const s = l.isSymbolicLink() ? fs.statSync(p) : l;
      return { size: s.size, mtime: s.mtimeMs, isFile: s.isFile(), isDirectory: s.isDirectory(), isSymlink: l.isSymbolicLink() };
    }),
    writeFile: wrap('writeFile', async (p, data, o) => {
      guard('writeFile', p, data);
      const b = toBytes(data);
      if (o && o.append) fs.appendFileSync(p, b); else fs.writeFileSync(p, b);
    }),
    writeBase64: wrap('writeBase64', async (p, b64, o) => {
      guard('writeBase64', p, b64);
      const t = String(b64);
      // as the host: whole groups of four, Base64 characters only
      if (t.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(t)) throw 'invalid args base64 for command fs.writeFile: expected Base64 text';
      const b = Buffer.from(t, 'base64');
      if (o && o.append) fs.appendFileSync(p, b); else fs.writeFileSync(p, b);
    }),
    writeTextFile: wrap('writeTextFile', async (p, t, o) => {
      guard('writeTextFile', p, t);
      if (o && o.append) fs.appendFileSync(p, String(t)); else fs.writeFileSync(p, String(t));
    }),
    // As the host: a Blob's bytes written whole (sync and all).
    writeBlob: wrap('writeBlob', async (p, blob, o) => {
      guard('writeBlob', p, { sync: !(o && o.sync === false), append: !!(o && o.append) });
      const b = Buffer.from(await blob.arrayBuffer());
      if (o && o.append) fs.appendFileSync(p, b); else fs.writeFileSync(p, b);
    }),
    // Nothing to do on a test's disk but the checks.
    syncFs: wrap('syncFs', async (p) => { guard('syncFs', p); if (!fs.statSync(p).isDirectory()) throw '同步磁盘失败：' + p; }),
    crc32: wrap('crc32', async (p) => {
      guard('crc32', p);
      const b = fs.readFileSync(p);
      return { size: b.length, crc: crc32(b) };
    }),
    // As the host: every source checked and read before the first byte is
    // appended; a file that is no longer its given size (or CRC) is refused.
    appendParts: wrap('appendParts', async (p, parts, o) => {
      guard('appendParts', p, parts);
      const add = [];
      for (const x of parts || []) {
        if (x && typeof x.from === 'string') {
          guard('appendParts', x.from, p);
          const b = fs.readFileSync(x.from);
          if (b.length !== x.size || (x.crc != null && crc32(b) !== x.crc)) throw '读取文件失败：' + x.from + '（文件已改变）';
          add.push(b);
        } else add.push(toBytes(x));
      }
      for (const b of add) fs.appendFileSync(p, b);
    }),
  };

  const pathApi = {
    sep: '/',
    resolve: async (...parts) => nodePath.resolve(...parts),
    join: async (...parts) => nodePath.join(...parts),
    dirname: async (p) => nodePath.dirname(p),
    basename: async (p, ext) => nodePath.basename(p, ext),
    extname: async (p) => nodePath.extname(p),
    normalize: async (p) => nodePath.normalize(p),
    isAbsolute: async (p) => nodePath.isAbsolute(p),
    appConfigDir: async () => configDir,
    appDataDir: async () => appDataDir,
    documentDir: async () => documents,
    homeDir: async () => home,
  };

  function grantDirScope(dir) {
    scopeDirs.add(canonical(dir));
  }

  // Commands the file store and its neighbours use; answers and refusal
  // texts as the host gives them.
  const commands = {
    async grant_dir({ dir, record } = {}) {
      if (typeof dir !== 'string' || !nodePath.isAbsolute(dir)) throw '资料目录必须是绝对路径';
      const refused = typeof api.refuseGrant === 'function' ? api.refuseGrant(dir) : null;
      if (refused) throw refused;
      fs.mkdirSync(dir, { recursive: true });
      grantDirScope(dir);
      if (record !== false) {
        try { fs.writeFileSync(nodePath.join(configDir, 'data-dir.txt'), dir); } catch { /* ignored */ }
      }
      return dir;
    },
    async grant_paths({ paths } = {}) {
      const out = [];
      for (const p of Array.isArray(paths) ? paths : []) {
        if (typeof p !== 'string' || !nodePath.isAbsolute(p)) continue;
        let isDir = false;
        try { isDir = fs.statSync(p).isDirectory(); } catch { /* file or missing */ }
        if (isDir) scopeDirs.add(canonical(p)); else scopeFiles.add(canonical(p));
        out.push(p);
      }
      return out;
    },
    async copy_tree({ src, dst } = {}) {
      let srcOk = false;
      try { srcOk = fs.statSync(src).isDirectory(); } catch { /* missing */ }
      if (!srcOk) throw '源目录不存在';
      if (inside(canonical(dst), canonical(src))) throw '目标不能放在源目录里面';
      try { if (fs.readdirSync(dst).length > 0) throw new Error('nonempty'); } catch (e) {
        if (e && e.message === 'nonempty') throw '目标目录不是空目录';
      }
      fs.mkdirSync(dst, { recursive: true });
      let n = 0;
      const walk = (from, to) => {
        fs.mkdirSync(to, { recursive: true });
        for (const d of fs.readdirSync(from, { withFileTypes: true })) {
          if (d.name === 'trash' || d.isSymbolicLink()) continue;
          const a = nodePath.join(from, d.name);
          const b = nodePath.join(to, d.name);
          if (d.isDirectory()) walk(a, b); else { fs.copyFileSync(a, b); n += 1; }
        }
      };
      walk(src, dst);
      return n;
    },
    async open_app_data_dir() {
      let dir = '';
      try { dir = fs.readFileSync(nodePath.join(configDir, 'data-dir.txt'), 'utf8').trim(); } catch { /* none */ }
      if (!dir || !fs.existsSync(dir)) dir = appDataDir;
      fs.mkdirSync(dir, { recursive: true });
      api.opened.push(dir);
      return dir;
    },
    async open_data_subpath({ rel } = {}) {
      let base = '';
      try { base = fs.readFileSync(nodePath.join(configDir, 'data-dir.txt'), 'utf8').trim(); } catch { /* none */ }
      if (!base) base = appDataDir;
      const cb = fs.realpathSync(base);
      const target = fs.realpathSync(nodePath.join(cb, String(rel || '').replace(/^\/+/, '')));
      if (!inside(target, cb)) throw '路径不在资料目录内';
      if (!fs.statSync(target).isDirectory()) throw '不是文件夹';
      api.opened.push(target);
      return target;
    },
  };
  api.commands = commands;

  const core = {
    async invoke(command, args) {
      api.invoked.push({ command, args });
      const fn = commands[command];
      if (!fn) throw 'Command ' + command + ' not found';
      try { return await fn(args || {}); } catch (e) { throw text(e); }
    },
  };

  const event = {
    async listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => { event.unlisten(name, handler); };
    },
    async unlisten(name, handler) {
      const set = listeners.get(name);
      if (set) set.delete(handler);
    },
    async emit(name, payload) {
      api.emitted.push({ event: name, payload });
      deliver(name, payload);
    },
  };

  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try { h({ event: name, payload }); } catch { /* a handler's throw stays in the page */ }
    }
  }

  // Host → page: delivered like the shell's events.
  api.hostEmit = (name, payload) => deliver(name, payload);
  api.listenerCount = (name) => (listeners.get(name) ? listeners.get(name).size : 0);
  // Host-side view of page emits: resolves with the next payload of `name`.
  api.nextEmit = (name, timeoutMs = 2000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => { event.unlisten(name, h); reject(new Error('no ' + name + ' within ' + timeoutMs + ' ms')); }, timeoutMs);
    const h = ({ payload }) => { clearTimeout(t); event.unlisten(name, h); resolve(payload); };
    event.listen(name, h);
  });

  const dialog = {
    async open() { return api.dialogAnswers.length ? api.dialogAnswers.shift() : null; },
    async save() { return api.dialogAnswers.length ? api.dialogAnswers.shift() : null; },
    async message() { return null; },
  };

  api.page = {
    core, event, path: pathApi, fs: fsApi, dialog,
    window: { current: async () => ({ label: 'main', title: '', x: 0, y: 0, width: 1440, height: 900, scaleFactor: 1,
      isMaximized: false, isMinimized: false, isFullscreen: false, isVisible: true, isFocused: true }) },
    http: {},
    app: { getName: async () => 'orvelle', getVersion: async () => '3.26.154' },
    notification: {}, log: {}, updater: {}, dpi: {}, image: {}, menu: {}, mocks: {}, tray: {}, webview: {}, webviewWindow: {},
  };

  // Direct scope widening for tests that skip grant_dir.
  api.allow = (dir) => grantDirScope(dir);

  api.install = (target = globalThis) => {
    target.__ORVELLE__ = api.page;
    if (target.window && target.window !== target) target.window.__ORVELLE__ = api.page;
    return api.page;
  };
  api.uninstall = (target = globalThis) => {
    if (target.__ORVELLE__ === api.page) delete target.__ORVELLE__;
  };
  api.cleanup = () => {
    if (!options.root) fs.rmSync(root, { recursive: true, force: true });
  };

  return api;
}

export default createPageApi;
