// Every edit of the board that the pointer, the keyboard, the menus, the node
// cards, the libraries and plugins ask for, as one named operation: it
// changes the graph through the board facade, records one undo entry right
// after its change when the change should be undoable (the history store
// keeps the state after each change), and reports with a notice or a toast.
// Also the run glue of an output node (run every producer feeding it) and
// the node-group library operations (favourite, instantiate).
//
// `create(app)` binds the operations to the main screen's app record; they
// read `app.refs` for the newest graph at call time, so they are safe to keep.
//
// Global: QLMNodeOps {create, UNDO_KEYS, CLIPBOARD_TTL_MS, finiteNodeBox,
// outResultUrlsOf, instantiateGroupGraph}.
// Reads: QLMNodeTypes, QLMCanvasNodeFactory, QLMCanvasActions, QLMCanvasOps,
// QLMNodeGroups, QLMImageFormat, QLMImageAdmission, QLMClipboardGraph, QLMPasteOnce,
// QLMRunNotify, QLMUIShell, QLMGallery, QLMGallerySync, QLMImageDownload,
// QLMImageCompress (toMaxEdge), QLMMainState (insertSizeKey), QLMCanvasGeometry
// (promptCenterSpot), QLMMainScreen (canvasBridge),
// the plugin list wPluginNodeVariants (a page function or array).

const UNDO_KEYS = ['model', 'provider', 'keyGroup', 'size', 'custom', 'customSize', 'quality', 'align16', 'variants', 'instruction', 'text', 'bg'];
const CLIPBOARD_TTL_MS = 600000;
const CLIPBOARD_KEY = 'qlm_clipboard';
const DOWNLOAD_GAP_MS = 350;
const INSERT_EDGE = Object.freeze({ '2k': 2048, '1k': 1024, '0.5k': 512 });
const SVG_FAIL_TEXT = '转换失败：SVG 参考图已按原地址插入，模型可能无法识别（图床未开放跨域或图片已失效）';

const g = globalThis;
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const posFin = (v) => fin(v) && v > 0;
const call = (f, ...a) => (typeof f === 'function' ? f(...a) : undefined);

function T() { return g.QLMNodeTypes || {}; }
function uidOf(prefix) {
  const t = T();
  return typeof t.uid === 'function' ? t.uid(prefix) : prefix + Date.now() + '_' + Math.floor(Math.random() * 1e6);
}
function isProducer(n) {
  const t = T();
  if (typeof t.isImageProducer === 'function') return !!t.isImageProducer(n);
  return !!n && (n.type === 'gen' || n.type === 'layer');
}
function enabled(n) { return !!n && !(n.data && n.data.enabled === false); }
function copyData(n) { return isObj(n && n.data) ? { ...n.data } : {}; }

// A node as it may enter a board from outside (a stored group, a board file):
// finite x and y (else none, so the caller places it), w and h finite and
// positive or left out.
export function finiteNodeBox(node) {
  const n = { ...node };
  if (!fin(n.x)) delete n.x;
  if (!fin(n.y)) delete n.y;
  if (!posFin(n.w)) delete n.w;
  if (!posFin(n.h)) delete n.h;
  return n;
}

// The URLs of the ok results of every enabled producer feeding an output
// node, in edge order.
export function outResultUrlsOf(outId, nodes, edges) {
  const byId = new Map(arr(nodes).filter(Boolean).map((n) => [n.id, n]));
  const urls = [];
  for (const e of arr(edges)) {
    if (!e || e.to !== outId) continue;
    const p = byId.get(e.from);
    if (!p || !isProducer(p) || !enabled(p)) continue;
    const hist = p.data && p.data.result;
    const entries = Array.isArray(hist) ? hist : (isObj(hist) && Array.isArray(hist.entries) ? hist.entries : (isObj(hist) ? [hist] : []));
    for (const entry of entries) {
      const items = entry && Array.isArray(entry.items) ? entry.items : (entry && Array.isArray(entry.images) ? entry.images : []);
      for (const it of items) {
        if (!it) continue;
        if (typeof it === 'string') { urls.push(it); continue; }
        if (it.ok === false || it.error) continue;
        if (typeof it.url === 'string' && it.url) urls.push(it.url);
      }
    }
  }
  return urls;
}

// A saved group laid out at (x, y): new ids, positions relative to the
// entry's top-left (a node without a usable position goes to the free spot
// `spot(type)` answers), producers without results, the inner edges, one
// group around them.
export function instantiateGroupGraph(saved, x, y, spot, uid) {
  const make = typeof uid === 'function' ? uid : uidOf;
  const nodes = arr(saved && saved.nodes).filter((n) => isObj(n) && typeof n.type === 'string').map(finiteNodeBox);
  if (!nodes.length) return null;
  const placed = nodes.filter((n) => fin(n.x) && fin(n.y));
  const minX = placed.length ? Math.min(...placed.map((n) => n.x)) : 0;
  const minY = placed.length ? Math.min(...placed.map((n) => n.y)) : 0;
  const bx = fin(x) ? x : 0; const by = fin(y) ? y : 0;
  const idMap = {};
  const outNodes = [];
  for (const n of nodes) {
    const id = make('n');
    if (n.id != null) idMap[n.id] = id;
    const data = copyData(n);
    if (isProducer(n)) data.result = null;
    let px; let py;
    if (fin(n.x) && fin(n.y) && fin(x) && fin(y)) { px = Math.round(bx + (n.x - minX)); py = Math.round(by + (n.y - minY)); } else {
      const s = typeof spot === 'function' ? spot(n.type) : null;
      px = s && fin(s.x) ? s.x : Math.round(bx); py = s && fin(s.y) ? s.y : Math.round(by);
    }
    outNodes.push({ ...n, id, x: px, y: py, data });
  }
  const has = (id) => Object.prototype.hasOwnProperty.call(idMap, id);
  const outEdges = arr(saved.edges).filter((e) => e && has(e.from) && has(e.to)).map((e) => ({ id: make('e'), from: idMap[e.from], to: idMap[e.to] }));
  const group = { id: make('g'), name: (saved.name && String(saved.name)) || '分组', memberIds: outNodes.map((n) => n.id) };
  const pad = saved.pad;
  if (isObj(pad)) group.pad = { t: Number(pad.t) || 0, r: Number(pad.r) || 0, b: Number(pad.b) || 0, l: Number(pad.l) || 0 };
  return { nodes: outNodes, edges: outEdges, group };
}

function entriesOf(result) {
  if (Array.isArray(result)) return result;
  if (isObj(result) && Array.isArray(result.entries)) return result.entries;
  return result ? [result] : [];
}

function readAsDataUrl(blob) {
  return new Promise((resolve, reject) => {
    try {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result || ''));
      r.onerror = () => reject(r.error || new Error('read failed'));
      r.readAsDataURL(blob);
    } catch (e) { reject(e); }
  });
}

function pluginList(name) {
  let v = g[name];
  if (typeof v === 'function') { try { v = v(); } catch { v = null; } }
  return Array.isArray(v) ? v : [];
}

export function create(app) {
  const refs = app.refs;
  const notice = (text, type) => call(app.setNotice, { type: type === 'err' ? 'err' : 'ok', text: String(text) });
  const commit = (n, e, gr) => app.CanvasStore.replace(n, e, gr);
  const history = () => call(app.pushHistory);
  const nodes = () => arr(refs.nodes);
  const nodeById = (id) => (refs.nodeMap && typeof refs.nodeMap.get === 'function' && refs.nodeMap.get(id)) || nodes().find((n) => n && n.id === id) || null;
  const spot = (type, seed, opts) => (typeof app.findSpot === 'function' ? app.findSpot(type, seed, opts) : { x: 0, y: 0 });

  function updateNode(id, patch) {
    if (!isObj(patch)) return false;
    if (!nodeById(id)) return false;
    commit(nodes().map((n) => (n && n.id === id ? { ...n, data: { ...copyData(n), ...patch } } : n)));
    if (Object.keys(patch).some((k) => UNDO_KEYS.includes(k))) call(app.pushHistoryDebounced);
    return true;
  }

  function clearGenResults(ids) {
    const set = new Set(arr(ids));
    let changed = false;
    const next = nodes().map((n) => {
      if (!n || !set.has(n.id) || !isProducer(n) || !(n.data && n.data.result != null)) return n;
      changed = true;
      return { ...n, data: { ...n.data, result: null } };
    });
    if (changed) commit(next);
    return changed;
  }

  function deleteNodes(ids) {
    const list = arr(ids).filter((id) => nodeById(id));
    if (!list.length) return false;
    for (const id of list) { try { call(app.cancelRunsFor, id); } catch { /* the node goes anyway */ } }
    const O = g.QLMCanvasOps;
    const A = g.QLMCanvasActions;
    const del = O && typeof O.deleteNodesOf === 'function' ? O.deleteNodesOf : A.removeNodes;
    const r = del(refs.nodes, refs.edges, refs.groups, list);
    call(app.setSel, []);
    commit(r.nodes, r.edges, r.groups);
    history();
    return true;
  }

  function deleteEdge(id) {
    const e = arr(refs.edges).find((x) => x && x.id === id);
    if (!e) { call(app.setSelEdge, null); return false; }
    const ends = [e.from, e.to].filter((x) => isProducer(nodeById(x)));
    if (ends.length) clearGenResults(ends);
    const edges = arr(refs.edges).filter((x) => x && x.id !== id);
    const target = nodeById(e.to);
    if (target && target.type === 'textout' && !edges.some((x) => x.to === target.id) && target.data && target.data.text) {
      app.CanvasStore.replace(nodes().map((n) => (n && n.id === target.id ? { ...n, data: { ...n.data, text: '' } } : n)), undefined, undefined, { persist: false });
    }
    app.CanvasStore.replace(undefined, edges, undefined, { persist: false, reason: 'delete-edge' });
    call(app.setSelEdge, null);
    history();
    Promise.resolve(call(app.saveNow, { nodes: refs.nodes, edges })).catch(() => {});
    return true;
  }

  function duplicateNodes(ids) {
    const set = new Set(arr(ids));
    const chosen = nodes().filter((n) => n && set.has(n.id));
    if (!chosen.length) return false;
    const off = typeof app.copyOffset === 'function' ? app.copyOffset(chosen) : { x: 40, y: 40 };
    const A = g.QLMCanvasActions;
    const r = A.duplicateGraph(refs.nodes, refs.edges, refs.groups, chosen.map((n) => n.id), off, uidOf, { dropResult: true });
    // copies of members join their originals' groups
    const groups = arr(refs.groups).map((gr) => {
      if (!gr || !Array.isArray(gr.memberIds)) return gr;
      const add = gr.memberIds.filter((m) => r.idMap[m]).map((m) => r.idMap[m]);
      return add.length ? { ...gr, memberIds: gr.memberIds.concat(add) } : gr;
    });
    commit(nodes().concat(r.nodes), arr(refs.edges).concat(r.edges), groups);
    call(app.setSel, r.nodes.map((n) => n.id));
    history();
    return true;
  }

  const outResultUrls = (outId) => outResultUrlsOf(outId, refs.nodes, refs.edges);

  // Every result of an output node downloaded as image-001.png …, one after
  // another so the browser or the host does not refuse a burst.
  function downloadOutResults(outId) {
    const urls = outResultUrls(outId);
    const D = g.QLMImageDownload;
    if (!urls.length || !D || typeof D.downloadUrl !== 'function') return Promise.resolve(0);
    return (async () => {
      let done = 0;
      for (let i = 0; i < urls.length; i++) {
        if (i) await new Promise((r) => setTimeout(r, DOWNLOAD_GAP_MS));
        try { if (await D.downloadUrl(urls[i], 'image-' + String(i + 1).padStart(3, '0') + '.png')) done += 1; } catch { /* the next one still goes */ }
      }
      return done;
    })();
  }

  // ---------------------------------------------------------------- groups

  function groupOf(id) {
    return arr(refs.groups).find((gr) => gr && Array.isArray(gr.memberIds) && gr.memberIds.includes(id)) || null;
  }

  function makeGroup() {
    const ids = arr(refs.sel).filter((id) => nodeById(id));
    if (ids.length < 2) { notice('请先框选 / 多选至少 2 个节点再编组（Shift 拖拽框选）', 'err'); return null; }
    const gr = { id: uidOf('g'), name: '分组 ' + (arr(refs.groups).length + 1), memberIds: ids };
    commit(undefined, undefined, arr(refs.groups).concat([gr]));
    history();
    notice('▦ 已编组 ' + ids.length + ' 个节点');
    return gr.id;
  }

  function ungroup(groupId) {
    if (!arr(refs.groups).some((gr) => gr && gr.id === groupId)) return false;
    commit(undefined, undefined, arr(refs.groups).filter((gr) => gr && gr.id !== groupId));
    history();
    return true;
  }

  function ungroupNode(id) {
    const gr = groupOf(id);
    if (!gr) return false;
    const left = gr.memberIds.filter((m) => m !== id);
    const dissolved = left.length < 2;
    const groups = dissolved ? arr(refs.groups).filter((x) => x && x.id !== gr.id) : arr(refs.groups).map((x) => (x && x.id === gr.id ? { ...x, memberIds: left } : x));
    commit(undefined, undefined, groups);
    history();
    Promise.resolve(call(app.saveNow, { nodes: refs.nodes, edges: refs.edges, groups })).catch(() => {});
    notice(dissolved ? '节点组只剩 1 个节点，已自动解散' : '已把该节点移出节点组');
    return true;
  }

  function connectedGroupIdsOf(id) {
    const O = g.QLMCanvasOps;
    return O && typeof O.connectedGroupIds === 'function' ? O.connectedGroupIds(refs.edges, refs.groups, id) : [];
  }

  function joinGroupOf(id) {
    const gids = connectedGroupIdsOf(id);
    if (!gids.length) return false;
    const cands = arr(refs.groups).filter((gr) => gr && gids.includes(gr.id));
    if (!cands.length) return false;
    const best = cands.reduce((a, b) => (arr(b.memberIds).length > arr(a.memberIds).length ? b : a));
    const O = g.QLMCanvasOps;
    const groups = O && typeof O.addMemberToGroup === 'function'
      ? O.addMemberToGroup(refs.groups, best.id, id)
      : arr(refs.groups).map((gr) => (gr && gr.id === best.id && !gr.memberIds.includes(id) ? { ...gr, memberIds: gr.memberIds.concat([id]) } : gr));
    commit(undefined, undefined, groups);
    history();
    notice('▦ 已并入「' + (best.name || '分组') + '」');
    return true;
  }

  function renameGroup(groupId, name) {
    const t = String(name == null ? '' : name).trim();
    const gr = arr(refs.groups).find((x) => x && x.id === groupId);
    if (!gr || !t || t === gr.name) return false;
    commit(undefined, undefined, arr(refs.groups).map((x) => (x && x.id === groupId ? { ...x, name: t } : x)));
    history();
    notice('▦ 节点组已重命名为「' + t + '」');
    return true;
  }

  function duplicateGroup(group) {
    const members = arr(group && group.memberIds).map(nodeById).filter(Boolean);
    if (members.length < 2) return false;
    const off = typeof app.copyOffset === 'function' ? app.copyOffset(members) : { x: 40, y: 40 };
    const idMap = {};
    const copies = members.map((n) => {
      const id = uidOf('n');
      idMap[n.id] = id;
      const data = copyData(n);
      if (isProducer(n)) data.result = null;
      return { ...n, id, x: (Number(n.x) || 0) + off.x, y: (Number(n.y) || 0) + off.y, data };
    });
    const edges = arr(refs.edges).filter((e) => e && idMap[e.from] && idMap[e.to]).map((e) => ({ id: uidOf('e'), from: idMap[e.from], to: idMap[e.to] }));
    const name = group.name || '分组';
    const gr = { id: uidOf('g'), name: name + ' 副本', memberIds: copies.map((n) => n.id) };
    if (isObj(group.pad)) gr.pad = { ...group.pad };
    commit(nodes().concat(copies), arr(refs.edges).concat(edges), arr(refs.groups).concat([gr]));
    call(app.setSel, copies.map((n) => n.id));
    history();
    notice('已复制节点组「' + name + '」（' + copies.length + ' 节点）');
    return true;
  }

  // ---------------------------------------------------------------- group library

  function savedGroups() { return arr(refs.savedGroups); }

  function groupEntryOf(members, { id, name, pad }) {
    const set = new Set(members.map((n) => n.id));
    return {
      id,
      name,
      nodes: members.map((n) => {
        const data = copyData(n);
        if (isProducer(n)) data.result = null;
        return { ...n, data };
      }),
      edges: arr(refs.edges).filter((e) => e && set.has(e.from) && set.has(e.to)).map((e) => ({ id: uidOf('e'), from: e.from, to: e.to })),
      savedAt: Date.now(),
      group: '',
      pad: isObj(pad) ? { ...pad } : null,
    };
  }

  async function writeSavedGroups(entry, okText) {
    const NG = g.QLMNodeGroups;
    let prepared = entry;
    try { if (NG && typeof NG.prepareGroupSnapshotForStorage === 'function') prepared = (await NG.prepareGroupSnapshotForStorage(entry)) || entry; } catch { prepared = entry; }
    const list = savedGroups().filter((x) => x && x.id !== prepared.id).concat([prepared]);
    let answer;
    try { answer = await app.api('groups', { groups: list, groupGroups: arr(refs.nodeGroupGroups) }); } catch (e) { answer = { ok: false, error: e && e.message }; }
    if (answer && answer.ok !== false) {
      refs.savedGroups = list;
      call(app.setSavedGroups, list);
      if (answer.degraded) notice('已收藏节点组，但 IndexedDB 不可用，已降级保存', 'err');
      else notice(okText);
      return true;
    }
    const err = answer && answer.error;
    notice((typeof err === 'string' && err) || (err && err.message) || '收藏节点组失败', 'err');
    return false;
  }

  function saveGroupSnapshot(group) {
    const members = arr(group && group.memberIds).map(nodeById).filter(Boolean);
    if (members.length < 2) { notice('组内节点不足，无法收藏', 'err'); return Promise.resolve(false); }
    const name = group.name || '分组';
    return writeSavedGroups(groupEntryOf(members, { id: group.id, name, pad: group.pad }), '已收藏节点组「' + name + '」');
  }

  function saveSelectionAsGroup(ids, name) {
    const members = arr(ids).map(nodeById).filter(Boolean);
    if (!members.length) { notice('没有可收藏的节点', 'err'); return Promise.resolve(false); }
    const firstTitle = members[0].data && typeof members[0].data.title === 'string' ? members[0].data.title.trim() : '';
    const n = String(name == null ? '' : name).trim() || firstTitle || '节点组 ' + (savedGroups().length + 1);
    const set = new Set(members.map((m) => m.id));
    const exact = arr(refs.groups).find((gr) => gr && Array.isArray(gr.memberIds) && gr.memberIds.length === set.size && gr.memberIds.every((m) => set.has(m)));
    return writeSavedGroups(groupEntryOf(members, { id: uidOf('g'), name: n, pad: exact && exact.pad }), '已收藏选中节点为节点组「' + n + '」');
  }

  async function instantiateGroup(saved, x, y) {
    let entry = saved;
    const NG = g.QLMNodeGroups;
    try { if (NG && typeof NG.hydrateGroupSnapshot === 'function') entry = (await NG.hydrateGroupSnapshot(saved)) || saved; } catch { entry = saved; }
    const r = instantiateGroupGraph(entry, x, y, (type) => spot(type));
    if (!r) return null;
    commit(nodes().concat(r.nodes), arr(refs.edges).concat(r.edges), arr(refs.groups).concat([r.group]));
    call(app.setSel, r.nodes.map((n) => n.id));
    history();
    notice('▦ 已实例化节点组「' + r.group.name + '」');
    return r.group.id;
  }

  // ---------------------------------------------------------------- adding nodes

  function makeNode(type, pos) {
    const F = g.QLMCanvasNodeFactory;
    const t = T();
    if (F && typeof F.createNode === 'function') {
      const defaults = typeof t.cloneNodeDefaults === 'function' ? { [type]: t.cloneNodeDefaults(type) } : (t.DEFAULTS || {});
      return F.createNode(type, pos, defaults, uidOf);
    }
    const node = { id: uidOf('n'), type, x: pos.x, y: pos.y, data: typeof t.cloneNodeDefaults === 'function' ? t.cloneNodeDefaults(type) : {} };
    if (type === 'gen') { node.w = 480; node.h = 460; } else if (type === 'layer') { node.w = 520; node.h = 520; } else if (type === 'out') { node.w = 420; node.h = 320; }
    return node;
  }

  function positionFor(type, x, y, seed) {
    if (fin(x) && fin(y)) return { x: Math.round(x), y: Math.round(y) };
    const p = spot(type, seed || (typeof app.toolbarSeed === 'function' ? app.toolbarSeed(type) : undefined));
    return { x: fin(p && p.x) ? p.x : 0, y: fin(p && p.y) ? p.y : 0 };
  }

  function addNode(type, x, y, seed) {
    if (typeof type !== 'string' || !type) return null;
    const node = makeNode(type, positionFor(type, x, y, seed));
    commit(nodes().concat([node]));
    history();
    call(app.setSel, [node.id]);
    return node.id;
  }

  function pluginVariants() { return pluginList('wPluginNodeVariants'); }

  function addPluginNode(variantId, x, y, data) {
    const v = pluginVariants().find((p) => p && p.id === variantId);
    if (!v) return null;
    const t = T();
    const type = typeof t.pluginTypeId === 'function' ? t.pluginTypeId(v.pluginId, v.id) : 'plugin:' + v.pluginId + ':' + v.id;
    const at = positionFor('plugin', x, y);
    const node = {
      id: uidOf('n'), type, x: at.x, y: at.y, w: fin(v.w) ? v.w : 264,
      data: { ...(isObj(v.defaults) ? v.defaults : {}), variant: v.id, pluginId: v.pluginId, text: (v.defaults && typeof v.defaults.text === 'string') ? v.defaults.text : '', ...(isObj(data) ? data : {}) },
    };
    commit(nodes().concat([node]));
    history();
    call(app.setSel, [node.id]);
    return node.id;
  }

  async function refSrcOf(src, onError) {
    const F = g.QLMImageFormat;
    const svg = F && typeof F.isSvg === 'function' ? F.isSvg(src) : /\.svg(\?|#|$)|^data:image\/svg\+xml/i.test(String(src || ''));
    if (!svg) return src;
    try {
      if (!F || typeof F.svgToPngDataUrl !== 'function') throw new Error('no converter');
      const png = await F.svgToPngDataUrl(src, { maxEdge: 1600 });
      if (typeof png === 'string' && png.startsWith('data:')) return png;
      throw new Error('conversion failed');
    } catch {
      call(onError, SVG_FAIL_TEXT);
      return src;
    }
  }

  // The page's image import (shrinks and stores); without it the image stays as read.
  function importImage(dataUrl) {
    const A = g.QLMImageAdmission;
    const imp = (app.boot && app.boot.wImportImage) || (A && A.wImportImage);
    if (typeof imp !== 'function') return Promise.resolve({ ok: true, data: dataUrl });
    return new Promise((resolve) => {
      let settled = false;
      const done = (r) => { if (!settled) { settled = true; resolve(r); } };
      try {
        const ret = imp(dataUrl, { onError: (text, result) => done({ ok: false, text, result }) }, (result) => done(result || { ok: false }));
        if (ret && typeof ret.then === 'function') ret.then((r) => { if (r) done(r); }, (e) => done({ ok: false, text: e && e.message }));
      } catch (e) { done({ ok: false, text: e && e.message }); }
    });
  }

  async function addRefFromUrl(url) {
    if (typeof url !== 'string' || !url) return null;
    let v = await refSrcOf(url, (t) => notice(t, 'err'));
    if (typeof v === 'string' && v.startsWith('data:') && v !== url) {
      const r = await importImage(v);
      v = (r && r.ok !== false && (r.ref || r.data)) || v;
    }
    if (!v) return null;
    const at = spot('ref');
    const node = makeNode('ref', at);
    node.data = { ...node.data, url: v, data: null, name: '' };
    commit(nodes().concat([node]));
    history();
    call(app.setSel, [node.id]);
    return node.id;
  }

  // ---------------------------------------------------------------- gallery and covers

  // The stored insert size's longer edge; "orig" keeps the image as it is.
  async function shrinkForInsert(src, sizeKey) {
    let key = sizeKey;
    if (key !== 'orig' && !INSERT_EDGE[key]) {
      const S = g.QLMMainState;
      try { key = S && typeof S.insertSizeKey === 'function' ? S.insertSizeKey(app.lsGet) : '1k'; } catch { key = '1k'; }
    }
    if (key === 'orig') return src;
    const C = g.QLMImageCompress;
    try {
      const out = C && typeof C.toMaxEdge === 'function' ? await C.toMaxEdge(src, INSERT_EDGE[key] || INSERT_EDGE['1k'], 0.9) : '';
      return typeof out === 'string' && out ? out : src;
    } catch { return src; }
  }

  // Gallery entries as reference nodes in a grid from the first free spot;
  // an entry without local bytes goes in by its link and is counted in the
  // toast. Answers the number of nodes made.
  async function insertGalleryEntries(entries, sizeKey) {
    const GS = g.QLMGallerySync;
    let sync = null;
    try { sync = GS && typeof GS.get === 'function' ? GS.get() : null; } catch { sync = null; }
    const list = arr(entries).filter(isObj);
    if (!sync || typeof sync.prepareInsert !== 'function' || !list.length) return 0;
    const prepared = await sync.prepareInsert(list, sizeKey, {
      refSrcOf: (src) => refSrcOf(src, (t) => notice(t, 'err')),
      shrink: shrinkForInsert,
    });
    const items = arr(prepared && prepared.items).filter((it) => it && it.src);
    if (!items.length) return 0;
    const nodeW = fin(T().NODE_W) ? T().NODE_W : 264;
    const origin = spot('ref');
    const grid = typeof sync.gridSpots === 'function'
      ? sync.gridSpots(origin, items.length, { stepX: nodeW + 24, stepY: 252 + 24 })
      : items.map((_, i) => ({ x: origin.x + i * (nodeW + 24), y: origin.y }));
    const made = items.map((it, i) => {
      const node = makeNode('ref', grid[i] || origin);
      node.data = { ...node.data, url: it.src, data: null, name: it.name || '', localName: null, srcUrl: it.srcUrl };
      return node;
    });
    commit(nodes().concat(made));
    call(app.setSel, made.map((n) => n.id));
    history();
    const remote = Math.min(made.length, Number(prepared.remoteOnly) || 0);
    if (remote > 0) call(app.showToast, '已插入 ' + made.length + ' 张（其中 ' + remote + ' 张取不到本地字节，按原链接插入，可能无法标注）', 'err');
    else call(app.showToast, '已插入 ' + made.length + ' 张到画布', 'ok');
    return made.length;
  }

  // A reference node of the given width in the middle of the visible board
  // (else the first free spot), selected: how a prompt's cover comes in.
  function insertRefNode(image, label, width) {
    const w = posFin(width) ? width : 280;
    const Geo = g.QLMCanvasGeometry;
    const MS = g.QLMMainScreen;
    let at = null;
    try {
      const view = MS && typeof MS.canvasBridge === 'function' ? MS.canvasBridge() : null;
      at = view && Geo && typeof Geo.promptCenterSpot === 'function' ? Geo.promptCenterSpot(view, w, 180) : null;
    } catch { at = null; }
    if (!at || !fin(at.x) || !fin(at.y)) at = spot('ref');
    const node = makeNode('ref', { x: Math.round(fin(at.x) ? at.x : 0), y: Math.round(fin(at.y) ? at.y : 0) });
    node.w = w;
    node.data = { ...node.data, url: '', data: image, name: label || '封面图片', localName: null };
    commit(nodes().concat([node]));
    call(app.setSel, [node.id]);
    history();
    return node.id;
  }

  // A prompt node with the text (and title) in the middle of the visible
  // board (else the first free spot for prompts), selected, with its notice:
  // how a prompt of the library comes in.
  function insertPromptNode(text, title) {
    const Geo = g.QLMCanvasGeometry;
    const MS = g.QLMMainScreen;
    let at = null;
    try {
      const view = MS && typeof MS.canvasBridge === 'function' ? MS.canvasBridge() : null;
      at = view && Geo && typeof Geo.promptCenterSpot === 'function' ? Geo.promptCenterSpot(view, 280, 120) : null;
    } catch { at = null; }
    if (!at || !fin(at.x) || !fin(at.y)) at = spot('prompt');
    const node = makeNode('prompt', { x: Math.round(fin(at.x) ? at.x : 0), y: Math.round(fin(at.y) ? at.y : 0) });
    const t = typeof text === 'string' ? text : '';
    const name = typeof title === 'string' ? title.trim() : '';
    node.data = { ...node.data, text: t, title: name };
    commit(nodes().concat([node]));
    call(app.setSel, [node.id]);
    history();
    notice('已插入提示词：' + (name || t.trim().split('\n')[0].slice(0, 20)), 'ok');
    return node.id;
  }

  async function deleteOutputs(names) {
    const list = arr(names).filter((n) => typeof n === 'string' && n);
    if (!list.length) return 0;
    try {
      const r = await app.api('outputs', { action: 'delete', names: list });
      if (r && r.ok === false && r.pending) {
        // gone from the gallery, not yet from the data directory: said so
        call(app.refreshOutputs);
        notice(String(r.error || '删除失败'), 'err');
        return list.length;
      }
      if (r && r.ok === false) throw new Error('failed');
      call(app.refreshOutputs);
      notice('已删除 ' + list.length + ' 张图片');
      return list.length;
    } catch {
      notice('删除失败', 'err');
      return 0;
    }
  }

  function loadDemo() {
    const mk = (id, type, x, y) => { const n = makeNode(type, { x, y }); n.id = id; return n; };
    const n0 = mk('n0', 'ref', 60, 380);
    const n1 = mk('n1', 'prompt', 60, 140);
    n1.data = { ...n1.data, text: '一只戴耳机听歌的橘猫，赛博朋克霓虹街景，扁平插画风格，高细节，柔和光影' };
    const n2 = mk('n2', 'gen', 400, 120);
    const n3 = mk('n3', 'out', 750, 220);
    const list = [n0, n1, n2, n3];
    const edges = [{ id: 'e0', from: 'n0', to: 'n1' }, { id: 'e1', from: 'n1', to: 'n2' }, { id: 'e2', from: 'n2', to: 'n3' }];
    app.CanvasStore.replace(list, edges, [], { persist: false, reason: 'demo' });
    call(app.doFit, list);
    return true;
  }

  // ---------------------------------------------------------------- reference image pasted into a ref node

  async function floatbarRefPaste(id) {
    const PO = g.QLMPasteOnce;
    let armed = false;
    const admitBlob = async (blob) => {
      if (armed && PO && typeof PO.disarm === 'function') { try { PO.disarm(); } catch { /* gone */ } }
      armed = false;
      let dataUrl;
      try { dataUrl = await readAsDataUrl(blob); } catch { notice('读取剪贴板图片失败，未修改原参考图', 'err'); return false; }
      const r = await importImage(dataUrl);
      if (!r || r.ok === false) { notice((r && r.text) || '粘贴图片处理失败，未修改原参考图', 'err'); return false; }
      updateNode(id, { data: r.ref || r.data || dataUrl, name: 'clipboard.png', localName: null, url: '' });
      history();
      notice('图片已粘贴，正在保存…');
      return true;
    };
    if (PO && typeof PO.arm === 'function') {
      try { PO.arm((files) => { const f = arr(files)[0]; if (f) admitBlob(f); }); armed = true; } catch { armed = false; }
    }
    try {
      const cb = g.navigator && g.navigator.clipboard;
      if (!cb || typeof cb.read !== 'function') throw new Error('no clipboard read');
      const items = await cb.read();
      for (const it of arr(items)) {
        const type = arr(it.types).find((t) => /^image\//.test(t));
        if (type) return admitBlob(await it.getType(type));
      }
      throw new Error('no image');
    } catch {
      if (!armed) notice('读取剪贴板图片失败，未修改原参考图', 'err');
      return false;
    }
  }

  // ---------------------------------------------------------------- node clipboard

  function clip() { return g.QLMClipboardGraph || null; }

  function stageClip(cb) {
    if (!isObj(cb) || !arr(cb.nodes).length) return false;
    refs.clipboardGraph = cb;
    try { call(app.lsSet, CLIPBOARD_KEY, cb); } catch { /* kept in memory */ }
    notice('已复制 ' + cb.nodes.length + ' 个节点');
    return true;
  }

  function clipboardOf(ids) {
    const O = g.QLMCanvasOps;
    if (!O || typeof O.create !== 'function') return null;
    return O.create({}).clipboardOf(refs.nodes, refs.edges, refs.groups, ids);
  }

  function copyNodes(ids) {
    const cb = clipboardOf(arr(ids));
    if (!cb) return false;
    stageClip(cb);
    const C = clip();
    Promise.resolve().then(() => (C && typeof C.writeSystem === 'function' ? C.writeSystem(cb) : false)).then((ok) => {
      refs.sysClipOk = !!ok;
      if (!ok) notice('系统剪贴板不可写，节点已存入应用内剪贴板（⌘V 仍可粘贴）', 'err');
    }, () => {
      refs.sysClipOk = false;
      notice('系统剪贴板不可写，节点已存入应用内剪贴板（⌘V 仍可粘贴）', 'err');
    });
    return true;
  }

  function validClip(cb) {
    const C = clip();
    if (C && typeof C.validate === 'function') { try { return !!C.validate(cb); } catch { return false; } }
    return isObj(cb) && Array.isArray(cb.nodes) && cb.nodes.length > 0 && fin(cb.at);
  }

  function readClipboardGraph() {
    const now = Date.now();
    const mem = refs.clipboardGraph;
    let stored = null;
    try { stored = call(app.lsGet, CLIPBOARD_KEY, null); } catch { stored = null; }
    const memOk = validClip(mem) && now - mem.at <= CLIPBOARD_TTL_MS ? mem : null;
    const stOk = validClip(stored) && now - stored.at <= CLIPBOARD_TTL_MS ? stored : null;
    let win = memOk;
    if (stOk && (!win || stOk.at > win.at)) win = stOk;
    refs.clipExpired = !win && !!(mem || stored);
    if (win) refs.clipboardGraph = win;
    return win;
  }

  function pasteGraph(cb, anchor) {
    const C = g.QLMClipboardPaste;
    if (C && typeof C.pasteGraph === 'function') return C.pasteGraph(cb, anchor, { ...app, refs });
    return false;
  }

  function pasteCopiedNodes() {
    const cb = readClipboardGraph();
    if (!cb) return false;
    const C = g.QLMClipboardPaste;
    const anchor = C && typeof C.pasteAnchor === 'function' ? C.pasteAnchor({ ...app, refs }) : null;
    return pasteGraph(cb, anchor);
  }

  function clearClipboard() {
    refs.clipboardGraph = null;
    try { call(app.lsRemove, CLIPBOARD_KEY); } catch { /* nothing stored */ }
    notice('内部剪贴板已清空');
    return true;
  }

  function cutNodes(ids) {
    if (!copyNodes(ids)) return false;
    return deleteNodes(ids);
  }

  // ---------------------------------------------------------------- running an output node's producers

  async function runOutSources(outId) {
    const out = nodeById(outId);
    if (!out) return;
    const byId = new Map(nodes().filter(Boolean).map((n) => [n.id, n]));
    const producers = arr(refs.edges).filter((e) => e && e.to === outId).map((e) => byId.get(e.from)).filter((n) => n && isProducer(n) && enabled(n));
    if (!producers.length) return;
    const RN = g.QLMRunNotify;
    try { if (RN && typeof RN.prepareBrowserNotifications === 'function') RN.prepareBrowserNotifications(); } catch { /* optional */ }
    const key = outId + '::out';
    call(app.setBusy, (b) => ({ ...b, [key]: true }));
    call(app.setNotice, null);
    const total = producers.reduce((s, n) => s + (Number(call(app.taskCountOf, n)) || 0), 0);
    const prog = { done: 0, total, groups: producers.length, cur: 0, waitMs: 0, t0: Date.now(), n: 0, avgMs: 0 };
    const setProg = () => call(app.setProgress, (p) => ({ ...p, [key]: { ...prog } }));
    setProg();
    const ticker = setInterval(() => { prog.waitMs = Date.now() - prog.t0; setProg(); }, 1000);
    const onJob = (count, ms) => {
      prog.done += Number(count) || 0;
      prog.n += 1;
      prog.avgMs = prog.avgMs + ((Number(ms) || 0) - prog.avgMs) / prog.n;
      prog.cur = prog.done; prog.waitMs = 0; prog.t0 = Date.now();
      setProg();
    };
    try {
      await Promise.all(producers.map((n) => (n.type === 'layer'
        ? Promise.resolve(call(app.runLayerNode, n.id))
        : Promise.resolve(call(app.runNode, n.id, undefined, onJob, { suppressBrowserNotification: true })))));
      const done = prog.done;
      if (done < total) notice('出图完成但失败 ' + (total - done) + ' 张（共 ' + total + ' 张，详见各生图节点任务卡错误区）', 'err');
      else notice('✓ 出图完成（' + done + ' 张）');
      const info = { total, failed: Math.max(0, total - done) };
      if (RN && typeof RN.notifyBrowserGenerationDone === 'function') { try { RN.notifyBrowserGenerationDone(info); } catch { /* optional */ } } else {
        const S = g.QLMUIShell;
        try { if (S && typeof S.notifyGenerationDone === 'function') S.notifyGenerationDone(info); } catch { /* optional */ }
      }
    } catch (e) {
      notice((e && e.message) || String(e), 'err');
    } finally {
      clearInterval(ticker);
      call(app.setBusy, (b) => { const n = { ...b }; delete n[key]; return n; });
      call(app.setProgress, (p) => { const n = { ...p }; delete n[key]; return n; });
      Promise.resolve(call(app.saveNow)).catch(() => {});
    }
  }

  // Restores a ref node's image from before its last replacement.
  function restoreRefOrig(id) {
    const n = nodeById(id);
    const orig = n && n.type === 'ref' && n.data && typeof n.data.orig === 'string' ? n.data.orig : '';
    if (!orig) return false;
    updateNode(id, { data: orig, url: '', orig: '' });
    history();
    return true;
  }

  return {
    updateNode, clearGenResults, deleteNodes, deleteEdge, duplicateNodes, outResultUrls, downloadOutResults,
    groupOf, makeGroup, ungroup, ungroupNode, joinGroupOf, connectedGroupIdsOf, renameGroup, duplicateGroup,
    saveGroupSnapshot, saveSelectionAsGroup, instantiateGroup,
    addNode, addPluginNode, pluginVariants, refSrcOf, addRefFromUrl, importImage, deleteOutputs, loadDemo, floatbarRefPaste,
    insertGalleryEntries, shrinkForInsert, insertRefNode, insertPromptNode,
    stageClip, copyNodes, readClipboardGraph, pasteGraph, pasteCopiedNodes, clearClipboard, cutNodes,
    runOutSources, runOut: runOutSources, restoreRefOrig,
  };
}

const QLMNodeOps = { create, UNDO_KEYS, CLIPBOARD_TTL_MS, finiteNodeBox, outResultUrlsOf, instantiateGroupGraph };
g.QLMNodeOps = QLMNodeOps;
export { QLMNodeOps };
