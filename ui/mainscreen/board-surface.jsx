// What the board screen draws and handles around the canvas itself: the
// context menu, the bars floating above the selection, the frames of node
// groups, and the canvas as a drop target for files, links and the
// application's own library items. Menus and bars only call the screen's
// named operations (app record); their failures appear as those
// operations' notices. Texts from boards and plugins are always set as text.
//
// Drops of the application's own types (`application/x-qlm-*`) are acted on
// only when this page started the drag (QLMDragToken); a foreign drop with
// those types counts only as the link it also carries.
//
// Global: QLMUIBoardSurface {ContextMenu, SelectionBar, GroupFrames,
// SurfaceOverlay, startCanvasDrop, selAnchorOf, menuModel, renameNode,
// openExpandEdit, pluginNodeTypesOf,
// pluginCommandsOf, dropNameOf, ADD_TYPES}.
// Reads: QLMCanvasGeometry, QLMNodeTypes, QLMDragToken, QLMBoardTransfer,
// QLMPlacement, QLMUIGenConfigPanel (background palette), QLMUIIcons,
// QLMNodeBodies (expanded prompt editor), QLMImageRefs, QLMGallery,
// QLMGallerySync, QLMImageAdmit; the plugin lists wPluginNodeVariants,
// wPluginCommands and wPluginNodeActions (page functions or arrays).

const g = globalThis;
const arr = (v) => (Array.isArray(v) ? v : []);
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const call = (f, ...a) => (typeof f === 'function' ? f(...a) : undefined);

const ADD_TYPES = [['prompt', '提示词'], ['ref', '图片'], ['textout', '文本'], ['combine', '组合'], ['batch', '连接'], ['relay', '中继'], ['gen', '配置']];
const PRIVATE_TYPES = [['llm', '润色'], ['layer', '分层']];
const MENU_W = 210;
const MENU_H = 320;
const DROP_DX = 132;
const DROP_DY = 20;
const TEMPLATE_DX = 210;
const FILE_STEP = 18;
const OWN_PREFIX = 'application/x-qlm-';
const TRANSFER_MISSING = '导入导出模块未就绪';

function icon(name) {
  const U = g.QLMUIIcons;
  if (U && typeof U.I === 'function') { try { return U.I(name); } catch { return null; } }
  const V = g.QLMUICanvasView;
  if (V && typeof V.I === 'function') { try { return V.I(name); } catch { return null; } }
  return null;
}

function lastPart(id) {
  const t = String(id || '');
  const i = t.lastIndexOf(':');
  return i >= 0 ? t.slice(i + 1) : t;
}

// The application-wide plugin lists (node variants, commands, node actions),
// published by the plugin providers as page functions or arrays.
function pluginList(name) {
  let v = g[name];
  if (typeof v === 'function') { try { v = v(); } catch { v = null; } }
  return Array.isArray(v) ? v : [];
}

// Plugin node types offered in the menu: not the prompt-template and style kinds.
export function pluginNodeTypesOf(list) {
  return arr(list).filter((v) => v && v.id && !['cuecard', 'lookbook'].includes(lastPart(v.id)) && v.title !== '提示词模板' && v.title !== '样式节点');
}

// Plugin commands offered in the menu: not the first-party annotate,
// vectorize and collect ones.
export function pluginCommandsOf(list) {
  return arr(list).filter((c) => {
    if (!c || typeof c.run !== 'function') return false;
    const p = lastPart(c.id);
    if (['markup-pen', 'path-tracer', 'gather-picked', 'gather-phrases'].includes(p) || p.startsWith('gather-')) return false;
    const t = String(c.title || '');
    return !(t.startsWith('标注 / 修图') || t.startsWith('位图转矢量'));
  });
}

function hasTitle(n) {
  const T = g.QLMNodeTypes || {};
  return typeof T.hasNodeTitle === 'function' ? !!T.hasNodeTitle(n) : !!n && n.type !== 'relay';
}
function widthOf(n) {
  const T = g.QLMNodeTypes || {};
  const w = typeof T.nodeWidth === 'function' ? T.nodeWidth(n) : n.w;
  return num(w, 264) > 0 ? num(w, 264) : 264;
}
function heightOf(n, measured) {
  const m = measured && measured[n.id];
  if (num(m) > 0) return m;
  if (num(n.h) > 0) return n.h;
  const T = g.QLMNodeTypes || {};
  const h = typeof T.nodeTypeH === 'function' ? T.nodeTypeH(n) : 0;
  return num(h) > 0 ? h : 220;
}

// selAnchorOf(ids, nodes, {measured, groups, singleBar}) → {minX, minY, maxX,
// maxY, cx, lift, count} or null.
export function selAnchorOf(ids, nodes, opts) {
  const o = opts || {};
  const set = new Set(arr(ids));
  if (!set.size) return null;
  const chosen = arr(nodes).filter((n) => n && set.has(n.id) && Number.isFinite(n.x) && Number.isFinite(n.y));
  if (!chosen.length) return null;
  const G = g.QLMCanvasGeometry || {};
  const grouped = new Set();
  for (const gr of arr(o.groups)) for (const m of arr(gr && gr.memberIds)) grouped.add(m);
  let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity; let lift = 0;
  for (const n of chosen) {
    const w = widthOf(n); const h = heightOf(n, o.measured);
    minX = Math.min(minX, n.x); minY = Math.min(minY, n.y);
    maxX = Math.max(maxX, n.x + w); maxY = Math.max(maxY, n.y + h);
    const l = typeof G.floatbarLift === 'function' ? G.floatbarLift(hasTitle(n), grouped.has(n.id), !!o.singleBar) : (hasTitle(n) ? 29 : 14);
    lift = Math.max(lift, l);
  }
  const one = chosen.length === 1 ? chosen[0] : null;
  const cx = one ? one.x + widthOf(one) / 2 : (minX + maxX) / 2;
  return { minX, minY, maxX, maxY, cx, lift, count: chosen.length };
}

// ------------------------------------------------------------------ drops

// The name of an image node made from a dropped value.
export function dropNameOf(value) {
  const v = typeof value === 'string' ? value : '';
  if (/^https?:\/\//i.test(v)) {
    try {
      const parts = new URL(v).pathname.split('/').filter(Boolean);
      return parts.length ? decodeURIComponent(parts[parts.length - 1]) : 'image';
    } catch { return 'image'; }
  }
  if (v.startsWith('data:')) return '参考图';
  return v || '参考图';
}

function galleryInstance() {
  const G = g.QLMGallery;
  try { return G && typeof G.instance === 'function' ? G.instance() : null; } catch { return null; }
}
function gallerySync() {
  const S = g.QLMGallerySync;
  try { return S && typeof S.get === 'function' ? S.get() : null; } catch { return null; }
}

async function localCopyOf(entry) {
  const sync = gallerySync();
  try {
    if (sync && typeof sync.localSrcOfOutput === 'function') {
      const v = await sync.localSrcOfOutput(entry);
      if (v) return v;
    }
  } catch { /* the resolved source below */ }
  const gal = galleryInstance();
  try {
    if (gal && typeof gal.wResolveOutputSrc === 'function') {
      const v = await gal.wResolveOutputSrc(entry, false);
      if (v) return v;
    }
  } catch { /* none */ }
  return '';
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    try {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result || ''));
      r.onerror = () => reject(r.error || new Error('read failed'));
      r.readAsDataURL(file);
    } catch (e) { reject(e); }
  });
}

function isImageFile(file) {
  const A = g.QLMImageAdmit;
  if (A && typeof A.of === 'function') {
    try {
      const kind = A.of({ name: file && file.name, type: file && file.type });
      return { ok: kind === 'image', reason: kind === 'image' ? '' : String((typeof A.why === 'function' && A.why(file)) || '') };
    } catch { /* MIME type below */ }
  }
  return { ok: /^image\//i.test(String((file && file.type) || '')), reason: '' };
}

// The board-file operations: the screen's own when it made them, else made
// here once from the board-transfer module with the screen's record.
function transferOps(app) {
  try { if (typeof app.boardTransfer === 'function') return app.boardTransfer(); } catch { return null; }
  const T = g.QLMBoardTransfer;
  if (!T || typeof T.createVLImportCanvas !== 'function') return null;
  if (app.__surfaceTransfer) return app.__surfaceTransfer;
  const refs = app.refs || {};
  const deps = {
    refs,
    nodes: () => refs.nodes, edges: () => refs.edges, groups: () => refs.groups, viewport: () => refs.viewport,
    sel: () => refs.sel, workspaces: () => refs.workspaces, activeWsId: () => (app.activeWsIdRef ? app.activeWsIdRef.current : ''),
    setNotice: app.setNotice, showToast: app.showToast, askInput: app.askInput, commitCanvas: app.commitCanvas,
    pushHistory: app.pushHistory, setSel: app.setSel, endGestures: app.endGestures,
  };
  try {
    app.__surfaceTransfer = {
      ...(typeof T.createVLExportCanvas === 'function' ? T.createVLExportCanvas(deps) : {}),
      ...T.createVLImportCanvas(deps),
      ...(typeof T.createVLExportGroup === 'function' ? T.createVLExportGroup(deps) : {}),
    };
  } catch { return null; }
  return app.__surfaceTransfer;
}

// startCanvasDrop({canvasEl, app}) → stop. The app record gives refs,
// commitCanvas, pushHistory, setSel, setNotice, instantiateGroup, refSrcOf,
// importImage, boardTransfer, endGestures.
export function startCanvasDrop(deps) {
  const d = deps || {};
  const el = d.canvasEl;
  const app = d.app || {};
  if (!el || typeof el.addEventListener !== 'function') return () => {};
  const refs = app.refs || {};
  const notice = (text, type) => call(app.setNotice, { type: type === 'err' ? 'err' : 'ok', text: String(text) });

  const worldOf = (e) => {
    const G = g.QLMCanvasGeometry || {};
    const r = el.getBoundingClientRect();
    const vp = refs.viewportLive || refs.viewport || { x: 0, y: 0, scale: 1 };
    if (typeof G.clientToWorld === 'function') return G.clientToWorld(e.clientX, e.clientY, r, vp);
    const s = num(vp.scale, 1) || 1;
    return { x: (e.clientX - r.left - num(vp.x)) / s, y: (e.clientY - r.top - num(vp.y)) / s };
  };

  const insert = (node) => {
    app.commitCanvas(arr(refs.nodes).concat([node]));
    call(app.pushHistory);
    call(app.setSel, [node.id]);
    return node.id;
  };
  const T = () => g.QLMNodeTypes || {};
  const makeNode = (type, x, y, data, extra) => {
    const t = T();
    const defaults = typeof t.cloneNodeDefaults === 'function' ? t.cloneNodeDefaults(type) : {};
    const id = typeof t.uid === 'function' ? t.uid('n') : 'n' + Date.now() + '_' + Math.floor(Math.random() * 1e6);
    return { id, type, x: Math.round(x), y: Math.round(y), ...(extra || {}), data: { ...(defaults || {}), ...data } };
  };

  async function imageValue(kind, raw) {
    const outputs = arr(refs.outputs);
    let v = '';
    if (kind === 'output-ref') {
      const entry = outputs.find((o) => o && (o.url === raw || o.name === raw));
      v = entry ? (await localCopyOf(entry)) || raw : raw;
    } else if (kind === 'gallery-orig') {
      let rec = raw;
      try { rec = JSON.parse(raw); } catch { rec = raw; }
      const key = isObj(rec) ? (rec.url || rec.name) : rec;
      const entry = outputs.find((o) => o && (o.url === key || o.name === key));
      v = (entry && (await localCopyOf(entry))) || (isObj(rec) && rec.localRef) || (entry && entry.url) || (isObj(rec) && rec.url) || (typeof rec === 'string' ? rec : '');
    } else {
      v = raw;
    }
    if (!v) return '';
    try { v = (await call(app.refSrcOf, v)) || v; } catch { /* the raw value */ }
    if (typeof v === 'string' && v.startsWith('data:')) {
      const R = g.QLMImageRefs;
      try {
        const ref = R && typeof R.wImgRefWrite === 'function' ? await R.wImgRefWrite(v) : null;
        if (ref) return ref;
      } catch { /* the data URL itself */ }
    }
    return v;
  }

  async function dropOwn(dt, x, y) {
    const get = (t) => { try { return dt.getData(t) || ''; } catch { return ''; } };
    const group = get(OWN_PREFIX + 'group');
    if (group) {
      let saved = null;
      try { saved = JSON.parse(group); } catch { saved = null; }
      if (isObj(saved)) {
        const lib = arr(refs.savedGroups).find((s) => s && s.id === saved.id);
        await call(app.instantiateGroup, lib || saved, x, y);
      }
      return true;
    }
    for (const kind of ['localref', 'gallery-orig', 'output-ref']) {
      const raw = get(OWN_PREFIX + kind);
      if (!raw) continue;
      const value = await imageValue(kind, raw);
      if (!value) { notice('无法取得该图片，拖入失败', 'err'); return true; }
      insert(makeNode('ref', x - DROP_DX, y - DROP_DY, { url: value, data: null, name: dropNameOf(typeof value === 'string' ? value : raw), localName: null }));
      call(app.endGestures);
      notice('已插入图库参考节点');
      return true;
    }
    const prompt = get(OWN_PREFIX + 'prompt');
    if (prompt) {
      let p = null;
      try { p = JSON.parse(prompt); } catch { p = null; }
      if (!isObj(p)) return true;
      const name = typeof p.name === 'string' ? p.name : '';
      const text = typeof p.text === 'string' ? p.text : '';
      let id;
      if (arr(p.vars).length) {
        const t = T();
        const pid = (typeof p.pluginId === 'string' && p.pluginId) || 'phrasebook';
        const type = typeof t.pluginTypeId === 'function' ? t.pluginTypeId(pid, 'cuecard') : 'plugin:' + pid + ':cuecard';
        id = insert(makeNode(type, x - TEMPLATE_DX, y - DROP_DY, {
          promptId: '', name: name || '提示词模板', tpl: text, vdefs: arr(p.vdefs), vars: {}, cover: p.cover, refOn: false, text, outKind: 'prompt',
        }, { w: 420 }));
        notice('已插入提示词模板：' + name);
      } else {
        id = insert(makeNode('prompt', x - DROP_DX, y - DROP_DY, { text, title: name }));
        notice('已插入提示词：' + name);
      }
      // the drop must not leave the caret in a field: typing would edit it
      const blur = () => {
        // the later passes may come after the screen (or the page) is gone
        if (typeof document === 'undefined' || (app.refs && app.refs.unmounted)) return;
        try { const a = document.activeElement; if (a && typeof a.blur === 'function' && a !== document.body) a.blur(); } catch { /* none */ }
        try { const s = g.getSelection && g.getSelection(); if (s) s.removeAllRanges(); } catch { /* none */ }
        call(app.setSel, [id]);
      };
      blur();
      for (const ms of [0, 80, 240]) setTimeout(blur, ms);
      return true;
    }
    return false;
  }

  async function dropFiles(files, x, y) {
    let placed = 0;
    const refused = [];
    for (const f of files) {
      const c = isImageFile(f);
      if (!c.ok) { refused.push({ f, reason: c.reason }); continue; }
      let dataUrl;
      try { dataUrl = await readFileAsDataUrl(f); } catch { notice('读取拖入的图片失败：' + (f.name || ''), 'err'); continue; }
      const r = await call(app.importImage, dataUrl) || { ok: true, data: dataUrl };
      if (r.ok === false) { notice(r.text || '导入图片失败', 'err'); continue; }
      const k = placed * FILE_STEP;
      insert(makeNode('ref', x - DROP_DX + k, y - DROP_DY + k, { url: '', data: r.ref || r.data || dataUrl, name: f.name || '' }));
      placed += 1;
    }
    if (refused.length) {
      const first = refused[0];
      let text = first.reason || ('暂不支持拖入 ' + (first.f.name || '该文件'));
      if (refused.length > 1) text += '（本次共 ' + refused.length + ' 个文件未导入）';
      notice(text, 'err');
    }
  }

  async function dropLink(dt, x, y) {
    const get = (t) => { try { return dt.getData(t) || ''; } catch { return ''; } };
    const raw = (get('text/uri-list').split(/\r?\n/).find((l) => l && !l.startsWith('#')) || get('text/plain') || '').trim();
    if (!/^https?:\/\//i.test(raw)) return false;
    const link = raw.split(/\s+/)[0];
    let url = link;
    try { url = (await call(app.refSrcOf, link, (t) => notice(t, 'err'))) || link; } catch { url = link; }
    insert(makeNode('ref', x - DROP_DX, y - DROP_DY, { url, data: null, name: '' }));
    return true;
  }

  const onDragOver = (e) => {
    e.preventDefault();
    try { e.dataTransfer.dropEffect = 'copy'; } catch { /* read-only in some engines */ }
  };
  const onDrop = (e) => {
    const dt = e.dataTransfer;
    if (!dt) return;
    const types = Array.from(dt.types || []);
    const files = Array.from(dt.files || []);
    const w = worldOf(e);
    const boardFile = files.find((f) => f && (/\.qlm\.json$/i.test(String(f.name || '')) || f.type === 'application/json'));
    if (boardFile) {
      e.preventDefault();
      const ops = transferOps(app);
      if (!ops || typeof ops.importCanvasFile !== 'function') { notice(TRANSFER_MISSING, 'err'); return; }
      Promise.resolve(ops.importCanvasFile(boardFile, true, w.x, w.y)).catch((err) => notice((err && err.message) || String(err), 'err'));
      return;
    }
    const onChip = e.target && typeof e.target.closest === 'function' && e.target.closest('.qlm-chip-drop');
    const has = (t) => types.includes(t);
    if (onChip || (has(OWN_PREFIX + 'groupid') && !has(OWN_PREFIX + 'group')) || (has(OWN_PREFIX + 'promptid') && !has(OWN_PREFIX + 'prompt'))) return;
    e.preventDefault();
    const ownTypes = types.some((t) => String(t).toLowerCase().startsWith(OWN_PREFIX));
    const DT = g.QLMDragToken;
    const own = ownTypes && !!DT && DT.isOwn(dt);
    (async () => {
      if (own && await dropOwn(dt, w.x, w.y)) return;
      if (!ownTypes && files.length) { await dropFiles(files, w.x, w.y); return; }
      await dropLink(dt, w.x, w.y);
    })().catch((err) => notice((err && err.message) || String(err), 'err'));
  };
  el.addEventListener('dragover', onDragOver);
  el.addEventListener('drop', onDrop);
  return () => {
    el.removeEventListener('dragover', onDragOver);
    el.removeEventListener('drop', onDrop);
  };
}

// ------------------------------------------------------------------ context menu

// The entries of the context menu for the live state: sections of
// {label, disabled?, run} items. Pure over the app record, so a test can
// read what a right click offers.
export function menuModel(app, menu) {
  const refs = app.refs || {};
  const m = menu || {};
  const at = { x: num(m.wx) - DROP_DX, y: num(m.wy) - DROP_DY };
  const sections = [];
  const privateTools = !!(app.boot && app.boot.privateTools);
  const addTypes = ADD_TYPES.concat(privateTools ? PRIVATE_TYPES : [], [['out', '输出']]);
  sections.push({ title: '添加节点', items: addTypes.map(([type, label]) => ({ key: 'add-' + type, label, run: () => call(app.addNode, type, at.x, at.y) })) });
  const variants = pluginNodeTypesOf(typeof app.pluginVariants === 'function' ? app.pluginVariants() : pluginList('wPluginNodeVariants'));
  if (variants.length) {
    sections.push({
      title: '插件节点',
      items: variants.map((v) => ({ key: 'plugin-' + v.id, icon: v.icon || 'puzzle', label: v.title || v.id, run: () => call(app.addPluginNode, v.id, at.x, at.y) })),
    });
  }
  const sel = arr(refs.sel).filter((id) => refs.nodeMap && refs.nodeMap.get ? refs.nodeMap.get(id) : true);
  const items = [];
  if (sel.length) {
    items.push({ key: 'dup', label: '复制选中（⌘D）', run: () => call(app.duplicateNodes, sel) });
    items.push({ key: 'export-sel', label: '导出选中节点组', run: () => exportSelection(app) });
    const selSet = new Set(sel);
    const whole = arr(refs.groups).find((gr) => gr && arr(gr.memberIds).length && gr.memberIds.every((id) => selSet.has(id)));
    if (whole) items.push({ key: 'fav-group', label: '收藏节点组', run: () => call(app.saveGroupSnapshot, whole) });
    items.push({ key: 'fav-sel', label: '收藏选中节点', run: () => favouriteSelection(app, sel) });
    items.push({ key: 'del-sel', label: '删除选中（Delete）', run: () => call(app.deleteNodes, sel) });
  }
  let clip = null;
  try { clip = typeof app.readClipboardGraph === 'function' ? app.readClipboardGraph() : null; } catch { clip = null; }
  items.push({ key: 'paste', label: '粘贴节点组', disabled: !clip, run: () => call(app.pasteCopiedNodes) });
  items.push({ key: 'clear-clip', label: '清空剪贴板', disabled: !clip, run: () => call(app.clearClipboard) });
  sections.push({ title: sel.length ? '选中操作' : '画布操作', items });
  const target = m.targetId && refs.nodeMap && refs.nodeMap.get ? refs.nodeMap.get(m.targetId) : null;
  if (target) {
    const T = g.QLMNodeTypes || {};
    const producer = typeof T.isImageProducer === 'function' ? T.isImageProducer(target) : (target.type === 'gen' || target.type === 'layer');
    const its = [];
    if (producer) {
      its.push(target.type === 'layer'
        ? { key: 'run', label: '运行该分层', run: () => call(app.runLayerNode, target.id) }
        : { key: 'run', label: '运行该生图', run: () => call(app.runNode, target.id) });
    }
    if (target.type === 'llm') its.push({ key: 'llm', label: '▶ 润色', run: () => call(app.runLLM, target.id) });
    if (target.type === 'ref' && target.data && typeof target.data.orig === 'string' && target.data.orig) {
      its.push({ key: 'orig', label: '还原替换前原图', run: () => call(app.restoreRefOrig, target.id) });
    }
    its.push({ key: 'bg', label: '背景色', palette: true, run: (anchor) => openPalette(app, [target.id], anchor) });
    its.push({ key: 'rename', label: '重命名节点', run: () => renameNode(app, target.id) });
    its.push({ key: 'del', label: '删除该节点', run: () => call(app.deleteNodes, [target.id]) });
    sections.push({ title: '该节点', items: its });
  }
  const cmds = pluginCommandsOf(pluginList('wPluginCommands'));
  if (cmds.length) {
    sections.push({
      title: '插件命令',
      items: cmds.map((c) => ({
        key: 'cmd-' + c.id, icon: c.icon, label: c.title || c.id,
        run: () => {
          const fail = (err) => call(app.setNotice, { type: 'err', text: '插件命令失败：' + ((err && err.message) || String(err)) });
          try { Promise.resolve(c.run()).catch(fail); } catch (err) { fail(err); }
        },
      })),
    });
  }
  return sections;
}

function exportSelection(app) {
  const ops = transferOps(app);
  if (!ops || typeof ops.exportSelectionGroup !== 'function') { call(app.setNotice, { type: 'err', text: TRANSFER_MISSING }); return; }
  Promise.resolve(ops.exportSelectionGroup()).catch((e) => call(app.setNotice, { type: 'err', text: (e && e.message) || String(e) }));
}

async function favouriteSelection(app, sel) {
  const refs = app.refs || {};
  const first = refs.nodeMap && refs.nodeMap.get ? refs.nodeMap.get(sel[0]) : null;
  const title = first && first.data && typeof first.data.title === 'string' ? first.data.title.trim() : '';
  const value = title || '节点组 ' + (arr(refs.savedGroups).length + 1);
  const name = typeof app.askInput === 'function' ? await app.askInput({ title: '收藏选中节点为节点组', value }) : value;
  if (name == null) return;
  await call(app.saveSelectionAsGroup, sel, name);
}

// The expanded prompt editor over a prompt node; its text committed through updateNode.
export function openExpandEdit(app, id) {
  const refs = app.refs || {};
  const n = refs.nodeMap && refs.nodeMap.get ? refs.nodeMap.get(id) : null;
  const B = g.QLMNodeBodies;
  if (!n || n.type !== 'prompt' || !B || typeof B.openPromptExpand !== 'function') return false;
  B.openPromptExpand({ value: (n.data && n.data.text) || '', onCommit: (text) => call(app.updateNode, id, { text }) });
  return true;
}

export async function renameNode(app, id) {
  const refs = app.refs || {};
  const n = refs.nodeMap && refs.nodeMap.get ? refs.nodeMap.get(id) : null;
  if (!n || typeof app.askInput !== 'function') return false;
  const cur = n.data && typeof n.data.title === 'string' ? n.data.title : '';
  const name = await app.askInput({ title: '重命名节点', value: cur, placeholder: '节点标题' });
  if (name == null) return false;
  return !!call(app.updateNode, id, { title: name });
}

function setBg(app, ids, key) {
  const refs = app.refs || {};
  const set = new Set(ids);
  if (!arr(refs.nodes).some((n) => n && set.has(n.id))) return;
  app.commitCanvas(arr(refs.nodes).map((n) => (n && set.has(n.id) ? { ...n, data: { ...(n.data || {}), bg: key || '' } } : n)));
  call(app.pushHistory);
}

// Hovering a colour shows it on the selected cards at once (their own
// data-bg attribute, put back when the hover ends); a pick commits it.
function previewBg(ids, key) {
  if (typeof document === 'undefined') return;
  for (const id of ids) {
    let el = null;
    try { el = document.querySelector('.qlm-world > .qlm-node[data-node-id="' + String(id).replace(/["\\]/g, '\\$&') + '"]'); } catch { el = null; }
    if (!el) continue;
    if (key == null) {
      if (el.hasAttribute('data-bg-was')) {
        const was = el.getAttribute('data-bg-was');
        if (was) el.setAttribute('data-bg', was); else el.removeAttribute('data-bg');
        el.removeAttribute('data-bg-was');
      }
      continue;
    }
    if (!el.hasAttribute('data-bg-was')) el.setAttribute('data-bg-was', el.getAttribute('data-bg') || '');
    if (key) el.setAttribute('data-bg', key); else el.removeAttribute('data-bg');
  }
}

function openPalette(app, ids, anchorRect) {
  const P = g.QLMUIGenConfigPanel;
  if (!P || typeof P.openNodeBgPalette !== 'function') return;
  const refs = app.refs || {};
  const first = refs.nodeMap && refs.nodeMap.get ? refs.nodeMap.get(ids[0]) : null;
  P.openNodeBgPalette({
    current: first && first.data ? first.data.bg : '', anchorRect,
    onPick: (k) => setBg(app, ids, k), onPreview: (k) => previewBg(ids, k), onPreviewEnd: () => previewBg(ids, null),
  });
}

export function ContextMenu({ app, menu, onClose }) {
  const R = React;
  const box = R.useRef(null);
  const [top, setTop] = R.useState(null);
  const ws = { w: typeof window !== 'undefined' ? window.innerWidth : 1200, h: typeof window !== 'undefined' ? window.innerHeight : 800 };
  R.useLayoutEffect(() => {
    const el = box.current;
    if (!el || !menu) return;
    const h = el.offsetHeight || 0;
    setTop(Math.max(8, Math.min(num(menu.y), ws.h - h - 8)));
  }, [menu]);
  R.useEffect(() => {
    if (!menu) return undefined;
    const onKey = (e) => { if (e.key === 'Escape') { e.stopPropagation(); onClose(); } };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [menu]);
  if (!menu) return null;
  const sections = menuModel(app, menu);
  const left = Math.min(num(menu.x), ws.w - MENU_W);
  const y0 = top == null ? Math.min(num(menu.y), ws.h - MENU_H) : top;
  const run = (it, e) => {
    if (it.disabled) return;
    const anchor = e && e.currentTarget && e.currentTarget.getBoundingClientRect ? e.currentTarget.getBoundingClientRect() : null;
    onClose();
    try { it.run(anchor); } catch (err) { call(app.setNotice, { type: 'err', text: (err && err.message) || String(err) }); }
  };
  return (
    <>
      <div className="qlm-ctx-mask" onPointerDown={(e) => { e.stopPropagation(); onClose(); }}
        onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); onClose(); }} />
      <div ref={box} className="qlm-ctxmenu" role="menu" style={{ left: left + 'px', top: y0 + 'px' }}
        onPointerDown={(e) => e.stopPropagation()} onContextMenu={(e) => e.preventDefault()}>
        {sections.map((s) => (
          <div key={s.title} className="qlm-ctx-section" data-section={s.title}>
            <div className="qlm-ctx-title">{s.title}</div>
            {s.items.map((it) => (
              <button key={it.key} type="button" role="menuitem" className="qlm-ctx-item" data-key={it.key} disabled={!!it.disabled} onClick={(e) => run(it, e)}>
                {it.icon ? icon(it.icon) : null}<span>{it.label}</span>
              </button>
            ))}
          </div>
        ))}
      </div>
    </>
  );
}

// ------------------------------------------------------------------ selection bar

function nameOfProvider(config, node) {
  const d = node.data || {};
  const ps = arr(config && config.providers);
  const p = ps.find((x) => x && x.id === d.provider) || null;
  const kg = p ? arr(p.keys || p.keyGroups).find((k) => k && k.id === d.keyGroup) : null;
  return ((p && (p.name || p.id)) || d.provider || '') + ' · ' + ((kg && (kg.name || kg.id)) || '无分组');
}

function pluginActionsFor(node) {
  return pluginList('wPluginNodeActions').filter((a) => {
    if (!a || typeof a.run !== 'function') return false;
    if (typeof a.appliesTo !== 'function') return true;
    try { return !!a.appliesTo({ id: node.id, type: node.type, data: node.data || {} }); } catch { return false; }
  });
}

function Btn({ label, title, onClick, disabled, k }) {
  return <button type="button" className="qlm-floatbar-btn" data-key={k} title={title || label} disabled={!!disabled} onClick={onClick}>{label}</button>;
}

// Where the selection bar stands: {style: {left, top, transform} of its
// element, anchor} or null when none of the selected nodes is on the board.
function floatbarPlaceOf(ids, nodes, viewport, { measured, groups } = {}) {
  const anchor = selAnchorOf(ids, nodes, { measured, groups, singleBar: arr(ids).length === 1 });
  if (!anchor) return null;
  const G = g.QLMCanvasGeometry || {};
  const vp = viewport || { x: 0, y: 0, scale: 1 };
  const s = num(vp.scale, 1) || 1;
  const place = typeof G.floatbarPlace === 'function' ? G.floatbarPlace(anchor.minY, anchor.maxY, anchor.lift, vp) : { top: num(vp.y) + anchor.minY * s - 40, below: false };
  const left = num(vp.x) + anchor.cx * s;
  return { style: { left: left + 'px', top: place.top + 'px', transform: place.below ? 'translate(-50%, 0)' : 'translate(-50%, -100%)' }, anchor };
}

// A drag moves the cards without drawing the screen again; the bar follows
// them frame by frame through this, from the live node objects, and is
// drawn by React again only at the commit.
function placeFloatbarLive(overlayEl, live, app) {
  const canvas = overlayEl && typeof overlayEl.closest === 'function' ? overlayEl.closest('.qlm-canvas') : null;
  const el = canvas ? canvas.querySelector('.qlm-floatbar') : null;
  const l = live.current;
  if (!el || !l) return;
  const refs = app.refs || {};
  const nodes = Array.isArray(refs.nodes) ? refs.nodes : l.nodes;
  const at = floatbarPlaceOf(l.sel, nodes, refs.viewportLive || l.viewport, { measured: refs.measuredH, groups: l.groups });
  if (!at) return;
  const { style } = at;
  el.style.left = style.left;
  el.style.top = style.top;
  el.style.transform = style.transform;
}

export function SelectionBar({ app, sel, nodes, groups, viewport, config, measured }) {
  const R = React;
  const fileRef = R.useRef(null);
  const ids = arr(sel);
  if (!ids.length) return null;
  const refs = app.refs || {};
  // a drag keeps the bar (it follows the cards); a box, a group's move and a
  // resize hide it
  if (refs.box || refs.groupDown || refs.resize) return null;
  const single = ids.length === 1;
  const at = floatbarPlaceOf(ids, nodes, viewport, { measured, groups });
  if (!at) return null;
  const { style, anchor } = at;
  const P = g.QLMUIGenConfigPanel;
  const Palette = P && typeof P.NodeBgPalette === 'function' ? P.NodeBgPalette : null;
  const first = (refs.nodeMap && refs.nodeMap.get && refs.nodeMap.get(ids[0])) || arr(nodes).find((n) => n && n.id === ids[0]);
  const palette = Palette ? (
    <Palette current={first && first.data ? first.data.bg : ''} onPick={(k) => setBg(app, ids, k)} onPreview={(k) => previewBg(ids, k)} onPreviewEnd={() => previewBg(ids, null)} />
  ) : null;
  const inGroup = (id) => arr(groups).some((gr) => gr && arr(gr.memberIds).includes(id));
  const stop = (e) => e.stopPropagation();
  let content;
  if (!single) {
    const anyGrouped = ids.some(inGroup);
    const groupOfSel = anyGrouped ? arr(groups).find((gr) => gr && arr(gr.memberIds).some((m) => ids.includes(m))) : null;
    content = (
      <>
        <span className="qlm-floatbar-title" title="多选节点组">{'节点组（' + anchor.count + '）'}</span>
        {palette}
        {!anyGrouped ? <Btn k="group" label="编组" onClick={() => call(app.makeGroup)} /> : null}
        <Btn k="ungroup" label="解组" disabled={!groupOfSel} onClick={() => groupOfSel && call(app.ungroup, groupOfSel.id)} />
        <Btn k="export" label="导出" onClick={() => exportSelection(app)} />
        <Btn k="fav" label="收藏" onClick={() => favouriteSelection(app, ids)} />
        <Btn k="copy" label="复制" onClick={() => call(app.copyNodes, ids)} />
        <Btn k="cut" label="剪切" onClick={() => call(app.cutNodes, ids)} />
        <Btn k="delete" label="删除" title="删除选中（Delete）" onClick={() => call(app.deleteNodes, ids)} />
      </>
    );
  } else {
    const n = first;
    if (!n) return null;
    const producerTitle = n.type === 'gen' || n.type === 'layer';
    const grouped = inGroup(n.id);
    const joinable = !grouped && typeof app.connectedGroupIdsOf === 'function' && app.connectedGroupIdsOf(n.id).length > 0;
    const hasResults = n.type === 'out' && typeof app.outResultUrls === 'function' && app.outResultUrls(n.id).length > 0;
    const onFile = async (e) => {
      const f = e.target.files && e.target.files[0];
      e.target.value = '';
      if (!f) return;
      let dataUrl;
      try { dataUrl = await readFileAsDataUrl(f); } catch { call(app.setNotice, { type: 'err', text: '读取图片文件失败：' + (f.name || '') }); return; }
      const r = (await call(app.importImage, dataUrl)) || { ok: true, data: dataUrl };
      if (r.ok === false) { call(app.setNotice, { type: 'err', text: r.text || '读取图片文件失败：' + (f.name || '') }); return; }
      call(app.updateNode, n.id, { data: r.ref || r.data || dataUrl, name: f.name || '', localName: null, url: '' });
      call(app.pushHistory);
    };
    const expand = () => openExpandEdit(app, n.id);
    const runAction = (a) => {
      const fail = (err) => call(app.setNotice, { type: 'err', text: '插件动作失败：' + ((err && err.message) || String(err)) });
      try { Promise.resolve(a.run({ id: n.id, type: n.type, name: (n.data && (n.data.title || n.data.name)) || '' })).catch(fail); } catch (err) { fail(err); }
    };
    content = (
      <>
        {producerTitle ? <span className="qlm-floatbar-title" title="当前服务商 · Key 分组">{nameOfProvider(config, n)}</span> : null}
        {palette}
        {grouped ? <Btn k="ungroup-node" label="移出节点组" onClick={() => call(app.ungroupNode, n.id)} /> : null}
        {!grouped && joinable ? <Btn k="join" label="并入分组" onClick={() => call(app.joinGroupOf, n.id)} /> : null}
        {n.type === 'prompt' ? <Btn k="expand" label="放大编辑" onClick={expand} /> : null}
        <Btn k="rename" label="改名" onClick={() => renameNode(app, n.id)} />
        <Btn k="dup" label="复制" onClick={() => call(app.duplicateNodes, ids)} />
        {n.type === 'ref' ? (
          <>
            <Btn k="replace" label="替换" onClick={() => fileRef.current && fileRef.current.click()} />
            <input ref={fileRef} type="file" accept="image/*" style={{ display: 'none' }} onChange={onFile} />
            <Btn k="paste" label="粘贴" onClick={() => call(app.floatbarRefPaste, n.id)} />
          </>
        ) : null}
        {n.type === 'out' ? <Btn k="download" label="下载" disabled={!hasResults} onClick={() => call(app.downloadOutResults, n.id)} /> : null}
        {pluginActionsFor(n).map((a) => (
          <button key={a.id} type="button" className="qlm-floatbar-btn" data-key={'action-' + a.id} title={a.title || a.id} onClick={() => runAction(a)}>
            {a.icon ? icon(a.icon) : null}{a.title || a.id}
          </button>
        ))}
        <Btn k="delete" label="删除" onClick={() => call(app.deleteNodes, ids)} />
      </>
    );
  }
  return (
    <div className={'qlm-floatbar' + (single ? ' qlm-floatbar-single' : ' qlm-floatbar-multi')} style={style}
      onPointerDown={stop} onMouseDown={stop} onDoubleClick={stop} onWheel={stop}>
      {content}
    </div>
  );
}

// ------------------------------------------------------------------ group frames

const HANDLES = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
const FRAME_TIP = '单击全选组内节点 · 双击修改组名 · 拖动操作栏或框内空白处可整体移动（收藏 / 复制 / 解组在多选气泡上）';

function GroupFrame({ app, api, group, members, selected }) {
  const R = React;
  const [editing, setEditing] = R.useState(false);
  const [draft, setDraft] = R.useState('');
  const hOf = api.hOf || ((n) => heightOf(n, api.refs && api.refs.measuredH));
  const box = api.geo && typeof api.geo.groupBoxOf === 'function' ? api.geo.groupBoxOf(members, hOf, group.pad || null) : null;
  if (!box) return null;
  const down = (e) => {
    if (e.button !== 0) return;
    const refs = api.refs || {};
    if (refs.spaceDown) { api.pointer.canvasDown(e); return; }
    e.stopPropagation();
    api.pointer.groupDown(e, group.id);
  };
  const commitName = () => {
    setEditing(false);
    call(app.renameGroup, group.id, draft);
  };
  return (
    <div className={'qlm-group' + (selected ? ' qlm-group-sel' : '')} data-group-id={group.id}
      style={{ left: box.x + 'px', top: box.y + 'px', width: box.w + 'px', height: box.h + 'px' }} onPointerDown={down}>
      <div className="qlm-group-bar">
        {icon('group')}
        {editing ? (
          <input className="qlm-group-name-input" autoFocus value={draft} placeholder="节点组名称"
            onPointerDown={(e) => e.stopPropagation()} onChange={(e) => setDraft(e.target.value)} onBlur={commitName}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === 'Enter') { e.preventDefault(); commitName(); } else if (e.key === 'Escape') { e.preventDefault(); setEditing(false); }
            }} />
        ) : (
          <span className="qlm-group-name" title={FRAME_TIP}
            onClick={() => call(app.setSel, members.map((n) => n.id))}
            onDoubleClick={(e) => { e.stopPropagation(); setDraft(group.name || ''); setEditing(true); }}>{group.name || '分组'}</span>
        )}
        <span className="qlm-group-count">{members.length + ' 节点'}</span>
      </div>
      {HANDLES.map((dir) => (
        <div key={dir} className={'qlm-gh qlm-gh-' + dir} title="拖动调整节点组外框大小"
          onPointerDown={(e) => { if (e.button !== 0) return; e.stopPropagation(); api.pointer.groupHandleDown(e, group.id, dir); }} />
      ))}
    </div>
  );
}

export function GroupFrames({ app, api, groups, nodes, sel }) {
  // drawn with every render of the canvas: a board without groups does not
  // index its nodes for nothing
  if (!arr(groups).length) return null;
  const byId = new Map(arr(nodes).filter(Boolean).map((n) => [n.id, n]));
  const selSet = new Set(arr(sel));
  const shown = api.shown;
  const out = [];
  for (const gr of arr(groups)) {
    if (!gr || !Array.isArray(gr.memberIds)) continue;
    const members = gr.memberIds.map((id) => byId.get(id)).filter(Boolean);
    if (members.length < 2) continue;
    if (shown && typeof shown.has === 'function' && !members.some((n) => shown.has(n.id))) continue;
    const selected = members.every((n) => selSet.has(n.id));
    out.push(<GroupFrame key={gr.id} app={app} api={api} group={gr} members={members} selected={selected} />);
  }
  return out;
}

// ------------------------------------------------------------------ overlay: bindings on the canvas element

// Drawn inside the canvas element: binds the wheel zoom and the drop target
// to it, and draws the selection bar.
export function SurfaceOverlay({ app, api, sel, nodes, groups, viewport, config }) {
  const R = React;
  const anchor = R.useRef(null);
  const live = R.useRef(null);
  live.current = { sel: arr(sel), nodes, groups, viewport };
  R.useEffect(() => {
    const refs = app.refs;
    if (!refs) return undefined;
    const place = () => placeFloatbarLive(anchor.current, live, app);
    refs.placeFloatbar = place;
    return () => { if (refs.placeFloatbar === place) refs.placeFloatbar = null; };
  }, []);
  R.useEffect(() => {
    const el = anchor.current && typeof anchor.current.closest === 'function' ? anchor.current.closest('.qlm-canvas') : null;
    if (!el) return undefined;
    const P = g.QLMPlacement;
    const stops = [];
    if (P && typeof P.startCanvasZoomAndSize === 'function') {
      stops.push(P.startCanvasZoomAndSize({ canvasEl: el, refs: app.refs, setViewport: app.setViewport, applyViewportDom: (x, y, s) => call(app.refs.applyViewportDom, x, y, s) }));
    }
    stops.push(startCanvasDrop({ canvasEl: el, app }));
    return () => { for (const s of stops) { try { s(); } catch { /* gone */ } } };
  }, []);
  return (
    <>
      <span ref={anchor} className="qlm-surface-anchor" style={{ display: 'none' }} />
      <SelectionBar app={app} sel={sel} nodes={nodes} groups={groups} viewport={viewport} config={config} measured={api && api.refs ? api.refs.measuredH : undefined} />
    </>
  );
}

const QLMUIBoardSurface = {
  ContextMenu, SelectionBar, GroupFrames, SurfaceOverlay, startCanvasDrop, selAnchorOf, menuModel,
  renameNode, openExpandEdit, pluginNodeTypesOf, pluginCommandsOf, dropNameOf, ADD_TYPES,
};
g.QLMUIBoardSurface = QLMUIBoardSurface;
export { QLMUIBoardSurface };
