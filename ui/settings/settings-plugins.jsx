// The plugin pages of the settings dialog: the "插件" tab (on the desktop a
// small store front: installed plugins with switches, updates and removal,
// the market view, developer mode and a diagnostic copy; in a browser the
// registered plugins and those the loader knows but has not loaded) and the
// per-plugin settings page ("plugin:<id>"). The rail's plugin page shows the
// same section with its own busy flag, message and revision counter. Both
// open with the note that an enabled plugin has the application's full
// rights, configured keys included (`PLUGIN_RIGHTS`).
//
// Publishes: QLMUISettingsSections.PluginManageSection (the rail's plugin page),
//   QLMUISettingsSections.renderPluginsTab,
//   QLMUISettingsSections.renderPluginSettingsPage.
// Reads (at call time, each optional): React, QLMUISettingsParts,
//   QLMSettingsLogic, QLMPluginHost (through the dialog's record),
//   QLMDesktop.market (list, installed, install, uninstall),
//   QLMRuntimePluginMarket (cached), QLMRuntimePluginLoader (loadLocal,
//   loadExternal, loadBuiltin), QLMStorageFile (dir), the start's key access
//   (lsGet, lsSet) for qlm_plugin_dev, QLMUISettingsModal (depsOf) for the
//   rail's page.

const g = globalThis;
const h = (...a) => g.React.createElement(...a);
const P = () => g.QLMUISettingsParts || {};
const MARKET_RETRY_MIN_MS = 30000;
const MARKET_RETRY_MAX_MS = 300000;
const L = () => g.QLMSettingsLogic;

function text(v) { return v == null ? '' : String(v); }
function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

function hostOf(ctx) {
  const H = ctx && ctx.deps ? ctx.deps.PluginHost : null;
  return H && typeof H.list === 'function' ? H : (g.QLMPluginHost || null);
}
function registeredList(ctx) {
  const H = hostOf(ctx);
  try { return H && typeof H.list === 'function' ? H.list() : []; } catch { return []; }
}
function runtimeList(ctx) {
  const r = ctx && ctx.deps ? ctx.deps.wRuntimePlugins : null;
  try {
    const v = typeof r === 'function' ? r() : r;
    return Array.isArray(v) ? v.filter(isObj) : [];
  } catch { return []; }
}
function market() {
  const D = g.QLMDesktop;
  return D && D.market ? D.market : null;
}
function cachedMarket() {
  const M = g.QLMRuntimePluginMarket;
  try { return M && typeof M.cached === 'function' ? M.cached() : null; } catch { return null; }
}
function dataDir() {
  const F = g.QLMStorageFile;
  try { return F && typeof F.dir === 'function' ? text(F.dir()) : ''; } catch { return ''; }
}
function readKey(ctx, key, fallback) {
  const get = ctx && ctx.deps && typeof ctx.deps.lsGet === 'function' ? ctx.deps.lsGet : null;
  try { return get ? get(key, fallback) : fallback; } catch { return fallback; }
}
function writeKey(ctx, key, value) {
  const set = ctx && ctx.deps && typeof ctx.deps.lsSet === 'function' ? ctx.deps.lsSet : null;
  try { return set ? set(key, value) !== false : false; } catch { return false; }
}

// Switching on a plugin the host has not registered loads its runtime entry
// first, by its source. Answers '' or the failure text.
export async function ensureLoaded(ctx, id) {
  const entry = runtimeList(ctx).find((e) => text(e.id) === id);
  if (!entry) return '插件清单里没有该 id';
  const Ld = g.QLMRuntimePluginLoader;
  const fn = entry.source === 'local' ? 'loadLocal' : entry.source === 'external' ? (entry.dir ? 'loadFolder' : 'loadExternal') : 'loadBuiltin';
  try {
    if (!Ld || typeof Ld[fn] !== 'function') throw new Error('插件加载器未就绪');
    await Ld[fn](entry);
  } catch (e) {
    return '加载失败：' + P().errText(e);
  }
  if (!registeredList(ctx).some((p) => text(p.id) === id)) return '加载失败：' + (text(entry.error) || '脚本已加载但插件未注册');
  return '';
}

export async function switchPlugin(ctx, id, on) {
  const H = hostOf(ctx);
  if (on && !registeredList(ctx).some((p) => text(p.id) === id)) {
    const why = await ensureLoaded(ctx, id);
    if (why) return { ok: false, text: why };
  }
  let res;
  try { res = H && typeof H.setEnabled === 'function' ? await H.setEnabled(id, on) : { ok: false, error: '插件宿主未就绪' }; } catch (e) { res = { ok: false, error: P().errText(e) }; }
  if (res && res.ok === false) return { ok: false, text: '切换失败：' + (text(res.error) || '未知错误') };
  return { ok: true, text: on ? '已启用' : '已停用（重启后保持关闭）' };
}

// The text "复制诊断" copies.
export async function pluginDiagnostics(ctx) {
  let marketPart;
  try {
    const m = market();
    const list = m ? await m.list() : [];
    marketPart = { ok: true, count: Array.isArray(list) ? list.length : 0 };
  } catch (e) { marketPart = { ok: false, error: P().errText(e) }; }
  let manifest;
  try { manifest = market() ? await market().installed() : []; } catch (e) { manifest = P().errText(e); }
  const out = {
    market: marketPart,
    dir: dataDir(),
    devMode: readKey(ctx, 'qlm_plugin_dev', false) === true,
    manifest,
    runtime: runtimeList(ctx).map((e) => ({ id: e.id, status: e.status, source: e.source, error: e.error, file: e.file, version: e.version })),
    registered: registeredList(ctx).map((p) => ({ id: p.id, enabled: p.enabled, compatible: p.compatible })),
  };
  return JSON.stringify(out, null, 2);
}

function Avatar({ icon, color }) {
  return h('span', { className: 'qlm-plugin-avatar', style: { background: color || '#eef2f6' } }, icon || '◻');
}

function useRestart(say) {
  return async () => {
    const why = await L().reloadAfterFlush('重启失败：');
    if (why) say('err', why);
  };
}

function DesktopPlugins({ ctx, state }) {
  const R = g.React;
  const parts = P();
  const Lg = L();
  const { busy, setBusy, msg, say, rev, bump } = state;
  const [view, setView] = R.useState('manage');
  const [installed, setInstalled] = R.useState(null);
  const [marketList, setMarketList] = R.useState(() => cachedMarket());
  const [search, setSearch] = R.useState('');
  const [msearch, setMsearch] = R.useState('');
  const [tag, setTag] = R.useState('');
  const [filter, setFilter] = R.useState('all');
  const [restart, setRestart] = R.useState(false);
  const [dev, setDev] = R.useState(() => readKey(ctx, 'qlm_plugin_dev', false) === true);
  const restartNow = useRestart(say);

  // The market's state: 'loading', 'ok' or 'failed' (with its text). A
  // failed load is tried again when the user asks (检查更新, 重试, any
  // change that reloads the lists) or by itself after a back-off that starts
  // at 30 s and doubles up to 5 minutes: a market that is down is never asked
  // more than once every 30 s while the page stays open.
  const [mstate, setMstate] = R.useState({ status: 'loading', error: '' });
  const auto = R.useRef({ timer: null, delay: MARKET_RETRY_MIN_MS, alive: true, seq: 0 });
  R.useEffect(() => () => { auto.current.alive = false; clearTimeout(auto.current.timer); }, []);
  const load = R.useCallback(async (byUser = true) => {
    const a = auto.current;
    const m = market();
    if (!m || !a.alive) return;
    clearTimeout(a.timer);
    a.timer = null;
    if (byUser) a.delay = MARKET_RETRY_MIN_MS;
    const mine = ++a.seq;
    setMstate((st) => (st.status === 'loading' ? st : { status: 'loading', error: st.error }));
    try { const v = await m.installed(); if (a.alive) setInstalled(v); } catch { if (a.alive) setInstalled((x) => x || []); }
    let list = null;
    let error = '';
    try { list = await m.list(); } catch (e) { error = parts.errText(e) || '未知错误'; }
    if (!a.alive || mine !== a.seq) return;
    if (!error) {
      a.delay = MARKET_RETRY_MIN_MS;
      setMarketList(Array.isArray(list) ? list : []);
      setMstate({ status: 'ok', error: '' });
      return;
    }
    setMstate({ status: 'failed', error });
    const wait = a.delay;
    a.delay = Math.min(MARKET_RETRY_MAX_MS, a.delay * 2);
    a.timer = setTimeout(() => { a.timer = null; load(false); }, wait);
  }, []);
  R.useEffect(() => { load(true); }, [load, rev]);
  const marketFailed = mstate.status === 'failed'
    ? h('div', { className: 'qlm-plugin-market-state qlm-seterr', role: 'status' },
      h('span', null, '市场加载失败：' + mstate.error),
      h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', onClick: () => load(true) }, '重试'))
    : null;

  const registered = registeredList(ctx);
  const runtime = runtimeList(ctx);
  const rows = Lg.installedRows(installed || [], marketList || [], registered);
  const newer = rows.filter((r) => r.newer).length;
  const once = (fn) => async (...args) => {
    if (busy) return;
    setBusy(true);
    try { await fn(...args); } finally { setBusy(false); }
  };
  const op = once(async (kind, id) => {
    const m = market();
    let res = null;
    try { res = m ? await (kind === 'install' ? m.install(id) : m.uninstall(id)) : null; } catch (e) { res = { ok: false, error: parts.errText(e) }; }
    if (!res || !res.ok) { say('err', text(res && res.error) || '操作失败'); return; }
    say('ok', kind === 'install' ? '已安装，重启应用后生效' : '已移除');
    if (kind === 'install') setRestart(true);
    await load();
  });
  const updateAll = once(async () => {
    const m = market();
    const out = await Lg.updateAll(rows, (id) => (m ? m.install(id) : null));
    if (out.ok > 0) setRestart(true);
    say(out.failed.length ? 'err' : 'ok', out.text);
    await load();
  });
  const enableAll = once(async () => {
    const todo = rows.filter((r) => !r.registered);
    if (!todo.length) { say('ok', '已安装的插件都已加载'); return; }
    let ok = 0;
    for (const r of todo) { if ((await switchPlugin(ctx, r.id, true)).ok) ok++; }
    say('ok', '已启用 ' + ok + '/' + todo.length + ' 个插件');
    bump();
  });
  const toggle = once(async (id, on) => {
    const out = await switchPlugin(ctx, id, on);
    say(out.ok ? 'ok' : 'err', out.text);
    bump();
  });
  const copyDiag = async () => {
    let t;
    try { t = await pluginDiagnostics(ctx); } catch (e) { say('err', '诊断生成失败：' + parts.errText(e)); return; }
    if (await parts.copyText(t)) say('ok', '诊断已复制到剪贴板');
    else say('err', '复制失败（权限被拒或非安全上下文）；可用「导出 JSON」');
  };
  const setDevMode = (on) => {
    writeKey(ctx, 'qlm_plugin_dev', on);
    setDev(on);
    say('ok', on ? '已开启开发者模式，重启后加载 plugins/local/ 下的插件' : '已关闭开发者模式');
  };
  const restartRow = (line) => (restart ? h('div', { className: 'qlm-plugin-restart' },
    h('span', null, '需要重启应用才能生效'), h('span', { className: 'qlm-sethint' }, line),
    h('button', { type: 'button', className: 'qlm-btn qlm-btn-primary', onClick: restartNow }, '立即重启')) : null);

  if (view === 'market') {
    const list = Array.isArray(marketList) ? marketList.filter(isObj) : [];
    const installedIds = new Set(rows.map((r) => r.id));
    const regIds = new Set(registered.map((p) => text(p.id)));
    const searched = list.filter((m) => Lg.matchesSearch(m.name, m.desc || m.description, msearch));
    const tags = Array.from(new Set(list.flatMap((m) => (Array.isArray(m.tags) ? m.tags.map(text) : []))));
    const isIn = (m) => installedIds.has(text(m.id)) || regIds.has(text(m.id));
    const shown = searched.filter((m) => (!tag || (Array.isArray(m.tags) && m.tags.includes(tag)))
      && (filter === 'all' || (filter === 'in' ? isIn(m) : !isIn(m))));
    const dir = dataDir();
    return h('div', { className: 'qlm-plugin-market' },
      h('div', { className: 'qlm-plugin-bar' },
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => setView('manage') }, '返回'),
        h('span', { className: 'qlm-sethd-title' }, '插件市场')),
      h(parts.Hint, null, '共 ' + list.length + ' 个插件 · ' + (dir ? dir + '/plugins/' : '资料目录/plugins/')),
      h('input', { className: 'qlm-input', value: msearch, placeholder: '搜索插件，例如：出图、抠图、矢量…', 'aria-label': '搜索插件', onChange: (e) => setMsearch(e.target.value) }),
      h('div', { className: 'qlm-plugin-chips' },
        tags.map((t) => h('button', { key: 't:' + t, type: 'button', className: 'qlm-chip' + (tag === t ? ' active' : ''), onClick: () => setTag(tag === t ? '' : t) }, t)),
        [['all', '全部 ' + searched.length], ['in', '已安装 ' + searched.filter(isIn).length], ['out', '未安装 ' + searched.filter((m) => !isIn(m)).length]]
          .map(([k, label]) => h('button', { key: k, type: 'button', className: 'qlm-chip' + (filter === k ? ' active' : ''), onClick: () => setFilter(k) }, label))),
      shown.length
        ? h('div', { className: 'qlm-plugin-grid' }, shown.map((m) => h('div', { key: text(m.id), className: 'qlm-pcard qlm-plugin-card' },
          h(Avatar, { icon: m.icon, color: m.color }),
          h('div', { className: 'qlm-plugin-main' },
            h('div', { className: 'qlm-plugin-name' }, text(m.name) || text(m.id), isIn(m) ? h('span', { className: 'qlm-tag' }, '已安装') : null),
            h('div', { className: 'qlm-sethint' }, [m.author === 'official' ? '官方' : text(m.author), 'v' + text(m.version), Lg.sizeText(m.size)].filter(Boolean).join(' · ')),
            h('div', { className: 'qlm-plugin-desc' }, text(m.desc || m.description)),
            h('div', { className: 'qlm-plugin-tags' }, (Array.isArray(m.tags) ? m.tags.slice(0, 3) : []).map((t) => h('span', { key: t, className: 'qlm-tag' }, t)))),
          isIn(m)
            ? h('button', { type: 'button', className: 'qlm-btn', disabled: busy, onClick: () => op('uninstall', text(m.id)) }, '移除')
            : h('button', { type: 'button', className: 'qlm-btn qlm-btn-primary', disabled: busy, onClick: () => op('install', text(m.id)) }, busy ? '安装中…' : '安装'))))
        : (list.length ? h(parts.Hint, null, '没有匹配的插件') : (marketFailed || h(parts.Hint, null, '市场加载中…'))),
      restartRow('安装完成后重启即可在「管理」页看到'),
      h(parts.Msg, { text: msg && msg.text, kind: msg && msg.kind }));
  }

  const shownRows = rows.filter((r) => Lg.matchesSearch(r.name, r.desc, search));
  const runtimeOf = (id) => runtime.find((e) => text(e.id) === id) || null;
  return h('div', { className: 'qlm-plugin-manage' },
    h('div', { className: 'qlm-sethd-title' }, '插件'),
    h(parts.Group, null,
      h('div', { className: 'qlm-plugin-line' },
        h('div', null, h('div', { className: 'qlm-plugin-name' }, '插件市场'), h('div', { className: 'qlm-sethint' }, '浏览并安装由官方 / 社区制作的插件')),
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => { setView('market'); say('', ''); } }, '浏览')),
      h('div', { className: 'qlm-plugin-line' },
        h('div', null, h('div', { className: 'qlm-plugin-name' }, '插件安装情况'),
          h('div', { className: 'qlm-sethint' }, (rows.length ? '你目前已经安装了 ' + rows.length + ' 个插件' : '还没有安装插件') + (newer ? '，其中 ' + newer + ' 个可更新' : ''))),
        h('button', { type: 'button', className: 'qlm-btn', disabled: busy, onClick: () => load() }, '检查更新'),
        newer ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-primary', disabled: busy, title: '更新全部可更新的插件', onClick: updateAll }, busy ? '更新中…' : '全部更新') : null),
      h('div', { className: 'qlm-plugin-line' },
        h('div', null, h('div', { className: 'qlm-plugin-name' }, '开发者模式'), h('div', { className: 'qlm-sethint' }, '加载 plugins/local/<id>/plugin.js（未签名，仅本地调试）')),
        h(parts.Switch, { on: dev, title: '开发者模式', onChange: setDevMode })),
      h('div', { className: 'qlm-plugin-line' },
        h('div', null, h('div', { className: 'qlm-plugin-name' }, '插件诊断'), h('div', { className: 'qlm-sethint' }, '加载失败时点这里复制诊断 JSON（含清单、运行时状态、错误原因）')),
        h('button', { type: 'button', className: 'qlm-btn', onClick: copyDiag }, '复制诊断'))),
    h('div', { className: 'qlm-plugin-line' },
      h(parts.Hint, null, '开关灰色或显示「未加载」时，点右侧按钮会当场加载并启用'),
      h('button', { type: 'button', className: 'qlm-btn', disabled: busy, onClick: enableAll }, busy ? '处理中…' : '全部启用')),
    h(parts.Group, { title: '已安装插件' },
      h('input', { className: 'qlm-input', value: search, placeholder: '搜索已安装的插件…', 'aria-label': '搜索已安装的插件', onChange: (e) => setSearch(e.target.value) }),
      shownRows.length
        ? shownRows.map((r) => {
          const rt = runtimeOf(r.id);
          const failed = rt && rt.status === 'error';
          return h('div', { key: r.id, className: 'qlm-plugin-row', 'data-plugin': r.id },
            h(Avatar, { icon: r.icon, color: r.color }),
            h('div', { className: 'qlm-plugin-main' },
              h('div', { className: 'qlm-plugin-name' }, r.name, h('span', { className: 'qlm-sethint' }, ' v' + r.version),
                r.author ? h('span', { className: 'qlm-sethint' }, ' ' + (r.author === 'official' ? '官方' : r.author)) : null,
                !r.registered ? h('span', { className: 'qlm-tag qlm-tag-warn' }, '未加载')
                  : (failed ? h('span', { className: 'qlm-tag qlm-tag-warn', title: text(rt.error) }, '加载失败') : null),
                r.newer ? h('span', { className: 'qlm-tag qlm-tag-on' }, '可更新') : null),
              r.desc ? h('div', { className: 'qlm-plugin-desc' }, r.desc) : null,
              rt && rt.error ? h('div', { className: 'qlm-seterr' }, '错误：' + text(rt.error)) : null),
            h('div', { className: 'qlm-plugin-actions' },
              r.newer ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', disabled: busy, onClick: () => op('install', r.id) }, '更新') : null,
              r.registered ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', onClick: () => ctx.setTab('plugin:' + r.id) }, '设置') : null,
              h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', disabled: busy, onClick: () => op('uninstall', r.id) }, '移除'),
              h(parts.Switch, {
                on: r.registered && r.enabled, disabled: !r.compatible || busy,
                title: r.registered ? '启用 / 停用' : '未加载，无法启用', onChange: (on) => toggle(r.id, on),
              })));
        })
        : h(parts.Hint, null, search.trim() ? '没有匹配的插件'
          : (marketList == null && mstate.status === 'loading' ? '读取插件清单中…' : '还没有安装插件——点上面的「浏览」进入市场')),
      marketFailed),
    restartRow('新装的插件在重启后加载'),
    h(parts.Msg, { text: msg && msg.text, kind: msg && msg.kind }));
}

function BrowserPlugins({ ctx, state }) {
  const parts = P();
  const { msg, say, bump, busy, setBusy } = state;
  const registered = registeredList(ctx);
  const runtime = runtimeList(ctx);
  const regIds = new Set(registered.map((p) => text(p.id)));
  const runtimeOf = (id) => runtime.find((e) => text(e.id) === id) || null;
  if (!registered.length && !runtime.length) {
    return h(parts.Hint, null, '暂无已注册插件。插件随应用一起发布，启用后其面板 / 命令 / 节点类型才会出现。');
  }
  const toggle = async (p, on) => {
    if (busy) return;
    setBusy(true);
    try {
      const out = await switchPlugin(ctx, text(p.id), on);
      if (!out.ok) say('err', (p.name || p.id) + '：' + out.text.replace(/^切换失败：/, ''));
      bump();
    } finally { setBusy(false); }
  };
  const loadOnDemand = async (e) => {
    if (busy) return;
    const ensure = ctx.deps && ctx.deps.wEnsurePluginLoaded;
    setBusy(true);
    try {
      const res = typeof ensure === 'function' ? await ensure(text(e.id)) : { ok: false, error: '插件加载器未就绪' };
      if (!res || !res.ok) say('err', text(e.id) + '：' + text(res && res.error));
      bump();
    } catch (err) { say('err', text(e.id) + '：' + parts.errText(err)); } finally { setBusy(false); }
  };
  const idle = runtime.filter((e) => !regIds.has(text(e.id)) && (!e.status || e.status === 'idle'));
  const other = runtime.filter((e) => !regIds.has(text(e.id)) && !(!e.status || e.status === 'idle'));
  return h(parts.Group, { title: '插件管理' },
    h(parts.Hint, null, '内置插件随应用发布；带「远程」标签的插件来自同源 /plugins/index.json（KV 提供），更新只需上传到 KV、刷新即生效。停用只隐藏其入口：既有的插件节点仍照常渲染、运行与保存。'),
    registered.map((p) => {
      const rt = runtimeOf(text(p.id));
      return h('div', { key: 'r:' + p.id, className: 'qlm-plugin-row', 'data-plugin': p.id },
        h('span', { className: 'qlm-tag' }, rt ? '外部' : '内置'),
        h(parts.Switch, { on: p.enabled !== false, disabled: p.compatible === false || busy, title: '启用 / 停用', onChange: (on) => toggle(p, on) }),
        h('div', { className: 'qlm-plugin-main' },
          h('span', { className: 'qlm-plugin-name' }, (p.name || p.id) + '（' + p.id + ' v' + text(p.version) + (p.compatible === false ? '，apiVersion 不兼容' : '') + '）'),
          rt ? h('span', { className: 'qlm-tag', title: text(rt.file) + ' · ' + text(rt.status) + (rt.error ? ' ' + text(rt.error) : '') }, rt.status === 'loaded' ? '远程' : '远程·' + text(rt.status)) : null,
          p.error ? h('div', { className: 'qlm-seterr' }, text(p.error)) : null),
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', onClick: () => ctx.setTab('plugin:' + p.id) }, '设置'));
    }),
    idle.map((e) => h('label', { key: 'i:' + e.id, className: 'qlm-plugin-row' },
      h('input', { type: 'checkbox', checked: false, disabled: busy, onChange: () => loadOnDemand(e) }),
      h('span', { className: 'qlm-plugin-name' }, text(e.id) + '（v' + text(e.version) + '）'),
      h('span', { className: 'qlm-tag qlm-tag-warn', title: text(e.file) + ' · 未下载（勾选后按需下载并启用）' }, '远程·未加载'))),
    other.map((e, i) => h('div', { key: 'o:' + (e.id || i), className: 'qlm-plugin-row' },
      h('span', null, (text(e.id) || '(无 id)') + ' · ' + (text(e.version) || '未标版本') + ' · ' + (text(e.file) || '(无文件)') + (e.error ? ' ' + text(e.error) : '')),
      h('span', { className: 'qlm-tag qlm-tag-warn' }, '远程·' + text(e.status)))),
    h(parts.Msg, { text: msg && msg.text, kind: msg && msg.kind }));
}

// Busy flag, message and revision: the caller's when it hands them over (the
// rail's plugin page), else the section's own.
function useSectionState(ctx) {
  const R = g.React;
  const [busyOwn, setBusyOwn] = R.useState(false);
  const [msgOwn, setMsgOwn] = R.useState(null);
  const [revOwn, setRevOwn] = R.useState(0);
  const o = ctx.pluginState || {};
  // The caller's setters may be new on every render: `say` and `bump` stay
  // the same functions and call the newest ones (the lists load again only
  // when the revision changes, never because the page drew itself again).
  const live = R.useRef(o);
  live.current = o;
  const busy = typeof o.setBusy === 'function' ? !!o.busy : busyOwn;
  const setBusy = typeof o.setBusy === 'function' ? o.setBusy : setBusyOwn;
  const msg = typeof o.setMsg === 'function' ? o.msg : msgOwn;
  const rev = typeof o.setRev === 'function' ? o.rev : revOwn;
  const say = R.useCallback((kind, t) => {
    const m = t ? { kind, text: t } : null;
    if (typeof live.current.setMsg === 'function') live.current.setMsg(m); else setMsgOwn(m);
  }, []);
  const bump = R.useCallback(() => {
    const next = (n) => (Number(n) || 0) + 1;
    if (typeof live.current.setRev === 'function') live.current.setRev(next); else setRevOwn(next);
  }, []);
  return { busy, setBusy, msg, say, rev, bump };
}

// A plugin is a page script in the application's own realm: whatever its
// manifest asks for, once it runs it can do anything the page can, read the
// stored keys included. The section says so above everything else.
export const PLUGIN_RIGHTS = '插件以应用的全部权限运行：已启用的插件能读取你配置的全部 Key（生图服务、LLM、图床）和本机数据，也能以你的名义发出请求。只安装、启用你信任的插件。';

function PluginsTab({ ctx }) {
  const state = useSectionState(ctx);
  return h(g.React.Fragment, null,
    h('div', { className: 'qlm-plugin-rights', role: 'note' }, PLUGIN_RIGHTS),
    ctx.isDesktop ? h(DesktopPlugins, { ctx, state }) : h(BrowserPlugins, { ctx, state }));
}

// ------------------------------------------------------------------ one plugin's settings

export const CUSTOM_FALLBACK = '该设置项需要更新版本的插件或客户端。';

function CustomSetting({ spec, value, commit, pluginId }) {
  const R = g.React;
  const ref = R.useRef(null);
  const [failed, setFailed] = R.useState(false);
  const live = R.useRef({ value, commit });
  live.current = { value, commit };
  R.useEffect(() => {
    const host = ref.current;
    if (!host) return undefined;
    let el = null;
    try {
      el = spec.render({ value: live.current.value, commit: (v) => live.current.commit(v), spec, pluginId });
    } catch (e) {
      try { console.warn('[plugin-setting] 自定义设置渲染失败', e); } catch { /* no console */ }
      el = null;
    }
    const ok = !!el && typeof el === 'object' && typeof el.nodeType === 'number';
    host.textContent = '';
    if (ok) host.appendChild(el);
    setFailed(!ok);
    return () => { host.textContent = ''; };
  }, [spec, pluginId]);
  return h('div', { className: 'qlm-gset-custom' },
    h('div', { ref }),
    failed ? h('div', { className: 'qlm-sethint' }, CUSTOM_FALLBACK) : null);
}

function PluginSettingsPage({ ctx }) {
  const R = g.React;
  const parts = P();
  const id = String(ctx.tab || '').replace(/^plugin:/, '');
  const H = hostOf(ctx);
  const [, setRev] = R.useState(0);
  const [msg, setMsg] = R.useState(null);
  const plugin = registeredList(ctx).find((p) => text(p.id) === id);
  if (!plugin) return h(parts.Hint, null, '插件不存在或已卸载。');
  const schema = isObj(plugin.settingsSchema) ? plugin.settingsSchema : {};
  const settings = isObj(plugin.settings) ? plugin.settings : {};
  const keys = Object.keys(schema).filter((k) => isObj(schema[k]));
  const commit = (key, value) => {
    let res;
    try { res = H.setSetting(id, key, value); } catch (e) { res = { ok: false, error: parts.errText(e) }; }
    if (res && res.ok === false) setMsg({ kind: 'err', text: text(res.error) });
    setRev((n) => n + 1);
  };
  const valueOf = (k) => (Object.prototype.hasOwnProperty.call(settings, k) ? settings[k] : schema[k].default);
  const field = (k) => {
    const spec = schema[k];
    const label = text(spec.label) || k;
    const v = valueOf(k);
    if (spec.type === 'boolean') {
      return h(parts.Row, { key: k, label }, h(parts.Switch, { on: !!v, title: label, onChange: (on) => commit(k, on) }));
    }
    let ctl;
    if (spec.type === 'custom' && typeof spec.render === 'function') ctl = h(CustomSetting, { spec, value: v, pluginId: id, commit: (nv) => commit(k, nv) });
    else if (spec.type === 'custom') ctl = h(parts.Hint, null, CUSTOM_FALLBACK);
    else if (spec.type === 'number') {
      ctl = h('input', {
        type: 'number', className: 'qlm-input', value: v == null ? '' : v, 'aria-label': label,
        onChange: (e) => { const n = Number(e.target.value); commit(k, e.target.value === '' || !Number.isFinite(n) ? undefined : n); },
      });
    } else ctl = h('input', { className: 'qlm-input', value: v == null ? '' : text(v), 'aria-label': label, onChange: (e) => commit(k, e.target.value) });
    return h('div', { key: k, className: 'qlm-setrow qlm-setrow-stack' }, h('span', { className: 'qlm-setlabel' }, label), h('div', { className: 'qlm-setrow-ctl' }, ctl));
  };
  // "saved" once the data directory holds it (a full or read-only one says why)
  const save = async () => {
    try {
      if (H && typeof H.persist === 'function') H.persist();
      const lg = L();
      const why = lg && typeof lg.flushBeforeReload === 'function' ? await lg.flushBeforeReload() : '';
      setMsg(why ? { kind: 'err', text: why } : { kind: 'ok', text: '已保存插件设置' });
    } catch (e) { setMsg({ kind: 'err', text: parts.errText(e) }); }
  };
  return h(parts.Group, { title: text(plugin.name) || id },
    h(parts.Row, { label: '插件信息' },
      plugin.enabled !== false ? h('span', { className: 'qlm-tag qlm-tag-on' }, '已启用') : h('span', { className: 'qlm-tag qlm-tag-warn' }, '未启用'),
      plugin.compatible === false ? h('span', { className: 'qlm-tag qlm-tag-warn' }, 'apiVersion 不兼容') : null,
      h('span', { className: 'qlm-sethint' }, id + ' · v' + text(plugin.version))),
    plugin.error ? h(parts.Row, { label: '错误' }, h('span', { className: 'qlm-seterr' }, text(plugin.error))) : null,
    keys.length ? keys.map(field) : h(parts.Row, { label: '设置' }, h('span', { className: 'qlm-sethint' }, '该插件没有可配置项。')),
    h(parts.Row, { label: '操作' },
      h('button', { type: 'button', className: 'qlm-btn qlm-btn-primary', onClick: save }, '保存设置'),
      h('button', { type: 'button', className: 'qlm-btn', onClick: () => ctx.setTab('plugins') }, '返回')),
    h(parts.Msg, { text: msg && msg.text, kind: msg && msg.kind }));
}

function renderPluginsTab(ctx) { return h(PluginsTab, { ctx }); }
function renderPluginSettingsPage(ctx) { return h(PluginSettingsPage, { ctx }); }

// The same section on the rail's plugin page: the page keeps the busy flag,
// the revision and the message (it shows the message itself); "设置" of a
// plugin opens the settings dialog on that plugin's page.
function PluginManageSection(props) {
  const p = props || {};
  const M = g.QLMUISettingsModal;
  let deps = {};
  try { deps = M && typeof M.depsOf === 'function' ? M.depsOf() || {} : {}; } catch { deps = {}; }
  for (const k of ['PluginHost', 'wRuntimePlugins', 'wEnsurePluginLoaded']) if (p[k] !== undefined && p[k] !== null) deps = Object.assign({}, deps, { [k]: p[k] });
  const ctx = {
    deps,
    tab: 'plugins',
    isDesktop: P().isDesktop ? P().isDesktop() : false,
    setTab: (t) => { if (typeof p.onOpenSettings === 'function') p.onOpenSettings(t); },
    pluginState: {
      busy: !!p.busy,
      setBusy: typeof p.setBusy === 'function' ? p.setBusy : () => {},
      msg: null,
      setMsg: (m) => { if (typeof p.setMsg === 'function') p.setMsg(m && m.text, m && m.kind); },
      rev: p.rev,
      setRev: () => { if (typeof p.bump === 'function') p.bump(); },
    },
  };
  return h(PluginsTab, { ctx });
}

const prev = g.QLMUISettingsSections && typeof g.QLMUISettingsSections === 'object' ? g.QLMUISettingsSections : {};
g.QLMUISettingsSections = Object.assign(prev, { renderPluginsTab, renderPluginSettingsPage, PluginManageSection });
