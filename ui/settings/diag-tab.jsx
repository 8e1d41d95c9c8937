// The "诊断" page of the settings dialog: everything the page knows about its
// health — crash entries, samples and breadcrumbs, heap and process memory,
// storage persistence and quota, swallowed errors, the per-process memory
// breakdown of the host, image pipeline figures, the storage audit with its
// safe orphan clean-up, the gallery self-check and the way back for boards
// that fell out of the board index — with copy, export, reclaim and two
// rendering switches. The audits, reclaims and the export are the main
// screen's operations, passed in as callbacks.
//
// Publishes: QLMUISettingsTabDiag {renderDiagTab, DiagTab}.
// Reads: React, QLMDiagLogic, QLMCrashLog, QLMUIConfirm, QLMGalleryAudit (at
//   call time); the host's clipboard command on the desktop.

const h = (...a) => React.createElement(...a);
const g = globalThis;
function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
const arr = (v) => (Array.isArray(v) ? v : []);
function text(v) { return v == null ? '' : String(v); }
function errText(e) { return (e && e.message) ? e.message : text(e); }
function L() {
  const D = g.QLMDiagLogic;
  if (!D) throw new Error('[qlm][diag] 模块未就绪: diag-logic');
  return D;
}
function crashLog(props) { return props.CrashLog || g.QLMCrashLog || null; }
function call(obj, name, ...args) {
  try { return obj && typeof obj[name] === 'function' ? obj[name](...args) : undefined; } catch { return undefined; }
}

// Audit results live beside the detail record for the page's lifetime.
let lastAudit = null;

async function ask(props, message, options) {
  if (typeof props.ask === 'function') return !!(await props.ask(message, options));
  const C = g.QLMUIConfirm;
  if (C && typeof C.askOrNative === 'function') return !!(await C.askOrNative(message, options));
  try { return !!g.confirm(message); } catch { return false; }
}

// Copies go through the host's clipboard command on the desktop, else the
// page's clipboard. → "ok", "denied" or "none".
async function copyText(value) {
  const host = g.__ORVELLE__;
  if (host && host.core && typeof host.core.invoke === 'function') {
    try { await host.core.invoke('clipboard_write_text', { text: value }); return 'ok'; } catch { /* the page's clipboard below */ }
  }
  const c = g.navigator && g.navigator.clipboard;
  if (!c || typeof c.writeText !== 'function') return 'none';
  try { await c.writeText(value); return 'ok'; } catch { return 'denied'; }
}

function Item({ title, children }) {
  return h('div', { className: 'qlm-diag-item', title: title || undefined }, children);
}

function Breakdown({ detail }) {
  if (!detail) return h('div', { className: 'qlm-diag-hint' }, '正在读取分进程内存…');
  const b = isObj(detail.breakdown) ? detail.breakdown : null;
  const procs = b ? arr(b.procs) : [];
  return h('div', { className: 'qlm-diag-block', 'data-qlm-diag': 'breakdown' },
    h('div', { className: 'qlm-diag-sub' }, '内存拆解（分进程 footprint，合计 ' + (b ? Number(b.totalMB) || 0 : 0) + 'MB）'),
    procs.length
      ? h('ul', { className: 'qlm-diag-list' }, ...procs.map((p, i) => h('li', { key: i, 'data-pid': text(p.pid) },
        text(p.role) + ' · ' + (p.footprintMB == null ? '?' : p.footprintMB) + 'MB',
        arr(p.top).length ? '：' + arr(p.top).slice(0, 3).map((c) => text(c.cat) + ' ' + c.dirtyMB + 'MB').join(' · ') : '')))
      : h('div', { className: 'qlm-diag-hint' }, '仅桌面端可读取'),
    h('div', { className: 'qlm-diag-note' },
      'footprint 取自 /proc：匿名内存 + 共享内存 + 交换（按 PSS 分摊），可与系统监视器对照；网页引擎通常有 宿主 + WebContent + GPU + Networking 四个进程。'));
}

function Pipeline({ detail }) {
  if (!detail) return null;
  const out = [];
  const p = isObj(detail.plugins) ? detail.plugins : null;
  if (p) {
    out.push(h(Item, { key: 'plugins', title: '加载器实际读取的插件目录与版本表' },
      '插件源：' + (text(p.dir) || '未知') + ' · 索引 ' + (Number(p.n) || 0) + ' 条 · 目录 ' + (Number(p.dirs) || 0)
      + (p.err ? ' · 错误：' + p.err : '') + (p.list ? '　' + p.list : '')));
  }
  const pw = isObj(detail.prewarm) ? detail.prewarm : null;
  if (pw && pw.total) {
    out.push(h(Item, { key: 'prewarm', title: '启动后在空闲时按 1 路补齐 320 缩略图；生成/保存时自动让路' },
      '缩略图预热：' + (Number(pw.done) || 0) + ' / ' + pw.total + (pw.busy ? '（进行中）' : '（已结束）')));
  }
  const gs = isObj(detail.gallery) ? detail.gallery : null;
  if (gs) {
    out.push(h(Item, { key: 'gallery', title: '图库取图分支与耗时' },
      '图库取图：' + (gs.calls || 0) + ' 次 · objectURL ' + (gs.thumbUrl || 0) + ' / dataURL ' + (gs.dataThumb || 0) + ' / settle ' + (gs.settle || 0)
      + ' · 平均 ' + (gs.avgMs || 0) + 'ms · 最慢 ' + (gs.maxMs || 0) + 'ms · 失败 ' + (gs.fail || 0)
      + (arr(gs.slow).length ? '　慢：' + arr(gs.slow).join(' ; ') : '')));
  }
  const dec = isObj(detail.decode) ? detail.decode : {};
  const th = isObj(detail.thumbs) ? detail.thumbs : null;
  out.push(h('div', { key: 'sub', className: 'qlm-diag-sub' }, '图片管线'));
  out.push(h(Item, { key: 'decode' },
    '原生解码：进行中 ' + (dec.active || 0) + ' · 峰值 ' + (dec.peak || 0) + ' · 累计 ' + (dec.total || 0)
    + (th ? '　|　缩略图磁盘 ' + (th.n || 0) + ' 个 / ' + (th.mb || 0) + 'MB（512:' + (th.n512 || 0) + ' · 256:' + (th.n256 || 0) + ' · 旧768:' + (th.n768 || 0) + '）' : '')));
  return h('div', { className: 'qlm-diag-block', 'data-qlm-diag': 'pipeline' }, ...out);
}

function StorageAudit({ props, audit, setAudit, busy, setBusy, notify }) {
  async function runAudit() {
    if (typeof props.onStorageAudit !== 'function') { notify('存储体检失败：当前环境不支持', 'err'); return null; }
    setBusy(true);
    try {
      const r = await props.onStorageAudit();
      lastAudit = r;
      setAudit(r);
      return r;
    } catch (e) {
      notify('存储体检失败：' + errText(e), 'err');
      return null;
    } finally { setBusy(false); }
  }
  async function sweep() {
    let state = audit;
    if (!state) state = await runAudit();
    const desc = state
      ? 'IDB 图片键 ' + (state.total || 0) + ' 个；悬空输出索引 ' + (state.danglingOutputIndex || 0) + '；孤儿输出字节 ' + (state.orphanOutputBytes || 0) + ' 个'
      : '（未体检）';
    const yes = await ask(props, '将执行一次安全孤儿回收：只删除未被任何画板 / 剪贴板 / 收藏组 / 历史 / 图库引用的图片字节（绝不删活引用）。\n\n当前：' + desc + '\n\n继续？',
      { title: '孤儿回收', okText: '开始回收' });
    if (!yes) return;
    setBusy(true);
    try {
      if (typeof props.onSweepOrphans !== 'function') throw new Error('当前环境不支持');
      await props.onSweepOrphans();
      const r = typeof props.onStorageAudit === 'function' ? await props.onStorageAudit() : null;
      lastAudit = r;
      setAudit(r);
      notify('已回收孤儿图片字节' + (r && r.total != null ? '（现存 ' + r.total + ' 个图片键）' : ''), 'ok');
    } catch (e) {
      notify('回收失败：' + errText(e), 'err');
    } finally { setBusy(false); }
  }
  const c = audit && isObj(audit.counts) ? audit.counts : {};
  return h('div', { className: 'qlm-diag-block', 'data-qlm-diag': 'audit' },
    h('div', { className: 'qlm-diag-sub' }, '存储体检（只读）'),
    h('div', { className: 'qlm-diag-hint' }, '检查 IndexedDB 图片字节与图库索引是否一致（悬空索引 / 孤儿字节）。「安全回收」只删未被任何画板 / 剪贴板 / 收藏组 / 历史 / 图库引用的字节，绝不删活引用。'),
    h('div', { className: 'qlm-diag-row' },
      h('button', { type: 'button', className: 'qlm-btn', disabled: busy, onClick: runAudit }, busy ? '处理中…' : '存储体检'),
      h('button', { type: 'button', className: 'qlm-btn', disabled: busy, onClick: sweep }, '安全回收孤儿')),
    audit
      ? h(React.Fragment, null,
        h(Item, null, 'IDB 图片键 ' + (audit.total || 0) + '（blob ' + (c.blob || 0) + ' / ref ' + (c.ref || 0) + ' / out ' + (c.out || 0) + ' / orig ' + (c.orig || 0) + ' / 其它 ' + (c.other || 0) + '）'),
        h(Item, null, '图库索引 ' + (audit.outputsIndexSize || 0) + ' 条 · 悬空索引 ' + (audit.danglingOutputIndex || 0) + ' · 孤儿输出字节 ' + (audit.orphanOutputBytes || 0)),
        audit.pluginDataCount != null
          ? h(Item, { title: '存放于资料目录 plugin-data/（与插件代码分离，卸载插件默认保留）' }, '插件数据 ' + audit.pluginDataCount + ' 个 · ' + Math.round((audit.pluginDataBytes || 0) / 1024) + ' KB')
          : null)
      : h('div', { className: 'qlm-diag-hint' }, '点「存储体检」查看一致性；发现悬空 / 孤儿再决定是否回收。'));
}

function GalleryCheck({ audit, notify }) {
  const gal = audit && isObj(audit.gallery) ? audit.gallery : null;
  async function copyReport() {
    if (!audit) { notify('请先点「存储体检」', 'err'); return; }
    const A = g.QLMGalleryAudit;
    let report = '';
    try { report = A && typeof A.report === 'function' ? A.report(gal) : ''; } catch { report = ''; }
    if (!report) report = JSON.stringify(gal || audit, null, 2);
    const r = await copyText(report);
    if (r === 'ok') notify('图库落盘报告已复制', 'ok');
    else if (r === 'denied') notify('复制失败（权限被拒或非安全上下文）', 'err');
    else notify('当前环境不支持复制，请用「导出 JSON」', 'err');
  }
  let body;
  if (!gal) body = h('div', { className: 'qlm-diag-hint' }, '点上面的「存储体检」后在这里看结果。');
  else {
    const s = isObj(gal.summary) ? gal.summary : {};
    const sess = isObj(gal.session) ? gal.session : {};
    body = h(React.Fragment, null,
      h(Item, null, '索引 ' + (s.total || 0) + ' 条：原图 OK ' + (s.orig || 0) + ' / 仅缩略图 ' + (s.thumb || 0) + ' / 全丢 ' + (s.lost || 0)),
      h(Item, null, (gal.desktop
        ? '资料目录：' + (text(gal.dir) || '未知') + ' · 未被索引引用的原图 ' + (Array.isArray(gal.orphans) ? gal.orphans.length : Number(gal.orphans) || 0) + ' 个'
        : '未读到磁盘文件' + (gal.error ? '：' + gal.error : '，仅按 IDB 键判定'))
        + ' · 本次会话原图写入 成功 ' + (sess.origOk || 0) + ' / 失败 ' + (sess.origFail || 0)),
      ...arr(gal.rows).slice(0, 20).map((r, i) => h('div', { key: i, className: 'qlm-diag-gal-row' },
        h('div', null, '[' + text(r.label) + '] ' + text(r.name)),
        h('div', { className: 'qlm-diag-hint' }, text(r.reason) + (r.origPath ? ' · ' + r.origPath : '') + (r.url ? ' · 远程 URL 作兜底' : '')))));
  }
  return h('div', { className: 'qlm-diag-block', 'data-qlm-diag': 'gallery' },
    h('div', { className: 'qlm-diag-sub' }, '图库落盘自检（随存储体检一起读取）'),
    h('div', { className: 'qlm-diag-hint' }, '逐条判断：原图已落盘 / 仅缩略图 / 全丢。桌面端会真的去 images/gallery 查文件是否存在（只查存在性，不读字节）；报告不含 Key 与图片内容。'),
    body,
    h('div', { className: 'qlm-diag-row' }, h('button', { type: 'button', className: 'qlm-btn', onClick: copyReport }, '复制落盘报告')));
}

function Orphans({ props, notify }) {
  const [list, setList] = React.useState(() => { try { return L().orphanBoards(props.store); } catch { return []; } });
  const [busy, setBusy] = React.useState(false);
  async function recover(o) {
    setBusy(true);
    const r = await L().recoverOrphanBoard(o, { store: props.store, api: props.api, ask: props.ask, reload: props.reload });
    if (!r.ok) {
      setBusy(false);
      if (!r.cancelled) notify(r.error, 'err');
      setList(L().orphanBoards(props.store));
    }
  }
  return h('div', { className: 'qlm-diag-block', 'data-qlm-diag': 'orphans' },
    h('div', { className: 'qlm-diag-sub' }, '画板找回（索引里没有、但本体还在 · ' + list.length + ' 个）'),
    list.length
      ? h('ul', { className: 'qlm-diag-list' }, ...list.map((o) => h('li', { key: o.id, 'data-board': o.id },
        (o.name || o.id) + ' · ' + o.nodes + ' 个节点 · ' + o.id + ' ',
        h('button', { type: 'button', className: 'qlm-btn', disabled: busy, onClick: () => recover(o) }, '找回此画板'))))
      : h('div', { className: 'qlm-diag-hint' }, '没有发现丢失的画板 ✅'));
}

function DiagTab(propsIn) {
  const props = isObj(propsIn) ? propsIn : {};
  const [, setTick] = React.useState(0);
  const [audit, setAudit] = React.useState(lastAudit);
  const [busy, setBusy] = React.useState(false);
  const [msg, setMsg] = React.useState(null);
  const alive = React.useRef(true);
  React.useEffect(() => () => { alive.current = false; }, []);
  const notify = (t, type) => {
    if (typeof props.notify === 'function') props.notify(t, type);
    if (alive.current) setMsg({ text: t, type: type || 'ok' });
  };
  const rerender = () => { if (alive.current) setTick((n) => n + 1); };

  const fetchDetail = typeof props.onDiagDetail === 'function'
    ? () => props.onDiagDetail()
    : async () => ({ breakdown: await L().hostBreakdown() });
  const { value: detail } = L().detailCache.get(fetchDetail, rerender);

  const cl = crashLog(props);
  const entries = arr(call(cl, 'entries')).slice().reverse();
  const samples = arr(call(cl, 'samples')).slice().reverse().slice(0, 20);
  const crumbs = arr(call(cl, 'breadcrumbs')).slice().reverse();
  const limits = isObj(cl && cl.limits) ? cl.limits : { entries: 20 };
  const mem = call(cl, 'memoryNow');
  const stats = isObj(props.stats) ? props.stats : {};
  const extras = isObj(props.extras) ? props.extras : {};
  const persist = isObj(extras.persist) ? extras.persist : {};
  const swallowed = isObj(extras.swallowed) ? extras.swallowed : {};
  const dom = isObj(extras.dom) ? extras.dom : null;

  async function copyJson() {
    let json;
    try {
      if (typeof props.onCopyDiag === 'function') json = await props.onCopyDiag();
      else json = JSON.stringify(call(cl, 'report', { version: props.version }) || {}, null, 2);
    } catch (e) { notify('生成诊断信息失败：' + errText(e), 'err'); return; }
    const r = await copyText(text(json));
    if (r === 'ok') notify('诊断信息已复制到剪贴板', 'ok');
    else if (r === 'denied') notify('复制失败（权限被拒或非安全上下文）；请改用「导出 JSON」', 'err');
    else notify('当前环境不支持复制，请用「导出 JSON」', 'err');
  }
  async function clearLog() {
    const yes = await ask(props, '清空本机诊断记录？', { title: '清空诊断记录', okText: '清空' });
    if (!yes) return;
    call(cl, 'clear');
    rerender();
  }
  const setFlag = (attr, key, on, cb) => {
    const root = g.document && g.document.documentElement;
    if (root) {
      if (attr === 'layers') root.dataset.layers = on ? 'on' : 'off';
      else if (on) root.dataset.noblur = 'on'; else delete root.dataset.noblur;
    }
    if (typeof cb === 'function') cb(on);
    else if (typeof props.lsSet === 'function') props.lsSet(key, on);
    rerender();
  };
  // The page's root holds the two switches (setFlag writes it before this page
  // draws again); what the screen handed in is a reading taken when it drew
  // the dialog, so it counts only where there is no root to read.
  const root = g.document && g.document.documentElement;
  const layersOn = root && root.dataset ? root.dataset.layers === 'on' : !!extras.layers;
  const noblurOn = root && root.dataset ? root.dataset.noblur === 'on' : !!extras.noblur;
  const sw = ['saveFailureCount', 'imageWriteFailureCount', 'migrationFailureCount'].map((k) => Number(swallowed[k]) || 0);

  const figures = [
    h(Item, { key: 'v' }, '版本 ' + text(props.version)),
    extras.procRssMB > 0 ? h(Item, { key: 'rss', title: '整棵进程树（含网页引擎的 renderer/GPU）的常驻内存合计，每 4 秒刷新' }, '进程实测 ' + extras.procRssMB + 'MB') : null,
    h(Item, { key: 'heap', title: '这里只是 JS 堆（performance.memory）；解码后的位图、Blob 字节与网页引擎的其它进程不在其中 ⇒ 系统监视器里的数字通常是它的 1.5~2.5 倍' },
      mem ? 'JS 堆 ' + mem.usedMB + 'MB / ' + mem.limitMB + 'MB（' + Math.round((mem.ratio || 0) * 100) + '%）' : 'JS 堆 当前环境不提供'),
    h(Item, { key: 'n', title: 'DOM 元素数直接决定网页引擎的堆大小；面板全开时会成倍增长' },
      '节点 ' + (stats.nodes || 0) + ' · 画板 ' + (stats.boards || 0) + ' · DOM 图片 ' + (stats.images || 0)
      + (dom ? ' · DOM 元素 ' + (dom.els || 0) + '（面板 ' + (dom.dock || 0) + ' · 卡片 ' + (dom.cards || 0) + '）' : '')),
    h(Item, { key: 'img' }, '内存中图片约 ' + L().kbOrMb(stats.base64Bytes)),
    h(Item, { key: 'persist', title: '持久化存储：授权后系统不会因空间紧张自行清除本应用数据（仍可被手动清除）' },
      '存储持久化 ' + (persist.status === 'granted' ? '已授权 ✅' : persist.status === 'denied' ? '未授予（可能被清）' : persist.status === 'unsupported' ? '当前环境不支持' : '检测中…')),
    persist.quota ? h(Item, { key: 'quota', title: '当前环境给本应用的存储配额（navigator.storage.estimate）；已用接近总量时保存会开始失败' },
      '存储配额 ' + Math.round((persist.usage || 0) / 1048576) + '/' + Math.round(persist.quota / 1048576) + 'MB') : null,
    h(Item, { key: 'sw', title: '关键路径（保存/图片写入/数据迁移）被忽略的错误次数；明细见下方操作面包屑 swallow:*' },
      '已忽略错误 ' + (Number(swallowed.swallowedErrorCount) || 0) + ' 次' + (sw.some((x) => x) ? '（保存 ' + sw[0] + ' / 图片 ' + sw[1] + ' / 迁移 ' + sw[2] + '）' : '')),
  ];

  return h('div', { className: 'qlm-diag', 'data-qlm-tab': 'diag' },
    h('div', { className: 'qlm-diag-title' }, '运行诊断'),
    h('div', { className: 'qlm-diag-hint' }, '用于排查「崩溃 / 内存占用高 / 界面出错」。记录只存在本机（localStorage），不含 Key、提示词和图片本体；进程/标签页意外结束后重开仍能看到崩溃前的记录。'),
    h('div', { className: 'qlm-diag-row' },
      h('button', { type: 'button', className: 'qlm-btn', onClick: rerender }, '刷新'),
      h('button', { type: 'button', className: 'qlm-btn', title: '复制完整诊断 JSON（含崩溃记录与内存采样）', onClick: copyJson }, '复制诊断 JSON'),
      h('button', {
        type: 'button', className: 'qlm-btn', title: '立即回收内存：清撤销历史、缩略图缓存与图片字节缓存，非活动画板降回引用形态（不删任何画板/图片）',
        onClick: () => { if (typeof props.onReclaimMemory === 'function') props.onReclaimMemory(); },
      }, '立即回收内存'),
      h('button', {
        type: 'button', className: 'qlm-btn', title: '导出完整诊断 JSON（下载文件）',
        onClick: () => { if (typeof props.onExportDiag === 'function') props.onExportDiag(); else notify('当前环境不支持诊断导出', 'err'); },
      }, '导出 JSON'),
      h('label', { className: 'qlm-diag-check', title: '打开后整个画布世界会被提升成一个常驻合成层：拖拽/缩放更顺，但内存会明显上涨（实测 +700MB 级）。改完等 10 秒看「进程实测」对比。' },
        h('input', { type: 'checkbox', checked: layersOn, onChange: (e) => setFlag('layers', 'qlm_layers_on', e.target.checked, props.onLayersChange) }), '合成层常驻提升'),
      h('label', { className: 'qlm-diag-check', title: '关掉所有 backdrop-filter（顶栏/停靠栏的毛玻璃），用于二分 graphics 占用' },
        h('input', { type: 'checkbox', checked: noblurOn, onChange: (e) => setFlag('noblur', 'qlm_noblur_on', e.target.checked, props.onNoblurChange) }), '禁用毛玻璃'),
      h('button', { type: 'button', className: 'qlm-btn', title: '清空本机的崩溃记录、内存采样与操作面包屑', onClick: clearLog }, '清空记录')),
    msg ? h('div', { className: 'qlm-diag-msg qlm-diag-' + msg.type, role: 'status' }, msg.text) : null,
    h('div', { className: 'qlm-diag-figures' }, ...figures.filter(Boolean)),
    h(Breakdown, { detail }),
    h(Pipeline, { detail }),
    h(StorageAudit, { props, audit, setAudit, busy, setBusy, notify }),
    h(GalleryCheck, { audit, notify }),
    h(Orphans, { props, notify }),
    h('div', { className: 'qlm-diag-block', 'data-qlm-diag': 'crash' },
      h('div', { className: 'qlm-diag-sub' }, '崩溃 / 错误记录（最近 ' + entries.length + ' 条 · 上限 ' + (limits.entries || 20) + '）'),
      entries.length ? h('ul', { className: 'qlm-diag-list' }, ...entries.map((e, i) => {
        const x = isObj(e.extra) ? e.extra : {};
        const m = isObj(e.memory) ? e.memory : null;
        const bits = [x.source, x.line != null ? 'L' + x.line : '', x.nodes != null ? '节点 ' + x.nodes : '', x.images != null ? '图片 ' + x.images : '', x.base64MB != null ? '内存图片 ' + x.base64MB + 'MB' : ''].filter(Boolean);
        return h('li', { key: i },
          h('div', null, L().timeOf(e) + ' · ' + text(e.kind) + ' · ' + text(e.scope)),
          h('div', null, text(e.message) + (e.nodeId ? '（节点 ' + e.nodeId + '）' : '') + (m ? ' · 堆 ' + m.usedMB + 'MB/' + m.limitMB + 'MB' : '')),
          bits.length ? h('div', { className: 'qlm-diag-hint' }, bits.join(' · '))
            : (x.componentStack ? h('div', { className: 'qlm-diag-hint' }, text(x.componentStack).slice(0, 200)) : null));
      })) : h('div', { className: 'qlm-diag-hint' }, '暂无记录 ✅')),
    h('div', { className: 'qlm-diag-block', 'data-qlm-diag': 'samples' },
      h('div', { className: 'qlm-diag-sub' }, '内存 / 规模采样（每 15 秒一条 · 最近 ' + samples.length + ' 条）'),
      samples.length ? h('ul', { className: 'qlm-diag-list' }, ...samples.map((s, i) => {
        const m = isObj(s.memory) ? s.memory : {};
        const c = isObj(s.comp) ? s.comp : {};
        const hi = isObj(s.history) ? s.history : null;
        const mp = isObj(s.maps) ? s.maps : null;
        let line = '节点 ' + (s.nodes || 0) + ' · 画板 ' + (s.boards || 0) + ' · DOM 图片 ' + (s.images || 0) + ' · 内存图片 ' + (s.base64MB || 0) + 'MB · localStorage ' + (s.localKB || 0) + 'KB';
        if (hi) line += ' · 历史 ' + (hi.depth || 0) + '份/' + (hi.bytesMB || 0) + 'MB（扫 ' + (hi.swept || 0) + '）';
        if (mp) line += ' · genRuns ' + (mp.genRuns || 0) + '·缩略图 ' + (mp.thumbs || 0) + '/' + (mp.displayThumbs || 0) + '·装载画板 ' + (mp.loadedBoards || 0);
        if (arr(c.topBoards).length || c.hydrated != null) line += ' · 最大板 ' + arr(c.topBoards).join(' ') + ' · 含水板 ' + (c.hydrated || 0);
        if (c.nodeBigSamples != null) line += ' · 大节点 ' + c.nodeBigSamples;
        if (c.blobCacheMB != null) line += ' · 图片字节缓存 ' + c.blobCacheMB + 'MB/' + (c.blobCacheMaxMB || 0) + 'MB（' + (c.blobCacheN || 0) + ' 条）· objectURL ' + (c.objUrls || 0);
        if (c.deadRefs > 0) line += ' · 失效引用 ' + c.deadRefs + '（旧 __cache，数据已丢，需重新导入）';
        return h('li', { key: i },
          h('div', null, L().clockOf(s) + ' · 堆 ' + (m.usedMB || 0) + 'MB/' + (m.limitMB || 0) + 'MB'),
          c.procEstMB > 0 ? h('div', { title: '画布估算 = JS 堆 + 图片字节缓存 + 解码位图（按每张 <img> 的自然尺寸）。不含网页引擎各进程、GPU 与 Skia 缓存 —— 系统监视器里的整组进程通常 = 这个数 + 300~400MB' },
            '画布估算 ' + c.procEstMB + 'MB（堆 ' + (m.usedMB || 0) + ' + 字节 ' + (c.blobCacheMB || 0) + ' + 位图 ' + (c.bmpMB || 0) + ' / ' + (c.bmpN || 0) + ' 张）') : null,
          h('div', { className: 'qlm-diag-hint' }, line));
      })) : h('div', { className: 'qlm-diag-hint' }, '暂无采样（每 15 秒采一次，稍等即可）')),
    h('div', { className: 'qlm-diag-block', 'data-qlm-diag': 'crumbs' },
      h('div', { className: 'qlm-diag-sub' }, '操作面包屑（崩溃前最后做了什么）'),
      crumbs.length ? h('ul', { className: 'qlm-diag-list' }, ...crumbs.map((b, i) => h('li', { key: i },
        h('div', null, L().clockOf(b) + ' · ' + text(b.kind)), h('div', { className: 'qlm-diag-hint' }, text(b.detail)))))
        : h('div', { className: 'qlm-diag-hint' }, '暂无操作记录')));
}

// The settings dialog hands every page one context record {deps, depOf,
// props, setStatus, …}; the main screen's callbacks are in its props. A
// plain record of props is taken as it is.
function propsOf(arg) {
  if (!isObj(arg) || !isObj(arg.props) || !(isObj(arg.deps) || typeof arg.depOf === 'function')) return isObj(arg) ? arg : {};
  const p = Object.assign({}, arg.props);
  const dep = (name) => {
    try { return typeof arg.depOf === 'function' ? arg.depOf(name) : arg.deps[name]; } catch { return undefined; }
  };
  if (!p.CrashLog && dep('CrashLog')) p.CrashLog = dep('CrashLog');
  if (p.version == null) p.version = dep('APP_VERSION') || '';
  if (typeof p.lsSet !== 'function' && typeof dep('lsSet') === 'function') p.lsSet = dep('lsSet');
  if (typeof p.notify !== 'function' && typeof arg.setStatus === 'function') {
    p.notify = (t, type) => arg.setStatus({ type: type === 'err' ? 'err' : 'ok', text: t });
  }
  return p;
}

function renderDiagTab(arg) {
  return h(DiagTab, propsOf(arg));
}

const QLMUISettingsTabDiag = { renderDiagTab, DiagTab, propsOf };

globalThis.QLMUISettingsTabDiag = QLMUISettingsTabDiag;

export { QLMUISettingsTabDiag };
