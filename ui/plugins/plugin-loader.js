// The plugin loader and the start-up loading of plugins. Plugin code is not
// part of the application: it comes at run time from the interface files'
// own `/plugins/` list, from developer folders (developer mode only), from
// the installed list that the market client and the code backup write, and
// from plugin folders of the data directory. The loader turns each into a
// page script, checking every source but the developer's own folder: an
// installed folder plugin runs only when its main script (and its style
// sheet) match the SHA-256 digests of the installed list, an installed
// single script only when it matches its integrity value. For an id that the
// installed list names, that list's entry and digests win over whatever a
// folder's own manifest says. A script registers itself with the plugin host
// while it runs; the loader checks afterwards that it did. The checks decide
// which code runs, not what it may do: a loaded script has the page's full
// rights, the configured keys included.
//
// Publishes: QLMRuntimePluginLoader {source, verifyCode, integrityOf, sha256Hex,
//   textMatches, compareVersions, loadBuiltin, loadExternal, loadLocal, loadFolder,
//   listFolderEntries, applyStyleFor, removeStyle, startup, ensureLoaded,
//   runtime, timing}; QLMBootHooks.pluginStartup (chained).
// Reads (at call time, each optional): QLMPluginHost, QLMStorageFile
//   (enabled, plugins: fileAddress for the files the host serves, readBinary
//   for folder files, else readFile; logLine),
//   QLMRuntimePluginMarket (recoverSwap), the start's record (lsGet, lsSet).

const g = globalThis;
const BLOB_REVOKE_MS = 30000;
const FOLDER_RE = /^[A-Za-z0-9][A-Za-z0-9._-]{1,63}$/;
const MAIN_RE = /^[A-Za-z0-9._-]+\.js$/;
const FILE_RE = /^[A-Za-z0-9._-]+$/;
const INTEGRITY_RE = /^sha(256|384|512)-[A-Za-z0-9+/]{40,}={0,2}$/;
const TAG = '[qlm][plugins]';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (v == null ? '' : String(v));
const msgOf = (e) => (e && typeof e === 'object' && e.message ? e.message : text(e) || '未知错误');

function host() {
  const H = g.QLMPluginHost;
  return H && typeof H.list === 'function' ? H : null;
}

// ---------------------------------------------------------------- digests

const enc = new TextEncoder();

// Texts are digested as their UTF-8 bytes; bytes as they are.
const toBytes = (v) => (v instanceof Uint8Array ? v : typeof v === 'string' ? enc.encode(v) : v instanceof ArrayBuffer ? new Uint8Array(v) : enc.encode(text(v)));

async function digestOf(name, data) {
  return new Uint8Array(await g.crypto.subtle.digest(name, toBytes(data)));
}

// The checks the market client makes at install and the start makes here are
// these same functions, so a plugin accepted at install is accepted at start.
async function sha256Hex(data) {
  const d = await digestOf('SHA-256', data);
  let s = '';
  for (let i = 0; i < d.length; i++) s += d[i].toString(16).padStart(2, '0');
  return s;
}

function base64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// Digests are taken of a file's bytes as they are, while reading a file as
// text (the host's text read, a UTF-8 decoder) drops a leading byte-order
// mark: a text that fails a digest's test is tested again with the mark put
// back, so only such a text pays for a second digest.
async function asReadOrMarked(data, test) {
  if (await test(data)) return true;
  return typeof data === 'string' && test('\uFEFF' + data);
}

// Whether the integrity value is the digest of the code's UTF-8 bytes. The
// digest it names is used (sha256, sha384 or sha512); anything else fails.
async function verifyCode(code, integrity) {
  const m = /^sha(256|384|512)-(.+)$/.exec(text(integrity).trim());
  if (!m) return false;
  try {
    const data = typeof code === 'string' || code instanceof Uint8Array ? code : text(code);
    return await asReadOrMarked(data, async (d) => base64(await digestOf('SHA-' + m[1], d)) === m[2]);
  } catch { return false; }
}

// Whether a text (or bytes) is the file a hex SHA-256 digest names.
function textMatches(code, wantHex) {
  return asReadOrMarked(code, async (d) => (await sha256Hex(d)) === wantHex);
}

// The integrity value of a listed hex SHA-256 digest, or '' for a value
// that is not one.
function integrityOfHex(hex) {
  if (!/^[0-9a-f]{64}$/.test(hex)) return '';
  const b = new Uint8Array(32);
  for (let i = 0; i < 32; i++) b[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return 'sha256-' + base64(b);
}

// The integrity value ("sha256-" + Base64) of a verified text.
async function integrityOf(code) {
  return 'sha256-' + base64(await digestOf('SHA-256', code));
}

function compareVersions(a, b) {
  const pa = text(a == null || a === '' ? '0' : a).split('.');
  const pb = text(b == null || b === '' ? '0' : b).split('.');
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = parseInt(pa[i], 10);
    const y = parseInt(pb[i], 10);
    const xv = Number.isFinite(x) ? x : 0;
    const yv = Number.isFinite(y) ? y : 0;
    if (xv !== yv) return xv > yv ? 1 : -1;
  }
  return 0;
}

// ---------------------------------------------------------------- sources

function source() {
  const F = g.QLMStorageFile;
  if (!F) return null;
  try { if (typeof F.enabled === 'function' && !F.enabled()) return null; } catch { return null; }
  const p = F.plugins;
  return p && typeof p.read === 'function' ? p : null;
}

function logLine(line) {
  try {
    const F = g.QLMStorageFile;
    if (F && typeof F.logLine === 'function') F.logLine(line);
  } catch { /* the log is best effort */ }
}

// ---------------------------------------------------------------- running

function runScript(src, integrity) {
  return new Promise((resolve, reject) => {
    const doc = g.document;
    if (!doc || !doc.head) { reject(new Error('no document')); return; }
    const el = doc.createElement('script');
    el.async = false;
    if (integrity) {
      el.integrity = integrity;
      el.crossOrigin = 'anonymous';
    }
    el.onload = () => resolve(true);
    el.onerror = () => reject(new Error('script failed'));
    el.src = src;
    doc.head.appendChild(el);
  });
}

// The page's first blob pays a one-time set-up in the web engine (tens of
// milliseconds on a busy machine). A blob of one byte made when the start
// begins, while the lists are being read, pays it there instead of in the
// first plugin's run.
function warmBlobs() {
  try { if (typeof Blob === 'function') void new Blob([new Uint8Array(1)]); } catch { /* only a head start */ }
}

// Code runs from the very text or bytes that passed its digest, so a file
// changed on disk after it was read does not run. Bytes go into the blob as
// they are (no text round trip); the charset says how the page reads them.
function codeAddress(code) {
  return URL.createObjectURL(new Blob([code], { type: 'text/javascript;charset=utf-8' }));
}

// Runs checked scripts and settles their entries. A job is { entry, error }
// with either `code` (the checked text or bytes) or `src` and `integrity`
// (a script of the page's own files, or an installed plugin's file that the
// host serves and the engine checks against the listed digest; such a job
// has `retry`, which reads and checks the file as `code` would have been,
// so a failed load says why, and runs it when it passes). Making a blob address is a call that
// waits for the engine's IO thread: the addresses are made together, after
// every job was read and checked, when that thread has no file reads left to
// serve, not one by one between the reads. The scripts are then added in
// one go in the jobs' order, which is the order they run in (not async).
async function runJobs(jobs) {
  const urls = [];
  const srcs = jobs.map((job) => {
    if (job.code == null) return job.src;
    try {
      const url = codeAddress(job.code);
      urls.push(url);
      return url;
    } catch { return null; }
  });
  const failed = (job) => (job.retry ? runRetry(job) : failWith(job.entry, 'error', job.error));
  // A script's preload has served its turn once the script has loaded or
  // failed (the engine took the bytes, or will not).
  const runs = jobs.map((job, i) => (srcs[i] == null
    ? Promise.resolve(failWith(job.entry, 'error', job.error))
    : runScript(srcs[i], job.integrity || '').then(() => settle(job.entry), () => failed(job))
  ).finally(() => dropElement(job.preload)));
  try {
    return await Promise.all(runs);
  } finally {
    if (urls.length) setTimeout(() => { for (const u of urls) { try { URL.revokeObjectURL(u); } catch { /* gone */ } } }, BLOB_REVOKE_MS);
  }
}

async function runRetry(job) {
  let next;
  try { next = await job.retry(); } catch (e) { return failWith(job.entry, 'error', msgOf(e)); }
  return next ? (await runJobs([next]))[0] : false;
}

// A single load by hand: its checks, then its run.
async function runOne(job) {
  return job ? (await runJobs([job]))[0] : false;
}

function registered(id) {
  const H = host();
  try { return !!H && H.list().some((p) => text(p.id) === id); } catch { return false; }
}

function settle(entry) {
  entry.status = registered(text(entry.id)) ? 'loaded' : 'not-registered';
  entry.error = entry.status === 'loaded' ? null : '脚本已加载但插件未注册';
  return entry.status === 'loaded';
}

function failWith(entry, status, error) {
  entry.status = status;
  entry.error = error;
  return false;
}

// Each kind of entry is read and checked first (false: refused, the entry
// says why), which answers the job that runs it.
function prepareBuiltin(entry) {
  entry.status = 'loading';
  entry.error = null;
  return {
    entry, src: '/plugins/' + text(entry.file), integrity: text(entry.integrity),
    error: entry.integrity ? '脚本完整性校验失败（integrity 不符或加载失败）' : '脚本加载失败',
  };
}

async function loadBuiltin(entry) { return runOne(prepareBuiltin(entry)); }

async function prepareExternal(entry) {
  entry.status = 'loading';
  entry.error = null;
  const ops = source();
  if (!ops) return failWith(entry, 'error', '外部插件不可用');
  // An installed script runs only with a digest that vouches for it, however
  // this load was asked for.
  if (!text(entry.integrity)) return failWith(entry, 'bad-entry', 'integrity 缺失（拒绝加载）');
  let code;
  try { code = await ops.read(text(entry.file)); } catch (e) { return failWith(entry, 'error', '读取插件文件失败：' + msgOf(e)); }
  if (!(await verifyCode(code, entry.integrity))) return failWith(entry, 'error', '完整性校验失败（外部插件）');
  return { entry, code: text(code), error: '外部插件脚本执行失败' };
}

async function loadExternal(entry) { return runOne(await prepareExternal(entry)); }

function prepareLocal(entry) {
  entry.status = 'loading';
  entry.error = null;
  const code = text(entry.code);
  if (!code) return failWith(entry, 'error', '插件源码为空');
  return { entry, code, error: '本地插件脚本执行失败' };
}

async function loadLocal(entry) { return runOne(prepareLocal(entry)); }

async function fetchText(path, name) {
  const res = await g.fetch(path, { cache: 'no-store' });
  if (!res.ok) throw new Error('读取插件文件失败：' + name + '（HTTP ' + res.status + '）');
  return res.text();
}

// A style sheet read as bytes becomes text as a UTF-8 document would (a
// leading byte-order mark dropped, broken sequences replaced).
const asText = (v) => (v instanceof Uint8Array ? new TextDecoder('utf-8').decode(v) : text(v));

const styles = new Map(); // id → remembered style text
const sheets = new Map(); // id → the checked sheet the engine fetched (a link element, off while inactive)
const styleEls = new Map(); // id → the element in the page
// A sheet the engine fetches comes in under a media query that never
// matches, so that it applies at no moment before its plugin is active.
// Once parsed it stays in the page and is switched on and off as a sheet:
// a change of the element's media would have the engine fetch it again
// and replace the parsed sheet with a new one.
const SHEET_OFF = 'not all';

function switchSheet(el, on) {
  if (el.sheet) el.sheet.disabled = !on;
}

// Where the host serves a plugin's files, the engine fetches its style sheet
// and checks it against the listed digest, like the main script, and parses
// it while the other files are still coming: no style bytes pass through the
// page. → the link element once its sheet is in the page (not applying), or
// null when its load failed (nothing is left in the page).
function loadSheet(id, src, integrity) {
  return new Promise((resolve) => {
    const doc = g.document;
    if (!doc || !doc.head) { resolve(null); return; }
    const el = doc.createElement('link');
    el.rel = 'stylesheet';
    el.media = SHEET_OFF;
    el.setAttribute('data-plugin', id);
    el.integrity = integrity;
    el.crossOrigin = 'anonymous';
    const drop = () => {
      try { el.remove(); } catch { /* detached */ }
      resolve(null);
    };
    // Off as a sheet first, then without the query that kept it from
    // applying while it came.
    el.onload = () => {
      try {
        switchSheet(el, false);
        el.sheet.media.mediaText = '';
      } catch { drop(); return; }
      resolve(el);
    };
    el.onerror = drop;
    el.href = src;
    doc.head.appendChild(el);
  });
}

// A served main script is fetched while the style sheets are still coming
// (the host's reads and the engine's parsing of the sheets overlap), as a
// preload under the address and digest its script element will name: the
// element then takes the bytes the engine already holds and checked, and
// nothing runs before the element is added, after every plugin's files
// have passed. → the link element, or null.
function preloadScript(src, integrity) {
  const doc = g.document;
  if (!doc || !doc.head) return null;
  try {
    const el = doc.createElement('link');
    el.rel = 'preload';
    el.as = 'script';
    el.integrity = integrity;
    el.crossOrigin = 'anonymous';
    el.href = src;
    doc.head.appendChild(el);
    return el;
  } catch { return null; }
}

function dropElement(el) {
  if (el) { try { el.remove(); } catch { /* detached */ } }
}

// What a sheet's new load leaves of the plugin's earlier one: an element in
// the page stays until the next activation replaces it or a deactivation
// removes it; one that never applied goes now.
function forgetSheet(id) {
  styles.delete(id);
  const old = sheets.get(id);
  sheets.delete(id);
  if (old && old !== styleEls.get(id)) {
    try { old.remove(); } catch { /* detached */ }
  }
}

async function prepareFolder(entry) {
  const held = { preload: null };
  const job = await prepareFolderFiles(entry, held);
  // A plugin refused after its script's preload began leaves no preload.
  if (!job || job.preload !== held.preload) dropElement(held.preload);
  return job;
}

async function prepareFolderFiles(entry, held) {
  entry.status = 'loading';
  entry.error = null;
  const id = text(entry.id);
  const dir = text(entry.dir);
  const external = entry.source === 'external';
  try {
    const ops = external ? source() : null;
    // Data-directory files are read as bytes where the store offers it: the
    // digest is then of the bytes on disk, and nothing turns them into text
    // and back.
    const read = external
      ? async (name) => {
        if (ops && typeof ops.readBinary === 'function') {
          const b = await ops.readBinary(dir + '/' + name);
          return b instanceof ArrayBuffer ? new Uint8Array(b) : b;
        }
        if (!ops || typeof ops.readFile !== 'function') throw new Error('外部插件目录不可用');
        return ops.readFile(dir + '/' + name);
      }
      : (name) => fetchText('/plugins/' + dir + '/' + name, name);
    if (!external) {
      try {
        const m = JSON.parse(await read('manifest.json'));
        if (isObj(m)) {
          if (typeof m.main === 'string' && m.main) entry.main = m.main;
          if (typeof m.style === 'string' && m.style) entry.style = m.style;
          if (!text(entry.version) && m.version != null) entry.version = text(m.version);
        }
      } catch { /* no manifest: the entry's names stand */ }
    }
    const main = text(entry.main) || 'main.js';
    const hashes = isObj(entry.hashes) ? entry.hashes : null;
    const want = hashes && hashes[main] != null ? text(hashes[main]).toLowerCase() : '';
    // Data-directory code runs only under a digest from a list the user's
    // installs wrote.
    if (external && !want) return failWith(entry, 'bad-entry', '缺少文件哈希（拒绝加载）');
    const style = text(entry.style);
    const error = '插件脚本执行失败（' + id + '）';
    // The main script read and checked here, then run from those bytes.
    const readMain = async () => {
      const code = await read(main);
      if (want && !(await textMatches(code, want))) return failWith(entry, 'error', '完整性校验失败（' + main + ' 的 sha256 不符）');
      return { entry, code: code instanceof Uint8Array ? code : text(code), error };
    };
    // Where the host serves the data directory's plugin files, the engine
    // fetches the main script and checks it against the listed digest
    // itself (a file changed since its install does not run); the page
    // reads it only when that load fails, to say why. The query only keeps
    // an earlier version of the same address from being taken from a cache.
    const integrity = external ? integrityOfHex(want) : '';
    const servedAt = async (name, hex) => {
      if (!ops || typeof ops.fileAddress !== 'function') return null;
      let at = null;
      try { at = await ops.fileAddress(dir + '/' + name); } catch { at = null; }
      return at ? at + '?v=' + hex.slice(0, 16) : null;
    };
    const src = integrity ? await servedAt(main, want) : null;
    // A plugin refused once its script's load failed leaves no sheet behind.
    const retry = async () => {
      const next = await readMain().catch((e) => failWith(entry, 'error', msgOf(e)));
      if (!next) forgetSheet(id);
      return next;
    };
    const served = src ? { entry, src, integrity, error, retry, preload: null } : null;
    const wantCss = style && hashes && hashes[style] != null ? text(hashes[style]).toLowerCase() : '';
    // The style sheet the same way, when the script is served; a sheet whose
    // load fails is read as before, which says whether it was changed (the
    // plugin is refused) or is missing (no style).
    const cssIntegrity = served && wantCss ? integrityOfHex(wantCss) : '';
    const sheetSrc = cssIntegrity ? await servedAt(style, wantCss) : null;
    const readCss = () => read(style).catch(() => null);
    const cssP = !style ? null
      : sheetSrc ? loadSheet(id, sheetSrc, cssIntegrity).then((el) => (el ? { sheet: el } : readCss()))
        : readCss();
    // The scripts are asked for after the sheets, a turn later than every
    // plugin's sheet: the sheets' parsing is the longer work, and it can
    // begin while the scripts are still coming.
    if (served) {
      await null;
      served.preload = held.preload = preloadScript(src, integrity);
    }
    // Both files are read at once; an unreadable style sheet leaves no style.
    const [job, css] = await Promise.all([served || readMain(), cssP]);
    if (!job) return false;
    forgetSheet(id);
    if (css && css.sheet) {
      sheets.set(id, css.sheet);
    } else if (style) {
      if (css != null) {
        if (wantCss) {
          if (!(await textMatches(css, wantCss))) {
            // The main script's verdict comes first, as when it was read.
            if (served && !(await served.retry())) return false;
            return failWith(entry, 'error', '完整性校验失败（' + style + ' 的 sha256 不符）');
          }
          styles.set(id, asText(css));
        } else if (!external) {
          styles.set(id, asText(css));
        } else {
          logLine('plugin-style-unlisted id=' + id + ' style=' + style);
        }
      }
    }
    return job;
  } catch (e) {
    return failWith(entry, 'error', msgOf(e));
  }
}

async function loadFolder(entry) { return runOne(await prepareFolder(entry)); }

function applyStyleFor(pluginId) {
  const id = text(pluginId);
  const sheet = sheets.get(id);
  if (sheet) {
    if (styleEls.get(id) !== sheet) removeElement(id);
    switchSheet(sheet, true);
    styleEls.set(id, sheet);
    return;
  }
  const css = styles.get(id);
  const doc = g.document;
  if (css == null || !doc || !doc.head) return;
  // Asked again for a sheet already in the page (the host's activation hook
  // and the loader both ask): nothing to redo.
  const had = styleEls.get(id);
  if (had && had.isConnected && had.textContent === css && had.sheet) return;
  removeElement(id);
  const el = doc.createElement('style');
  el.setAttribute('data-plugin', id);
  el.textContent = css;
  doc.head.appendChild(el);
  if (!el.sheet && doc.body) doc.body.appendChild(el);
  styleEls.set(id, el);
  if (!el.sheet) {
    const line = 'plugin-style-no-sheet id=' + id;
    logLine(line);
    try { console.warn('[qlm] ' + line, '（样式未参与计算：检查 CSP nonce / 挂载位置）'); } catch { /* no console */ }
  }
}

function removeElement(id) {
  const el = styleEls.get(id);
  if (el) {
    if (el === sheets.get(id)) switchSheet(el, false);
    else { try { el.remove(); } catch { /* detached */ } }
    styleEls.delete(id);
  }
}

function removeStyle(pluginId) { removeElement(text(pluginId)); }

// `skip`: ids whose folders need no look (the start passes the ids the
// installed list names, whose entries a folder never replaces).
async function listFolderEntries(skip) {
  return folderEntriesOf(await folderNames(source()), skip);
}

async function folderNames(ops) {
  if (!ops || typeof ops.listDirs !== 'function') return [];
  try { return await ops.listDirs(); } catch { return []; }
}

async function folderEntriesOf(dirs, skip) {
  const ops = source();
  if (!ops) return [];
  const ids = (Array.isArray(dirs) ? dirs : []).map((d) => text(d && d.id)).filter((id) => id && !(skip && skip.has(id)));
  const found = await Promise.all(ids.map(async (id) => {
    let m;
    try { m = JSON.parse(await ops.readFile(id + '/manifest.json')); } catch { return null; }
    if (!isObj(m) || text(m.id) !== id) return null;
    return {
      id, dir: id, main: typeof m.main === 'string' && m.main ? m.main : 'main.js',
      style: typeof m.style === 'string' ? m.style : '', version: m.version == null ? '' : text(m.version),
      files: isObj(m.files) ? m.files : null, source: 'external',
    };
  }));
  return found.filter(Boolean);
}

// ---------------------------------------------------------------- start-up

const runtime = [];
let started = null;

function keyAccess(ctx) {
  const c = ctx || (g.QLMBoot && g.QLMBoot.ctx) || {};
  return {
    get: (k, f) => { try { return typeof c.lsGet === 'function' ? c.lsGet(k, f) : f; } catch { return f; } },
    set: (k, v) => { try { return typeof c.lsSet === 'function' ? c.lsSet(k, v) : false; } catch { return false; } },
  };
}

async function builtinList() {
  try {
    if (typeof g.fetch !== 'function') return [];
    const res = await g.fetch('/plugins/index.json', { cache: 'no-store' });
    if (!res.ok) return [];
    const v = JSON.parse(await res.text());
    if (Array.isArray(v)) return v;
    if (isObj(v) && Array.isArray(v.plugins)) return v.plugins;
  } catch { /* no built-in plugins */ }
  return [];
}

function makeEntry(e) {
  const folder = !!text(e.dir);
  const main = folder ? (text(e.main) || 'main.js') : '';
  return {
    id: text(e.id),
    dir: folder ? text(e.dir) : '',
    main,
    style: folder ? text(e.style) : '',
    hashes: isObj(e.files) ? { ...e.files } : (isObj(e.hashes) ? { ...e.hashes } : null),
    file: folder ? text(e.dir) + '/' + main : text(e.file),
    version: text(e.version),
    integrity: folder ? '' : text(e.integrity),
    status: 'loading',
    error: null,
    code: e.source === 'local' ? text(e.code) : '',
    source: e.source,
  };
}

// → the entry's job, or false when it is refused (the entry says why).
async function decide(entry) {
  if (!entry.id) return failWith(entry, 'bad-entry', 'id 缺失');
  if (!host()) { entry.status = 'idle'; return false; }
  if (entry.dir) {
    if (!FOLDER_RE.test(entry.dir) || !MAIN_RE.test(entry.main)) return failWith(entry, 'bad-entry', '目录或入口名不合法');
    if (!entry.hashes || entry.hashes[entry.main] == null || entry.hashes[entry.main] === '') {
      return failWith(entry, 'bad-entry', '缺少文件哈希（拒绝加载）');
    }
    return prepareFolder(entry);
  }
  if (!FILE_RE.test(entry.file)) return failWith(entry, 'bad-entry', '文件名不合法');
  if (entry.source !== 'local') {
    if (!entry.integrity) return failWith(entry, 'bad-entry', 'integrity 缺失（拒绝加载）');
    if (!INTEGRITY_RE.test(entry.integrity)) return failWith(entry, 'bad-entry', 'integrity 格式不合法');
  }
  if (entry.source === 'local') return prepareLocal(entry);
  if (entry.source === 'external') return prepareExternal(entry);
  return prepareBuiltin(entry);
}

// Plugin styles follow activation: a plugin's sheet is in the page exactly
// while the plugin is active.
let styleWatch = null;
function watchStyles() {
  const H = host();
  if (!H || styleWatch || typeof H.on !== 'function') return;
  styleWatch = H.on((ev) => {
    if (!ev || ev.kind !== 'lifecycle') return;
    if (ev.active) applyStyleFor(ev.id); else removeStyle(ev.id);
  });
}

// When the last start-up loading began and ended (page clock, ms): what the
// start-up benchmark reads.
let timing = null;
const clock = () => (g.performance && typeof g.performance.now === 'function' ? g.performance.now() : Date.now());

async function runStartup(ctx) {
  timing = { startedAt: clock(), endedAt: null, entries: 0 };
  warmBlobs();
  try {
    return await loadAll(ctx);
  } finally {
    timing.endedAt = clock();
    timing.entries = runtime.length;
  }
}

// Ids are sorted by locale comparison. Sorting with the text method's
// comparison took about ten milliseconds at start (the page's language
// being Chinese, its collation is set up on that first use); one comparator
// made while the lists are on their way from the host costs next to
// nothing, and compares the same.
function idCollation() {
  try {
    if (typeof Intl === 'object' && Intl && typeof Intl.Collator === 'function') return new Intl.Collator().compare;
  } catch { /* the text method's own comparison */ }
  return (a, b) => a.localeCompare(b);
}

async function loadAll(ctx) {
  const keys = keyAccess(ctx);
  const ops = source();
  const dev = keys.get('qlm_plugin_dev', false);
  const devMode = !!ops && (dev === true || dev === 'true' || dev === 1 || dev === '1');
  // The lists are independent reads, each a round trip to the host: they are
  // asked for at once. Only the data directory's ones wait, for the recovery
  // below.
  const builtinP = builtinList();
  const dataLists = (async () => {
    if (!ops) return { installed: [], dirs: [], locals: null };
    // A plugin update that a kill cut off is finished or undone before the
    // installed list and the folders are read.
    const market = g.QLMRuntimePluginMarket;
    if (market && typeof market.recoverSwap === 'function') {
      try { await market.recoverSwap(); } catch (e) { console.warn(TAG, 'recover', e); }
    }
    const [installed, dirs, locals] = await Promise.all([
      (async () => { try { const v = await ops.manifest(); return Array.isArray(v) ? v.filter(isObj) : []; } catch { return []; } })(),
      folderNames(ops),
      devMode ? (async () => { try { const v = await ops.listLocal(); return Array.isArray(v) ? v : []; } catch { return []; } })() : null,
    ]);
    return { installed, dirs, locals };
  })();
  const compareIds = idCollation();
  const [builtin, { installed, dirs, locals }] = await Promise.all([builtinP, dataLists]);
  const byId = new Map();
  for (const e of builtin) if (isObj(e)) byId.set(text(e.id), { ...e, source: 'builtin' });
  if (devMode) {
    keys.set('qlm_plugin_dev_count', locals.length);
    for (const l of locals) {
      if (!isObj(l) || !text(l.id)) continue;
      byId.set(text(l.id), { id: text(l.id), file: 'plugin.js', version: 'dev', source: 'local', code: text(l.code) });
    }
  }
  const listed = new Set();
  for (const e of installed) {
    const id = text(e.id);
    if (!id) continue;
    listed.add(id);
    const cur = byId.get(id);
    if (!cur || compareVersions(e.version, cur.version) >= 0) byId.set(id, { ...e, source: 'external' });
  }
  // The installed list vouches for its ids; a folder's own manifest never
  // replaces that entry or its digests.
  for (const e of await folderEntriesOf(dirs, listed)) {
    if (listed.has(e.id)) continue;
    const cur = byId.get(e.id);
    if (!cur || compareVersions(e.version, cur.version) >= 0) byId.set(e.id, e);
  }
  let state = keys.get('qlm_plugins', {});
  if (!isObj(state)) state = {};
  if (!byId.size) return runtime;

  const entries = Array.from(byId.entries())
    .sort((a, b) => compareIds(a[0], b[0]))
    .map(([, e]) => makeEntry(e));
  for (const e of entries) runtime.push(e);
  watchStyles();
  // Every entry is read and checked before any of them runs (see runJobs).
  const jobs = await Promise.all(entries.map((e) => decide(e).catch((err) => failWith(e, 'error', msgOf(err)))));
  await runJobs(jobs.filter(Boolean));

  const H = host();
  for (const e of entries) {
    if (e.status !== 'loaded' || !H) continue;
    const st = state[e.id];
    try {
      if (!isObj(st) || st.enabled !== false) H.setEnabled(e.id, true);
      else if (H.isEnabled(e.id)) H.setEnabled(e.id, false);
    } catch (err) { console.warn(TAG, 'enable', e.id, err); }
  }
  const status = runtime.map((e) => ({ id: e.id, status: e.status, source: e.source, error: e.error ? text(e.error) : '' }));
  try { keys.set('qlm_plugin_load_status', JSON.stringify(status)); } catch { /* guarded */ }
  try { if (H && typeof H.emit === 'function') H.emit('runtime-plugins-loaded', { plugins: status }); } catch { /* guarded */ }
  return runtime;
}

async function ensureLoaded(pluginId) {
  const id = text(pluginId);
  const entry = runtime.find((e) => e.id === id);
  if (!entry) return { ok: false, error: '远程插件清单里没有：' + id };
  if (entry.status === 'loaded') return { ok: true };
  if (!entry.integrity) return { ok: false, error: text(entry.error) || 'integrity 缺失（拒绝加载）' };
  const ok = await loadBuiltin(entry);
  if (!ok) return { ok: false, error: text(entry.error) || '脚本已加载但插件未注册' };
  const H = host();
  let r;
  try { r = H ? H.setEnabled(id, true) : { ok: false }; } catch (e) { r = { ok: false, error: msgOf(e) }; }
  if (!r || r.ok === false) return { ok: false, error: text(r && r.error) || '启用失败' };
  return { ok: true };
}

// The start's hook: runs once, without the start waiting for it.
function startup(ctx) {
  if (ctx && typeof ctx === 'object') {
    ctx.wRuntimePlugins = runtime;
    ctx.wEnsurePluginLoaded = ensureLoaded;
  }
  if (!started) {
    started = runStartup(ctx).catch((e) => { console.warn(TAG, 'startup', e); return runtime; });
  }
  return started;
}

const QLMRuntimePluginLoader = {
  source, verifyCode, integrityOf, sha256Hex, textMatches, compareVersions,
  loadBuiltin, loadExternal, loadLocal, loadFolder, listFolderEntries,
  applyStyleFor, removeStyle, startup, ensureLoaded,
  runtime: () => runtime,
  timing: () => (timing ? { ...timing } : null),
};

const hooks = isObj(g.QLMBootHooks) ? g.QLMBootHooks : {};
const before = typeof hooks.pluginStartup === 'function' ? hooks.pluginStartup : null;
hooks.pluginStartup = (ctx) => {
  if (before) { try { before(ctx); } catch (e) { console.warn(TAG, e); } }
  return startup(ctx);
};
g.QLMBootHooks = hooks;
g.QLMRuntimePluginLoader = QLMRuntimePluginLoader;
export { QLMRuntimePluginLoader };
