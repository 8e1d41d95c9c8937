// Local copies of result pictures. A result's address belongs to the service
// that made it, and real services let their addresses expire; the user paid
// for every picture. So each result keeps its full-size original on this
// machine: a gallery entry holding the original, and the result item's `idb`
// naming that original's key in the image store.
//
// - Before a run shows a result (QLMRunDriver) its bytes are fetched and its
//   original stored, when that is quick (COPY_FIRST_MS); otherwise the result
//   is shown all the same and its item gets the key once the copy lands.
// - A start keeps what a kill or a slow image host cut off, after the board
//   is on screen and without holding it: every result item made since copies
//   are kept this way (SINCE_KEY) that lacks a key is linked to the gallery's
//   stored original of its address, else its address is fetched (once) and
//   archived; older items are only linked. Addresses that could not be
//   fetched are named on screen and in the logs and remembered (FAILED_KEY):
//   one that answered that it is gone (a 4xx status) is not asked again, one
//   that did not answer (offline, a host the page may not read) at most at
//   MAX_TRIES starts, so a start never names the same lost picture for ever.
//
// Global: QLMResultCopies {TEXT, COPY_FIRST_MS, SINCE_KEY, FAILED_KEY, MAX_TRIES,
// needsCopy, linkNode, lacking, createKeeper, catchUp, startCatchUp}.
// Reads: QLMGallery (the page's gallery instance; fetchOriginal,
// archiveCopies, keepOriginal, indexNow).

export const TEXT = Object.freeze({
  progress: (i, n) => '正在补存结果的本地副本：' + i + ' / ' + n,
  kept: (n) => '已为 ' + n + ' 张结果补存本地副本',
  failed: (n, names) => n + ' 张结果的地址已无法取回，未能存下本地副本：' + names,
  unnamed: '结果',
});

// How long a run waits for a result's local copy before it shows the result
// without one (the copy goes on and lands later).
export const COPY_FIRST_MS = 8000;
// Epoch ms since which every shown result has been given its local copy.
export const SINCE_KEY = 'qlm_result_copies_since';
// Addresses that could not be fetched: {url: {at, tries, gone}}.
export const FAILED_KEY = 'qlm_result_copies_failed';
export const MAX_TRIES = 3;
const FAILED_MAX = 2000;
// The start's catch-up waits this long after the board is on screen.
const CATCH_UP_DELAY_MS = 2500;
const FETCH_CONCURRENCY = 2;
// Keys found so far are written into the boards after this many addresses.
const LINK_BATCH = 20;
// Progress is shown when at least this many addresses are fetched.
const PROGRESS_FROM = 3;
const NAMES_SHOWN = 3;

const g = globalThis;
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const isRemote = (u) => typeof u === 'string' && /^https?:\/\//i.test(u);
const call = (fn, ...args) => { if (typeof fn !== 'function') return undefined; try { return fn(...args); } catch { return undefined; } };

// An item that shows a picture from an address and names no local copy.
export function needsCopy(it) {
  return isObj(it) && it.ok !== false && isRemote(it.url) && !(typeof it.idb === 'string' && it.idb);
}

function withKey(it, key) {
  const out = { ...it, idb: key };
  // the job an item came from stays with it in memory
  if (it.job) Object.defineProperty(out, 'job', { value: it.job, enumerable: false, writable: true, configurable: true });
  return out;
}

// linkNode(node, keys: Map address → key) → the node, or a copy whose result
// items without a key name the key of their address.
export function linkNode(node, keys) {
  if (!isObj(node) || !isObj(node.data) || !Array.isArray(node.data.result) || !keys || !keys.size) return node;
  let changed = false;
  const result = node.data.result.map((e) => {
    if (!isObj(e) || !Array.isArray(e.items)) return e;
    let touched = false;
    const items = e.items.map((it) => {
      if (!needsCopy(it) || !keys.get(it.url)) return it;
      touched = true;
      return withKey(it, keys.get(it.url));
    });
    if (!touched) return e;
    changed = true;
    return { ...e, items };
  });
  return changed ? { ...node, data: { ...node.data, result } } : node;
}

// lacking(boards, since) → [{url, fresh, label, width, height, names,
// boards}]: every address of a result item without a key, once, in board
// order; fresh when an entry holding it was made at or after `since`; label
// and size from the first item holding it; names "board · label" of the
// entries holding it; boards the ids of the boards holding it.
export function lacking(boards, since) {
  const byUrl = new Map();
  const from = Number(since) || 0;
  for (const b of Array.isArray(boards) ? boards : []) {
    if (!isObj(b) || !Array.isArray(b.nodes)) continue;
    for (const n of b.nodes) {
      const list = isObj(n) && isObj(n.data) && Array.isArray(n.data.result) ? n.data.result : null;
      if (!list) continue;
      for (const e of list) {
        if (!isObj(e) || !Array.isArray(e.items)) continue;
        const fresh = from > 0 && (Number(e.at) || 0) >= from;
        for (const it of e.items) {
          if (!needsCopy(it)) continue;
          let rec = byUrl.get(it.url);
          if (!rec) {
            rec = { url: it.url, fresh: false, label: String(e.label || ''), width: Number(it.width) || 0, height: Number(it.height) || 0, names: [], boards: [] };
            byUrl.set(it.url, rec);
          }
          if (fresh) rec.fresh = true;
          const name = (b.name ? String(b.name) + ' · ' : '') + (String(e.label || '').trim() || TEXT.unnamed);
          if (!rec.names.includes(name)) rec.names.push(name);
          if (!rec.boards.includes(b.id)) rec.boards.push(b.id);
        }
      }
    }
  }
  return [...byUrl.values()];
}

function galleryOf() {
  const G = g.QLMGallery;
  try { return G && typeof G.instance === 'function' ? G.instance() : null; } catch { return null; }
}

// createKeeper(deps) → {keepFirst(entry, {maxMs, onLate})}.
// deps: gallery() → the gallery instance (default the page's); flatten(entries)
// → their items with labels; claim(entry) → true when the entry is not
// archived yet (and marks it archived); changed() → the gallery views hear
// of new entries.
export function createKeeper(deps = {}) {
  const d = deps || {};
  const gallery = () => (typeof d.gallery === 'function' ? d.gallery() : galleryOf());

  // keepFirst(entry, options) → promise of true when every picture of the
  // entry had its original stored within maxMs: its items then name their
  // keys (set in place: the entry is not shown yet). Keys that come later go
  // to onLate(Map address → key). The entry is archived into the gallery
  // here, so nothing archives it a second time; its display copies wait for
  // `shown` (a promise) when given, so that nothing but the original stands
  // between a paid picture and the screen.
  function keepFirst(entry, options = {}) {
    const o = options || {};
    if (!isObj(entry) || !Array.isArray(entry.items)) return Promise.resolve(false);
    const want = entry.items.filter(needsCopy);
    if (!want.length) return Promise.resolve(true);
    const gal = gallery();
    if (!gal || typeof gal.archiveCopies !== 'function' || typeof gal.fetchOriginal !== 'function') return Promise.resolve(false);
    if (typeof d.claim === 'function' && !d.claim(entry)) return Promise.resolve(false);
    let late = false;
    const urls = [...new Set(want.map((it) => it.url))];
    const work = (async () => {
      const sources = new Map();
      await Promise.all(urls.map(async (u) => {
        const r = await gal.fetchOriginal(u);
        sources.set(u, r && typeof r.data === 'string' ? r.data : '');
      }));
      const flat = typeof d.flatten === 'function' ? d.flatten([entry]) : entry.items.map((it) => ({ ...it, label: entry.label || '' }));
      const copies = await gal.archiveCopies((Array.isArray(flat) ? flat : []).filter(needsCopy), sources, { thumbsAfter: o.shown || null });
      const keys = new Map();
      for (const c of Array.isArray(copies) ? copies : []) if (c && c.origIdb) keys.set(c.url, c.origIdb);
      if (!late) { for (const it of want) if (keys.get(it.url)) it.idb = keys.get(it.url); } else if (keys.size) call(o.onLate, keys);
      call(d.changed);
      return keys.size === urls.length;
    })().catch(() => false);
    const ms = Number(o.maxMs) > 0 ? Number(o.maxMs) : COPY_FIRST_MS;
    let timer = null;
    const bound = new Promise((resolve) => { timer = setTimeout(() => { late = true; resolve(false); }, ms); });
    return Promise.race([work, bound]).finally(() => clearTimeout(timer));
  }

  return { keepFirst };
}

const nextTask = () => new Promise((r) => setTimeout(r, 0));

// catchUp(deps) → promise of {linked, kept, failed: [{url, gone, names}]}.
// deps: boards() → [{id, name, nodes}] with the live content of each board;
// gallery(); hasImage(key) → promise of boolean; update(boardId, fn(node) →
// node); get(key, fallback) and set(key, value) (the page's key store);
// notice(type, text); log(line) (the start-up log); wLog(kind, msg, detail);
// changed() (new gallery entries); now(); pause() → promise (between
// addresses; default a task).
export async function catchUp(deps = {}) {
  const d = deps || {};
  const now = () => (typeof d.now === 'function' ? d.now() : Date.now());
  const pause = typeof d.pause === 'function' ? d.pause : nextTask;
  const out = { linked: 0, kept: 0, failed: [] };
  const gal = typeof d.gallery === 'function' ? d.gallery() : galleryOf();
  if (!gal || typeof gal.fetchOriginal !== 'function' || typeof gal.archiveCopies !== 'function') return out;

  let since = Number(call(d.get, SINCE_KEY, 0)) || 0;
  if (!(since > 0)) {
    since = now();
    call(d.set, SINCE_KEY, since);
  }
  const failedRaw = call(d.get, FAILED_KEY, {});
  const failed = isObj(failedRaw) ? { ...failedRaw } : {};
  const givenUp = (url) => { const f = failed[url]; return isObj(f) && (f.gone === true || (Number(f.tries) || 0) >= MAX_TRIES); };
  let failedChanged = false;

  const boards = call(d.boards);
  const todo = lacking(Array.isArray(boards) ? boards : [], since);
  if (!todo.length) return out;

  // the gallery's entry of each address (the newest when several)
  const index = typeof gal.indexNow === 'function' ? call(() => gal.indexNow()) : [];
  const entryOf = new Map();
  for (const e of Array.isArray(index) ? index : []) {
    if (!isObj(e) || typeof e.url !== 'string' || !e.url) continue;
    const cur = entryOf.get(e.url);
    if (!cur || (Number(e.mtime) || 0) >= (Number(cur.mtime) || 0)) entryOf.set(e.url, e);
  }
  const stored = async (k) => { try { return !!(typeof k === 'string' && k && await d.hasImage(k)); } catch { return false; } };

  const keys = new Map();
  const pendingBoards = new Set();
  const link = () => {
    if (!keys.size || !pendingBoards.size) return;
    const batch = new Map(keys);
    for (const id of pendingBoards) call(d.update, id, (n) => linkNode(n, batch));
    pendingBoards.clear();
  };

  // 1. what the gallery already holds: linked, nothing fetched
  const fetchList = [];
  for (const rec of todo) {
    const e = entryOf.get(rec.url);
    const own = e && typeof e.origIdb === 'string' && e.origIdb === 'out_orig_' + e.name ? e.origIdb : '';
    if (own && await stored(own)) {
      keys.set(rec.url, own);
      rec.boards.forEach((id) => pendingBoards.add(id));
      out.linked += 1;
    } else if (rec.fresh && !givenUp(rec.url)) fetchList.push(rec);
  }
  link();
  if (!fetchList.length) return out;

  // 2. the rest fetched, once per address, a few at a time
  const total = fetchList.length;
  let done = 0;
  const showProgress = total >= PROGRESS_FROM;
  if (showProgress) call(d.notice, 'ok', TEXT.progress(0, total));
  let next = 0;
  const worker = async () => {
    while (next < fetchList.length) {
      const rec = fetchList[next++];
      let key = '';
      let wasGone = false;
      try {
        const r = await gal.fetchOriginal(rec.url);
        if (r && r.data) {
          const e = entryOf.get(rec.url);
          if (e && typeof gal.keepOriginal === 'function') key = (await gal.keepOriginal(e, r.data)) || '';
          else {
            const item = { ok: true, url: rec.url, width: rec.width, height: rec.height, label: rec.label };
            const copies = await gal.archiveCopies([item], new Map([[rec.url, r.data]]));
            key = (Array.isArray(copies) && copies[0] && copies[0].origIdb) || '';
          }
        } else wasGone = !!(r && r.gone);
      } catch { key = ''; }
      if (key) {
        keys.set(rec.url, key);
        rec.boards.forEach((id) => pendingBoards.add(id));
        out.kept += 1;
        if (failed[rec.url]) { delete failed[rec.url]; failedChanged = true; }
      } else {
        out.failed.push({ url: rec.url, gone: wasGone, names: rec.names });
        const tries = (isObj(failed[rec.url]) ? Number(failed[rec.url].tries) || 0 : 0) + 1;
        failed[rec.url] = { at: now(), tries, gone: wasGone };
        failedChanged = true;
        call(d.log, 'result-copy-missing ' + (wasGone ? 'gone ' : 'no-answer ') + rec.url);
      }
      done += 1;
      if (showProgress) call(d.notice, 'ok', TEXT.progress(done, total));
      if (done % LINK_BATCH === 0) link();
      await pause();
    }
  };
  await Promise.all(Array.from({ length: Math.min(FETCH_CONCURRENCY, fetchList.length) }, worker));
  link();
  if (out.kept) call(d.changed);

  // 3. what is remembered, and what the user is told
  if (failedChanged) {
    const atOf = (v) => (isObj(v) ? Number(v.at) || 0 : 0);
    const list = Object.entries(failed).sort((a, b) => atOf(b[1]) - atOf(a[1])).slice(0, FAILED_MAX);
    call(d.set, FAILED_KEY, Object.fromEntries(list));
  }
  if (out.kept) {
    call(d.log, 'result-copies kept=' + out.kept + ' linked=' + out.linked + ' failed=' + out.failed.length);
    call(d.wLog, 'gen', TEXT.kept(out.kept));
  }
  if (out.failed.length) {
    const names = [];
    for (const f of out.failed) for (const n of f.names) if (!names.includes(n)) names.push(n);
    const text = TEXT.failed(out.failed.length, names.slice(0, NAMES_SHOWN).join('、') + (names.length > NAMES_SHOWN ? ' 等' : ''));
    call(d.wLog, 'gen', text, out.failed.map((f) => f.url).join(' '));
    call(d.notice, 'err', text);
  } else if (out.kept) call(d.notice, 'ok', TEXT.kept(out.kept));
  else if (showProgress) call(d.notice, null, null);
  return out;
}

// startCatchUp(deps) → stop(): the start's catch-up (once per page), after a
// moment and in idle time, so that it never holds the start. deps as for
// catchUp; `done` (result) is told the outcome.
let started = false;
export function startCatchUp(deps = {}) {
  if (started) return () => {};
  started = true;
  // from this start on every result gets its copy before it is shown
  if (!(Number(call(deps.get, SINCE_KEY, 0)) > 0)) call(deps.set, SINCE_KEY, typeof deps.now === 'function' ? deps.now() : Date.now());
  let stopped = false;
  let idle = null;
  const run = () => {
    if (stopped) return;
    Promise.resolve().then(() => catchUp(deps)).then((r) => call(deps.done, r), () => call(deps.done, null));
  };
  const timer = setTimeout(() => {
    if (stopped) return;
    if (typeof g.requestIdleCallback === 'function') idle = g.requestIdleCallback(run, { timeout: 5000 });
    else run();
  }, Number(deps.delayMs) >= 0 ? Number(deps.delayMs) : CATCH_UP_DELAY_MS);
  return () => {
    stopped = true;
    clearTimeout(timer);
    if (idle != null && typeof g.cancelIdleCallback === 'function') g.cancelIdleCallback(idle);
  };
}

// for tests: a page may start its catch-up again
export function resetForTests() { started = false; }

export const QLMResultCopies = Object.freeze({
  TEXT, COPY_FIRST_MS, SINCE_KEY, FAILED_KEY, MAX_TRIES, needsCopy, linkNode, lacking, createKeeper, catchUp, startCatchUp, resetForTests,
});
g.QLMResultCopies = QLMResultCopies;
