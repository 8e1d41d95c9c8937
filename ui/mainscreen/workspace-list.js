// The board library as data: pure functions over the board list (categories,
// favourites, trash, search, ordering, names, signatures, the sync rule) and
// the permanent deletion of boards with everything the page holds for them.
// Nothing here renders or stores by itself: the home screen and the tabs call
// these and write the resulting list through `persistWs`.
//
// Globals: QLMWorkspaceList {assignCategory, toggleStar, setDeleted, rename,
// upsert, remove, emptyTrash, move, uniqueCopyName, categories, filterView,
// counts, countInCategory, liveTabIds, recentGroups, boardSignature,
// syncAlignOnly, sameBoardContent, SYNC_ALIGN_GRACE_MS},
// QLMWorkspacePurge {create}. Reads: QLMBoardStore (purgeIntent).

const SYNC_ALIGN_GRACE_MS = 12000;
const DAY_MS = 86400000;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const live = (w) => isObj(w) && w.deleted !== true;
const idSet = (idOrIds) => new Set(Array.isArray(idOrIds) ? idOrIds : [idOrIds]);

function mapBoards(list, ids, fn) {
  const set = idSet(ids);
  return arr(list).map((w) => (isObj(w) && set.has(w.id) ? fn(w) : w));
}

function assignCategory(list, ids, category) {
  const c = typeof category === 'string' ? category : '';
  return mapBoards(list, ids, (w) => ({ ...w, category: c }));
}
function toggleStar(list, id) { return mapBoards(list, id, (w) => ({ ...w, starred: !w.starred })); }
function setDeleted(list, id, flag) { return mapBoards(list, id, (w) => ({ ...w, deleted: !!flag })); }
function rename(list, id, name) { return mapBoards(list, id, (w) => ({ ...w, name: String(name == null ? '' : name) })); }
function upsert(list, id, patch) { return mapBoards(list, id, (w) => ({ ...w, ...(isObj(patch) ? patch : {}), id: w.id })); }
function remove(list, id) { const set = idSet(id); return arr(list).filter((w) => !(isObj(w) && set.has(w.id))); }
function emptyTrash(list) { return arr(list).filter(live); }

function move(list, from, to) {
  const a = arr(list).slice();
  const f = Number(from);
  if (!Number.isInteger(f) || f < 0 || f >= a.length || f === Number(to)) return a;
  const [item] = a.splice(f, 1);
  let t = Number(to);
  if (!Number.isInteger(t)) t = a.length;
  if (t > f) t -= 1;
  a.splice(Math.max(0, Math.min(a.length, t)), 0, item);
  return a;
}

function uniqueCopyName(list, name) {
  const taken = new Set(arr(list).filter(isObj).map((w) => String(w.name == null ? '' : w.name)));
  const base = String(name == null ? '' : name);
  if (!taken.has(base)) return base;
  for (let n = 2; n <= 999; n++) {
    const c = base + ' ' + n;
    if (!taken.has(c)) return c;
  }
  return base + ' ' + Date.now();
}

function categories(list, saved) {
  const out = [];
  const seen = new Set();
  const add = (c) => {
    if (typeof c !== 'string' || !c || seen.has(c)) return;
    seen.add(c);
    out.push(c);
  };
  for (const c of arr(saved)) add(c);
  for (const w of arr(list)) if (live(w)) add(w.category);
  return out;
}

function inView(w, view) {
  if (view === 'trash') return isObj(w) && w.deleted === true;
  if (!live(w)) return false;
  if (view === 'recent') return true;
  if (view === 'starred') return !!w.starred;
  if (view === 'none') return !w.category;
  if (typeof view === 'string' && view.startsWith('cat:')) return w.category === view.slice(4);
  return true;
}

function filterView(list, opts) {
  const o = isObj(opts) ? opts : {};
  const view = o.view || 'recent';
  let out = arr(list).filter((w) => inView(w, view));
  if (view === 'recent') out = out.slice().sort((a, b) => (Number(b.lastUsed) || 0) - (Number(a.lastUsed) || 0));
  const q = String(o.search == null ? '' : o.search).trim().toLowerCase();
  if (q) out = out.filter((w) => String(w.name == null ? '' : w.name).toLowerCase().includes(q));
  return out;
}

function counts(list) {
  const c = { recent: 0, starred: 0, none: 0, trash: 0 };
  for (const w of arr(list)) {
    if (!isObj(w)) continue;
    if (w.deleted === true) { c.trash += 1; continue; }
    c.recent += 1;
    if (w.starred) c.starred += 1;
    if (!w.category) c.none += 1;
  }
  return c;
}

function countInCategory(list, name) {
  return arr(list).filter((w) => live(w) && w.category === name).length;
}

function liveTabIds(list, tabIds) {
  const ids = new Set(arr(list).filter(isObj).map((w) => w.id));
  return arr(tabIds).filter((id) => ids.has(id));
}

// The "recent" view's groups against local midnight of `now`: 今天, 昨天,
// 近一周, 更早 (older, and boards never used); empty groups left out.
function recentGroups(boards, now) {
  const t = typeof now === 'number' ? now : Date.now();
  const d = new Date(t);
  const midnight = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const groups = [
    { key: 'today', label: '今天', boards: [] },
    { key: 'yesterday', label: '昨天', boards: [] },
    { key: 'week', label: '近一周', boards: [] },
    { key: 'older', label: '更早', boards: [] },
  ];
  for (const w of arr(boards)) {
    const at = Number(w && w.lastUsed) || 0;
    let g = 3;
    if (at > 0 && at >= midnight) g = 0;
    else if (at > 0 && at >= midnight - DAY_MS) g = 1;
    else if (at > 0 && at >= midnight - 7 * DAY_MS) g = 2;
    groups[g].boards.push(w);
  }
  return groups.filter((g) => g.boards.length);
}

// ------------------------------------------------------------------ signatures

function refKey(v) {
  if (!isObj(v)) return '';
  for (const k of ['__blob', '__idb', '__cache']) if (typeof v[k] === 'string') return v[k];
  return '';
}

function dataSignature(data) {
  const d = isObj(data) ? data : {};
  const t = typeof d.text === 'string' ? d.text.length : 0;
  const urlLen = typeof d.url === 'string' ? d.url.length : 0;
  const res = Array.isArray(d.result) ? d.result : [];
  const entries = res.map((e) => (isObj(e) ? e.promptId + ':' + e.vi + ':' + e.at : '')).join(',');
  return [t, refKey(d.data), refKey(d.url), String(urlLen), res.length, entries].join('/');
}

function boardSignature(board, opts) {
  if (!isObj(board)) return '';
  const geom = !(isObj(opts) && opts.geom === false);
  const nodes = arr(board.nodes).map((n) => {
    if (!isObj(n)) return '';
    let s = n.id + ':' + n.type + ':' + dataSignature(n.data);
    if (geom) s += ':' + n.x + ',' + n.y + ',' + n.w + ',' + n.h;
    return s;
  }).join(';');
  const edges = arr(board.edges).map((e) => (isObj(e) ? e.id + '>' + e.from + '>' + e.to : '')).join(';');
  const groups = arr(board.groups).map((g) => (isObj(g) ? g.id + '#' + arr(g.memberIds).join('+') + '#' + g.name : '')).join(';');
  return String(board.name == null ? '' : board.name) + '~' + nodes + '~' + edges + '~' + groups;
}

function sameBoardContent(a, b) {
  const sa = boardSignature(a, { geom: false });
  return !!sa && sa === boardSignature(b, { geom: false });
}

function syncAlignOnly(o) {
  const x = isObj(o) ? o : {};
  const now = typeof x.now === 'number' ? x.now : Date.now();
  const grace = typeof x.graceMs === 'number' ? x.graceMs : SYNC_ALIGN_GRACE_MS;
  if (x.lastSelfSaveAt && now - x.lastSelfSaveAt < grace) return true;
  return x.incomingRev != null && x.appliedRev != null && String(x.incomingRev) === String(x.appliedRev);
}

const QLMWorkspaceList = Object.freeze({
  assignCategory, toggleStar, setDeleted, rename, upsert, remove, emptyTrash, move, uniqueCopyName,
  categories, filterView, counts, countInCategory, liveTabIds, recentGroups,
  boardSignature, sameBoardContent, syncAlignOnly, SYNC_ALIGN_GRACE_MS,
});

// ------------------------------------------------------------------ permanent deletion

// create(deps) → {purgeWs, purgeMany, emptyTrash, dropLocalStateOf}. The
// values `workspaces`, `openTabs`, `activeWsId`, `sessionsStore`,
// `loadedBoards` and `purgeIntent` are given as functions answering the live
// value (or as the value); the operations (`setWorkspaces`, `persistWs`, …)
// as functions.
// The purged ids go into `purgeIntent` before the ONE list write that drops
// them all, so the write's union guard accepts their absence.
function createPurge(deps) {
  const d = isObj(deps) ? deps : {};
  // live values: a function is asked at the moment of use
  const val = (name) => (typeof d[name] === 'function' ? d[name]() : d[name]);
  const call = (name, ...args) => { const f = d[name]; return typeof f === 'function' ? f(...args) : undefined; };
  const step = (fn) => { try { fn(); } catch (e) { try { console.warn('[qlm][purge]', e); } catch { /* no console */ } } };
  const WL = () => d.WorkspaceList || QLMWorkspaceList;
  const intent = () => {
    const own = val('purgeIntent');
    if (own && typeof own.add === 'function') return own;
    const B = globalThis.QLMBoardStore;
    return B && B.purgeIntent && typeof B.purgeIntent.add === 'function' ? B.purgeIntent : null;
  };
  const listNow = () => {
    const refs = d.refs;
    if (refs && Array.isArray(refs.workspaces)) return refs.workspaces;
    return arr(val('workspaces'));
  };

  function dropLocalStateOf(id) {
    step(() => {
      const tabs = arr(val('openTabs'));
      if (tabs.includes(id)) call('setOpenTabs', tabs.filter((t) => t !== id));
    });
    step(() => call('releaseImgUrlsForSession', id));
    step(() => { const s = val('sessionsStore'); if (s && typeof s.drop === 'function') s.drop(id); });
    step(() => {
      const lb = val('loadedBoards');
      if (Array.isArray(lb)) { const i = lb.findIndex((b) => b && b.id === id); if (i >= 0) lb.splice(i, 1); }
    });
  }

  function finish(next, gone) {
    if (d.refs) d.refs.workspaces = next;
    call('setWorkspaces', next);
    for (const id of gone) dropLocalStateOf(id);
    let active = val('activeWsId');
    if (active && gone.includes(active)) {
      const target = next.find(live) || next[0];
      active = target ? target.id : '';
      if (target) {
        call('setActiveWsId', target.id);
        step(() => {
          const tabs = arr(val('openTabs'));
          if (!tabs.includes(target.id)) call('setOpenTabs', tabs.concat([target.id]));
        });
        step(() => call('loadWsInto', target));
        step(() => { const p = call('hydrateAndReload', target.id, next); if (p && p.catch) p.catch(() => {}); });
      }
    }
    return call('persistWs', next, active);
  }

  // purgeMany(ids) → true when the boards went (one list write for all).
  function purgeMany(ids) {
    const gone = [...new Set(arr(ids).filter((x) => typeof x === 'string' && x))];
    if (!gone.length) return false;
    const set = intent();
    const added = set ? gone.filter((id) => !set.has(id)) : [];
    for (const id of added) set.add(id);
    const next = WL().remove(listNow(), gone);
    if (!next.some(live)) {
      for (const id of added) set.delete(id);
      call('showToast', '至少保留一个画布', 'err');
      return false;
    }
    finish(next, gone);
    return true;
  }

  function purgeWs(id) { return purgeMany([id]); }

  function emptyTrashNow() {
    const list = listNow();
    const gone = list.filter((w) => isObj(w) && w.deleted === true).map((w) => w.id);
    if (!gone.length) return false;
    return purgeMany(gone);
  }

  return { purgeWs, purgeMany, emptyTrash: emptyTrashNow, dropLocalStateOf };
}

const QLMWorkspacePurge = Object.freeze({ create: createPurge });

globalThis.QLMWorkspaceList = QLMWorkspaceList;
globalThis.QLMWorkspacePurge = QLMWorkspacePurge;
export { QLMWorkspaceList, QLMWorkspacePurge };
