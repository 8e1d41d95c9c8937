// The plugin market client: reads the market's index, installs a market
// plugin into the data directory's `plugins` folder (a ZIP package unpacked
// into a folder of its own, or a single script) and removes installed ones.
// Installing never runs plugin code; it takes effect at the next start, when
// the loader checks every file against the digests written here into
// `plugins/index.json`.
//
// What is installed must be exactly what the market vouched for: an entry
// without a digest is refused, every download is checked before anything is
// written, downloads stop at a size limit, and package files are read with
// the package limits as caps on the inflated bytes. An update replaces the
// plugin's folder so that any failure, up to and including the write of the
// installed list, leaves the previous version in place, and a start after a
// kill in the middle of it finishes or undoes it. Installs and uninstalls
// run one at a time.
//
// Publishes: QLMRuntimePluginMarket {list, cached, installed, install,
//   uninstall, recoverSwap, indexUrl, _internals}.
// Reads (at call time, each optional): QLMStorageFile (enabled, plugins),
//   QLMStorageNotices (push: a cut-off change that cannot be applied),
//   QLMStorageZip (wZipParseEntries, wZipReadEntry), QLMBoot.ctx (lsGet,
//   lsSet), QLMRuntimePluginLoader (sha256Hex, verifyCode, integrityOf),
//   the shell's page API (`__ORVELLE__`: app.marketIndex, http.fetch).

const g = globalThis;
const MiB = 1048576;
const DEFAULT_INDEX = 'https://market.orvelle.app/index.json';
const CACHE_KEY = 'qlm_market_cache';
const MAX_FILES = 200;
const MAX_FILE_BYTES = 2 * MiB;
const MAX_TOTAL_BYTES = 10 * MiB;
// Download limits: a package is at most its contents plus the archive's
// own overhead; a script and the index are small documents.
const DOWNLOAD_LIMIT = { package: 11 * MiB, script: 2 * MiB, index: 4 * MiB };
const TOO_LARGE = '下载失败：超过大小上限';
const NO_DIGEST = '市场条目缺少校验摘要（拒绝安装）';
const PLUGIN_ID_RE = /^[a-z][a-z0-9-]{2,31}$/;
const ENTRY_RE = /^(manifest\.json|main\.js|styles\.css|assets\/[A-Za-z0-9._-]{1,80})$/;
const SCRIPT_NAME_RE = /^[A-Za-z0-9._-]+\.js$/;
const HEX_RE = /^[0-9a-f]{64}$/;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (v == null ? '' : String(v));
const msgOf = (e) => (e && typeof e === 'object' && e.message ? e.message : text(e) || '未知错误');

// ---------------------------------------------------------------- helpers

function folderOps() {
  const F = g.QLMStorageFile;
  if (!F) return null;
  try { if (typeof F.enabled === 'function' && !F.enabled()) return null; } catch { return null; }
  const p = F.plugins;
  return p && typeof p.read === 'function' ? p : null;
}

function zip() {
  const Z = g.QLMStorageZip;
  return Z && typeof Z.wZipParseEntries === 'function' && typeof Z.wZipReadEntry === 'function' ? Z : null;
}

function hostApi() {
  const h = g.__ORVELLE__;
  return h && typeof h === 'object' ? h : null;
}

// The start's record (its key access), once the start has begun.
function startRecord() {
  const boot = g.QLMBoot;
  const rec = boot && typeof boot === 'object' ? boot.ctx : null;
  return rec && typeof rec === 'object' ? rec : {};
}

function keyStore() {
  const c = startRecord();
  if (typeof c.lsGet === 'function' && typeof c.lsSet === 'function') return { get: c.lsGet, set: c.lsSet };
  return {
    get(key, fallback) {
      try { const raw = g.localStorage.getItem(key); return raw == null || raw === '' ? fallback : JSON.parse(raw); } catch { return fallback; }
    },
    set(key, value) {
      try { g.localStorage.setItem(key, JSON.stringify(value)); return true; } catch { return false; }
    },
  };
}

// Digests and integrity values are the loader's, so what an install accepts
// the start accepts too.
function loaderOf() {
  const L = g.QLMRuntimePluginLoader;
  if (!L || typeof L.sha256Hex !== 'function' || typeof L.verifyCode !== 'function' || typeof L.integrityOf !== 'function'
    || typeof L.textMatches !== 'function') {
    throw new Error('插件加载器未就绪');
  }
  return L;
}
const sha256Hex = (data) => loaderOf().sha256Hex(data);
const integrityMatches = (code, integrity) => loaderOf().verifyCode(code, integrity);
// A decoded text against a digest of its file's bytes (a leading byte-order
// mark is gone from the text).
const textMatches = (code, hex) => loaderOf().textMatches(code, hex);

function lowerHex(v) { return text(v).trim().toLowerCase(); }

function tooLarge() {
  const e = new Error(TOO_LARGE);
  e.code = 'too-large';
  return e;
}
const isTooLarge = (e) => !!e && (e.code === 'too-large' || msgOf(e) === TOO_LARGE);

// ---------------------------------------------------------------- fetching

let indexAddress = null;

// The index address compiled into the desktop program (the test program
// points it at the loopback fake); the browser edition uses its own.
async function indexUrl() {
  if (indexAddress) return indexAddress;
  let url = '';
  const h = hostApi();
  try {
    if (h && h.app && typeof h.app.marketIndex === 'function') url = text(await h.app.marketIndex());
  } catch { url = ''; }
  indexAddress = /^https?:\/\//i.test(url) ? url : DEFAULT_INDEX;
  return indexAddress;
}

function resolveAgainstIndex(indexAddr, rel) {
  const base = indexAddr.replace(/index\.json(?:[?#].*)?$/, '');
  return new URL(text(rel), base).toString();
}

// The page's own request, read piece by piece so that it stops at the limit.
async function pageFetch(url, max) {
  if (typeof g.fetch !== 'function') throw new Error('fetch 不可用');
  const res = await g.fetch(url, { cache: 'no-store' });
  const declared = Number(res.headers && typeof res.headers.get === 'function' ? res.headers.get('content-length') : NaN);
  if (Number.isFinite(declared) && declared > max) {
    try { if (res.body && typeof res.body.cancel === 'function') await res.body.cancel(); } catch { /* gone */ }
    throw tooLarge();
  }
  if (!res.ok) {
    try { if (res.body && typeof res.body.cancel === 'function') await res.body.cancel(); } catch { /* gone */ }
    return { status: res.status, ok: false, bytes: new Uint8Array(0) };
  }
  let bytes;
  if (res.body && typeof res.body.getReader === 'function') {
    const reader = res.body.getReader();
    const parts = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > max) {
        try { await reader.cancel(); } catch { /* gone */ }
        throw tooLarge();
      }
      parts.push(value);
    }
    bytes = new Uint8Array(total);
    let at = 0;
    for (const p of parts) { bytes.set(p, at); at += p.length; }
  } else {
    bytes = new Uint8Array(await res.arrayBuffer());
    if (bytes.length > max) throw tooLarge();
  }
  return { status: res.status, ok: true, bytes };
}

// → {status, ok, bytes}. The host's HTTP client first (it keeps to the
// allow-list and stops at the byte limit); when it throws, the page's own
// request. A size refusal from either is final.
async function fetchLimited(url, max) {
  let hostMsg = '';
  const h = hostApi();
  if (h && h.http && typeof h.http.fetch === 'function') {
    try {
      const r = await h.http.fetch(url, { method: 'GET', maxBytes: max });
      const bytes = new Uint8Array(await r.arrayBuffer());
      if (bytes.length > max) throw tooLarge();
      return { status: r.status, ok: !!r.ok, bytes };
    } catch (e) {
      if (isTooLarge(e)) throw tooLarge();
      hostMsg = msgOf(e);
    }
  }
  try {
    return await pageFetch(url, max);
  } catch (e) {
    if (isTooLarge(e)) throw tooLarge();
    let why = '无法访问 ' + url;
    if (hostMsg) why += '（原生 HTTP：' + hostMsg + '）';
    why += '（网页请求：' + msgOf(e) + '）';
    throw new Error(why);
  }
}

// ---------------------------------------------------------------- the list

async function list() {
  const url = await indexUrl();
  const r = await fetchLimited(url, DOWNLOAD_LIMIT.index);
  if (!r.ok) throw new Error('市场不可达：HTTP ' + r.status);
  let doc;
  try { doc = JSON.parse(new TextDecoder().decode(r.bytes)); } catch (e) { throw new Error('市场清单解析失败：' + msgOf(e)); }
  const plugins = isObj(doc) && Array.isArray(doc.plugins) ? doc.plugins : [];
  if (plugins.length) {
    try { keyStore().set(CACHE_KEY, plugins); } catch { /* the cache is a convenience */ }
  }
  return plugins;
}

function cached() {
  try {
    const v = keyStore().get(CACHE_KEY, null);
    return Array.isArray(v) && v.length ? v : null;
  } catch { return null; }
}

async function installedList(ops) {
  try {
    const v = await ops.manifest();
    return Array.isArray(v) ? v.filter(isObj) : [];
  } catch { return []; }
}

async function installed() {
  const ops = folderOps();
  if (!ops) return [];
  return installedList(ops);
}

// The installed list as stored: a JSON array, two-space indentation and a
// final line break. Throws when it cannot be written.
async function writeInstalled(ops, entries) {
  await ops.writeFile('index.json', JSON.stringify(entries, null, 2) + '\n');
}

function withEntry(entries, entry) {
  return entries.filter((e) => text(e.id) !== entry.id).concat([entry]);
}

// ---------------------------------------------------------------- install

function safeEntryName(name) {
  const n = text(name);
  if (!n || n.length > 120 || n.startsWith('/') || n.includes('\\') || n.includes('..')) return false;
  return ENTRY_RE.test(n);
}

function fail(error) { return { ok: false, error }; }

// Each call of the host is a round trip: a package's files are written a
// few at a time. Rejects with the first failure once the started ones end.
const WRITE_CONCURRENCY = 8;
async function inParallel(items, limit, fn) {
  let next = 0;
  let failure = null;
  const worker = async () => {
    while (next < items.length && !failure) {
      const item = items[next++];
      try { await fn(item); } catch (e) { if (!failure) failure = e; }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  if (failure) throw failure;
}

async function quietly(fn) { try { await fn(); return true; } catch { return false; } }

// While a plugin's files change, the change in progress is written down in
// the plugins folder, so that a start after a kill (recoverSwap) finishes it
// when the installed list already names the new files, and otherwise puts
// back what was there before: the plugin is then the old or the new
// version, whole, never a folder or script the list does not vouch for.
// {kind: "folder", id, existed, entry} | {kind: "script", id, entry,
// previous (the old text or null)} | {kind: "uninstall", id, removed}.
// It lives in a folder whose name no plugin id can have.
const JOURNAL_DIR = '_swap';
const JOURNAL = JOURNAL_DIR + '/journal.json';
async function writeJournal(ops, j) { await ops.writeFile(JOURNAL, JSON.stringify(j)); }
async function removeFile(ops, name) { try { return !!(await ops.remove(name)); } catch { return false; } }
const dropJournal = (ops) => quietly(() => ops.removeDir(JOURNAL_DIR));
const JOURNAL_ID_RE = /^[A-Za-z0-9][A-Za-z0-9._-]{1,63}$/;
async function dirExists(ops, d) { try { return !!(await ops.existsDir(d)); } catch { return false; } }

// A folder swap's way back: the old folder (F.old when it moved) under its
// id, no new folder. → true when that is what is on disk.
async function rollBackFolder(ops, j) {
  const F = j.id;
  const O = F + '.old';
  if (j.existed && await dirExists(ops, O)) {
    if (await dirExists(ops, F)) {
      // out of the way whole first, so a failed delete leaves no mixed F
      await quietly(() => ops.removeDir(F + '.new'));
      if (!(await quietly(() => ops.renameDir(F, F + '.new')))) return false;
    }
    if (!(await quietly(() => ops.renameDir(O, F)))) return false;
  } else if (!j.existed && await dirExists(ops, F)) {
    if (!(await quietly(() => ops.removeDir(F)))) return false;
  }
  await quietly(() => ops.removeDir(F + '.new'));
  return !(await dirExists(ops, F + '.new'));
}

// Puts a verified folder plugin in place and names it in the installed list
// (record.dir is the folder F): the change is noted, F.new is written whole,
// F moves to F.old and stays there until the list names the new files; any
// failure puts F back. → '' or the failure text.
async function commitFolder(ops, files, record) {
  const F = record.dir;
  const N = F + '.new';
  const O = F + '.old';
  // While the note stands, F.old can only be the F that this change moved.
  await quietly(() => ops.removeDir(O));
  if (await dirExists(ops, O)) return '替换插件目录失败：无法清理 ' + O;
  const journal = { kind: 'folder', id: F, existed: await dirExists(ops, F), entry: record };
  try {
    await writeJournal(ops, journal);
  } catch (e) {
    return '写入插件文件失败：' + msgOf(e);
  }
  const back = async (why) => {
    if (await rollBackFolder(ops, journal)) await dropJournal(ops);
    return why;
  };
  await quietly(() => ops.removeDir(N));
  try {
    await ops.mkdir(N);
    if ([...files.keys()].some((n) => n.startsWith('assets/'))) await ops.mkdir(N + '/assets');
    await inParallel([...files], WRITE_CONCURRENCY, ([name, data]) => ops.writeBinary(N + '/' + name, data));
  } catch (e) {
    return back('写入插件文件失败：' + msgOf(e));
  }
  const existed = journal.existed;
  const moved = existed && await quietly(() => ops.renameDir(F, O));
  if (existed && !moved) return back('替换插件目录失败：无法移开旧版本');
  try {
    await ops.renameDir(N, F);
  } catch (e) {
    return back('替换插件目录失败：' + msgOf(e));
  }
  try {
    const current = await ops.manifest();
    await writeInstalled(ops, withEntry(Array.isArray(current) ? current.filter(isObj) : [], record));
  } catch (e) {
    // The list still names the old files: the old folder goes back.
    return back('写入插件清单失败：' + msgOf(e));
  }
  if (moved) await quietly(() => ops.removeDir(O));
  await dropJournal(ops);
  return '';
}

// The same for a single script (record.file): the old text comes back when
// the list cannot be written. → '' or the failure text.
async function commitScript(ops, code, record) {
  let previous = null;
  try { previous = await ops.read(record.file); } catch { previous = null; }
  const restore = () => (typeof previous === 'string' ? quietly(() => ops.write(record.file, previous)) : removeFile(ops, record.file));
  try {
    await writeJournal(ops, { kind: 'script', id: record.id, entry: record, previous: typeof previous === 'string' ? previous : null });
    await ops.write(record.file, code);
  } catch (e) {
    if (await restore()) await dropJournal(ops);
    return '写入插件文件失败：' + msgOf(e);
  }
  try {
    const current = await ops.manifest();
    await writeInstalled(ops, withEntry(Array.isArray(current) ? current.filter(isObj) : [], record));
  } catch (e) {
    if (await restore()) await dropJournal(ops);
    return '写入插件清单失败：' + msgOf(e);
  }
  await dropJournal(ops);
  return '';
}

// Whether an installed-list entry is plugin `id`'s own to remove or put
// back: a folder is the one named by the id (never the developer folder), a
// script a plain script name that no other plugin's entry in `listed`
// names. → '' or why not.
function notOwn(id, e, listed) {
  if (!isObj(e) || text(e.id) !== id) return '记录里有其他插件的条目';
  if (id === 'local') return '记录的插件 id 不可用';
  const dir = e.dir != null ? text(e.dir) : '';
  if (dir) return dir === id ? '' : '记录里的目录不属于这个插件：' + dir;
  const file = text(e.file);
  if (!file) return '记录里的条目既没有目录也没有脚本';
  if (!SCRIPT_NAME_RE.test(file) || file === 'index.json') return '记录里的脚本名不合法：' + file;
  if (listed.some((o) => isObj(o) && text(o.id) !== id && text(o.file) === file)) return '记录里的脚本属于其他插件：' + file;
  return '';
}

// Removes what plugin `id`'s uninstalled entries had on disk; an entry
// naming something that is not the plugin's own is left alone. → true when
// all of its own is gone.
async function removeInstalledFiles(ops, id, removed, listed) {
  let ok = true;
  for (const e of removed) {
    if (notOwn(id, e, listed)) continue;
    const dir = text(e.dir);
    if (dir) {
      if (!(await quietly(() => ops.removeDir(dir)))) ok = false;
    } else if (e.file) {
      if (!(await removeFile(ops, text(e.file)))) ok = false;
    }
  }
  return ok;
}

// A journal acts only on its own plugin (see notOwn). → '' or why it is
// refused.
function journalRefusal(j, listed) {
  const id = text(j.id);
  if (j.kind === 'uninstall') {
    for (const e of Array.isArray(j.removed) ? j.removed : []) { const why = notOwn(id, e, listed); if (why) return why; }
    return id === 'local' ? '记录的插件 id 不可用' : '';
  }
  if (id === 'local') return '记录的插件 id 不可用';
  if (!isObj(j.entry)) return '';
  const why = notOwn(id, j.entry, listed);
  if (why) return why;
  if (j.kind === 'folder' && text(j.entry.dir) !== id) return '记录里的目录不属于这个插件';
  if (j.kind === 'script' && !text(j.entry.file)) return '记录里没有脚本名';
  return '';
}

// A journal that cannot be applied (refused, or its steps failed) is moved
// out of the way, kept for a look, so that it does not run again at every
// start, and the user hears of it.
async function setJournalAside(ops, id, why) {
  const aside = JOURNAL_DIR + '-refused-' + Date.now();
  const moved = await quietly(() => ops.renameDir(JOURNAL_DIR, aside));
  if (!moved) await dropJournal(ops);
  const message = '插件 ' + (id || '（未知）') + ' 上次中断的安装、更新或卸载无法完成（' + why + '）' +
    (moved ? '，记录已移到 plugins/' + aside : '，记录已删除') + '；请检查这个插件，必要时重新安装';
  const Q = g.QLMStorageNotices;
  if (Q && typeof Q.push === 'function') { try { Q.push({ level: 'err', code: 'plugin-swap-refused', message, source: 'plugins' }); } catch { /* console below */ } }
  try { console.warn('[qlm][plugins] ' + message); } catch { /* ignore */ }
  return aside;
}

// At start, before the installed list is read: a change that a kill cut
// off is finished (the list names its new files, or no longer names an
// uninstalled plugin) or undone. → {id, kind, outcome: "finished" |
// "rolled-back" | "refused", ok} or null when nothing was in progress.
async function recoverNow() {
  const ops = folderOps();
  if (!ops) return null;
  let raw;
  try { raw = await ops.readFile(JOURNAL); } catch { return null; }
  let j = null;
  try { j = JSON.parse(raw); } catch { j = null; }
  if (!isObj(j) || !JOURNAL_ID_RE.test(text(j.id)) || !['folder', 'script', 'uninstall'].includes(j.kind)) {
    await setJournalAside(ops, isObj(j) ? text(j.id) : '', '记录无法读取');
    return { id: isObj(j) ? text(j.id) : '', kind: isObj(j) ? text(j.kind) : '', outcome: 'refused', ok: false };
  }
  let listed = [];
  try { const v = await ops.manifest(); listed = Array.isArray(v) ? v.filter(isObj) : []; } catch { return null; }
  const refusal = journalRefusal(j, listed);
  if (refusal) {
    await setJournalAside(ops, j.id, refusal);
    return { id: j.id, kind: j.kind, outcome: 'refused', ok: false };
  }
  const own = listed.find((e) => text(e.id) === j.id);
  let done;
  let ok;
  if (j.kind === 'uninstall') {
    done = !own;
    ok = done ? await removeInstalledFiles(ops, j.id, Array.isArray(j.removed) ? j.removed.filter(isObj) : [], listed) : true;
  } else if (!isObj(j.entry)) {
    done = false;
    ok = true;
  } else {
    done = !!own && JSON.stringify(own) === JSON.stringify(j.entry);
    if (j.kind === 'folder') {
      if (done) {
        await quietly(() => ops.removeDir(j.id + '.old'));
        await quietly(() => ops.removeDir(j.id + '.new'));
        ok = !(await dirExists(ops, j.id + '.old'));
      } else {
        ok = await rollBackFolder(ops, j);
      }
    } else {
      const file = text(j.entry.file);
      if (done) ok = true;
      else if (typeof j.previous === 'string') ok = await quietly(() => ops.write(file, j.previous));
      else ok = await removeFile(ops, file);
    }
  }
  if (ok) await dropJournal(ops);
  else await setJournalAside(ops, j.id, done ? '无法清理上次留下的文件' : '无法恢复到上次的版本');
  const outcome = { id: j.id, kind: j.kind, outcome: done ? 'finished' : 'rolled-back', ok };
  try { console.warn('[qlm][plugins] 插件更新中断后已处理', outcome); } catch { /* ignore */ }
  return outcome;
}

async function installPackage(ops, entry, indexAddr) {
  const Z = zip();
  if (!Z) return fail('解包模块不可用（客户端版本过旧）');
  const id = text(entry.id);
  const bundleSha = lowerHex(entry.bundleSha256);
  const listed = new Map();
  if (Array.isArray(entry.files)) {
    for (const f of entry.files) if (isObj(f) && f.path != null && f.sha256 != null) listed.set(text(f.path), lowerHex(f.sha256));
  }
  // Some digest must vouch for every byte before anything is downloaded.
  if (!bundleSha && !listed.size) return fail(NO_DIGEST);

  const r = await fetchLimited(resolveAgainstIndex(indexAddr, entry.bundle), DOWNLOAD_LIMIT.package);
  if (!r.ok) return fail('下载失败：HTTP ' + r.status);
  const bytes = r.bytes;
  let bundleOk = false;
  if (bundleSha) {
    if ((await sha256Hex(bytes)) !== bundleSha) return fail('安装包校验失败（sha256 不符）');
    bundleOk = true;
  }

  let entries;
  try { entries = await Z.wZipParseEntries(bytes); } catch (e) {
    // the reader refuses a repeated name itself; the package says which
    const m = msgOf(e);
    const dup = Z.TEXTS && Z.TEXTS.duplicate;
    if (dup && m.startsWith(dup)) return fail('安装包含重复条目：' + m.slice(dup.length));
    return fail('安装包不是有效的 ZIP：' + m);
  }
  const fileEntries = entries.filter((e) => !e.dir);
  if (!fileEntries.length) return fail('安装包是空的');
  if (fileEntries.length > MAX_FILES) return fail('安装包文件过多（>' + MAX_FILES + '）');

  const caps = { maxEntryBytes: MAX_FILE_BYTES, maxTotalBytes: MAX_TOTAL_BYTES };
  const files = new Map();
  const hashes = {};
  let total = 0;
  for (const e of fileEntries) {
    const name = text(e.name);
    if (!safeEntryName(name)) return fail('安装包含非法路径：' + name);
    if (files.has(name)) return fail('安装包含重复条目：' + name);
    if (e.size > MAX_FILE_BYTES) return fail('安装包单文件过大：' + name);
    total += e.size;
    if (total > MAX_TOTAL_BYTES) return fail('安装包解压后过大（>' + MAX_TOTAL_BYTES / MiB + 'MB）');
    const want = listed.get(name);
    if (!bundleOk && !want) return fail(NO_DIGEST);
    let data;
    try { data = await Z.wZipReadEntry(bytes, e, caps); } catch (err) { return fail('安装包不是有效的 ZIP：' + msgOf(err)); }
    const hex = await sha256Hex(data);
    if (want && want !== hex) return fail('校验失败：' + name);
    files.set(name, data);
    hashes[name] = hex;
  }

  const manifestBytes = files.get('manifest.json');
  if (!manifestBytes) return fail('安装包缺少 manifest.json');
  let manifest;
  try { manifest = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(manifestBytes)); } catch { return fail('manifest.json 解析失败'); }
  if (!isObj(manifest) || text(manifest.id) !== id) return fail('manifest 的 id 与市场条目不一致');
  const main = manifest.main != null && text(manifest.main) ? text(manifest.main) : 'main.js';
  if (!files.has(main)) return fail('安装包缺少入口文件 ' + main);
  const style = manifest.style != null ? text(manifest.style) : '';

  const record = { id, dir: id, main, style, version: text(entry.version), files: hashes };
  const why = await commitFolder(ops, files, record);
  if (why) return fail(why);
  return { ok: true, restart: true, dir: id, version: text(entry.version), files: files.size };
}

async function installScript(ops, entry, indexAddr) {
  const id = text(entry.id);
  const sha = lowerHex(entry.sha256);
  const integrity = text(entry.integrity).trim();
  if (!sha && !integrity) return fail(NO_DIGEST);
  const name = text(entry.file).split('/').pop();
  if (!SCRIPT_NAME_RE.test(name) || name === 'index.json') return fail('非法插件文件名');

  const r = await fetchLimited(resolveAgainstIndex(indexAddr, entry.file), DOWNLOAD_LIMIT.script);
  if (!r.ok) return fail('下载失败：HTTP ' + r.status);
  let code;
  try { code = new TextDecoder('utf-8', { fatal: true }).decode(r.bytes); } catch { return fail('校验失败（脚本不是 UTF-8 文本）'); }
  if (sha && !(await textMatches(code, sha))) return fail('校验失败（sha256 不符）');
  let stored = integrity;
  if (integrity) {
    if (!(await integrityMatches(code, integrity))) return fail('校验失败（integrity 不符）');
  } else {
    stored = await loaderOf().integrityOf(code);
  }

  const why = await commitScript(ops, code, { id, file: name, version: text(entry.version), integrity: stored });
  if (why) return fail(why);
  return { ok: true, restart: true, file: name };
}

async function installNow(pluginId) {
  const id = text(pluginId);
  const indexAddr = await indexUrl();
  const plugins = await list();
  const entry = plugins.find((p) => isObj(p) && text(p.id) === id);
  if (!entry) return fail('市场里没有这个插件');
  // The id names a first-level folder and an installed-list entry; the
  // developer folder and names the host would refuse are not market ids.
  if (!PLUGIN_ID_RE.test(id) || id === 'local') return fail('市场条目 id 不合法：' + id);
  const ops = folderOps();
  if (!ops) return fail('外部插件目录不可用');
  if (entry.bundle) return installPackage(ops, entry, indexAddr);
  if (entry.file) return installScript(ops, entry, indexAddr);
  return fail('市场条目缺少安装包');
}

async function uninstallNow(pluginId) {
  const id = text(pluginId);
  const ops = folderOps();
  if (!ops) return fail('外部插件目录不可用');
  const current = await ops.manifest();
  const all = Array.isArray(current) ? current.filter(isObj) : [];
  const removed = all.filter((e) => text(e.id) === id);
  if (removed.length && JOURNAL_ID_RE.test(id)) await writeJournal(ops, { kind: 'uninstall', id, removed });
  const kept = all.filter((e) => text(e.id) !== id);
  await writeInstalled(ops, kept);
  if (await removeInstalledFiles(ops, id, removed, kept) && removed.length) await dropJournal(ops);
  return { ok: true, restart: true, keptData: true };
}

// One install or uninstall at a time, in the order asked.
let queue = Promise.resolve();
function queued(fn) {
  const run = queue.then(fn, fn).then(
    (r) => r,
    (e) => fail(msgOf(e)),
  );
  queue = run.then(() => undefined, () => undefined);
  return run;
}

const QLMRuntimePluginMarket = {
  list,
  cached,
  installed,
  install: (id) => queued(() => installNow(id)),
  uninstall: (id) => queued(() => uninstallNow(id)),
  recoverSwap: () => queued(() => recoverNow()),
  indexUrl,
  _internals: {
    safeEntryName, MAX_FILES, MAX_FILE_BYTES, MAX_TOTAL_BYTES, DOWNLOAD_LIMIT,
    resetIndexUrl: () => { indexAddress = null; },
    // for the code backup: the same verified replacement, in the same queue
    commitFolder, commitScript, queued, integrityMatches, sha256Hex,
  },
};

g.QLMRuntimePluginMarket = QLMRuntimePluginMarket;
export { QLMRuntimePluginMarket };
