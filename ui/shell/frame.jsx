// The fixed furniture around the main screens: the navigation rail on the
// left edge, the strip of open-board tabs, the board screen's top bar (title
// and status line), the product bar of the other screens, the plugin page
// and the hotkey help. They hold no data of their own: everything comes in
// as properties and every action is a callback of the main screen. Names of
// boards and plugins are rendered as text.
//
// Globals: QLMUINavRail, QLMUIWorkspaceTabs, QLMUICanvasTopBar,
// QLMUIProductNav, QLMUIPluginPage, QLMUIHotkeyHelp {HotkeyHelp,
// HotkeyTable, HELP_ROWS, USAGE_NOTES}, QLMUIFrame {genSummary, morePlace,
// tabState}. Reads: QLMUIUpdatePrompts (the rail's update check, when
// present; imported before this module), QLMConfigModel (HOTKEY_DEFAULTS), React.

const UNNAMED = '未命名画布';
const G = (name) => globalThis[name];
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const icon = (I, name) => (typeof I === 'function' ? I(name) : null);
const stop = (e) => { if (e && typeof e.stopPropagation === 'function') e.stopPropagation(); };

// ------------------------------------------------------------------ navigation rail

// Where the rail's "more" menu opens: right of its button, its bottom at the
// button's bottom, never closer than 6 px to the window's edges.
function morePlace(buttonRect, winH) {
  const r = buttonRect || { right: 0, bottom: 0 };
  const h = Number(winH) > 0 ? Number(winH) : 800;
  return { left: Math.max(6, r.right + 6), bottom: Math.max(6, h - r.bottom + 6) };
}

function railUpdate() {
  const U = G('QLMUIUpdatePrompts');
  return U && typeof U.useRailUpdate === 'function' ? U.useRailUpdate : null;
}
// Looked up once: a hook must be called the same way on every render.
const useRailUpdate = railUpdate() || (() => null);

function NavButton({ I, name, label, active, onClick, iconName }) {
  return (
    <button type="button" className={'qlm-nav-btn' + (active ? ' is-active' : '')} title={label} aria-label={label}
      aria-pressed={active === undefined ? undefined : !!active} data-nav={name} onClick={onClick}>
      {icon(I, iconName)}
    </button>
  );
}

function NavRail(props) {
  const { useState, useRef, useEffect } = React;
  const p = props || {};
  const I = p.I;
  const view = p.view === 'plugins' || p.view === 'home' ? p.view : 'canvas';
  const [moreOpen, setMoreOpen] = useState(false);
  const [place, setPlace] = useState(null);
  const btnRef = useRef(null);
  const menuRef = useRef(null);
  const up = useRailUpdate({ closeMenu: () => setMoreOpen(false) }) || null;
  const info = up && up.info ? up.info : null;

  useEffect(() => {
    if (!moreOpen) return undefined;
    const onDown = (e) => {
      const t = e.target;
      if (menuRef.current && menuRef.current.contains(t)) return;
      if (btnRef.current && btnRef.current.contains(t)) return;
      setMoreOpen(false);
    };
    const onKey = (e) => { if (e.key === 'Escape') setMoreOpen(false); };
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('keydown', onKey, true);
    return () => { document.removeEventListener('pointerdown', onDown, true); document.removeEventListener('keydown', onKey, true); };
  }, [moreOpen]);

  const toggleMore = () => {
    if (moreOpen) { setMoreOpen(false); return; }
    const r = btnRef.current ? btnRef.current.getBoundingClientRect() : null;
    setPlace(morePlace(r, window.innerHeight));
    setMoreOpen(true);
  };
  const moreTitle = info ? '发现新版本 v' + info.version + '，点击升级' : '更多';
  const menu = moreOpen && place && ReactDOM.createPortal(
    <div ref={menuRef} className="qlm-nav-more-menu" role="menu" style={{ left: place.left + 'px', bottom: place.bottom + 'px' }}
      onPointerDown={stop}>
      {info && up && up.item ? up.item : null}
      <div className="qlm-nav-more-line">{'版本 ' + (p.appVersion || '未知')}</div>
      {up && up.status ? <div className="qlm-nav-more-line qlm-nav-more-status">{String(up.status)}</div> : null}
      {!info ? (
        <button type="button" className="qlm-nav-more-item" role="menuitem"
          onClick={() => { if (up && typeof up.check === 'function') up.check(); }}>
          {icon(I, 'refresh')}<span>检查更新</span>
        </button>
      ) : null}
    </div>,
    document.body,
  );

  return (
    <nav className="qlm-navrail" aria-label="一级导航" onPointerDown={stop}>
      <div className="qlm-nav-logo" title="星野绘台">{icon(I, p.logoIcon || 'brand')}</div>
      <div className="qlm-nav-group">
        <NavButton I={I} name="home" label="首页（画布库）" iconName="home" active={view === 'home'} onClick={p.onHome} />
        <NavButton I={I} name="canvas" label="列表（画布工作区）" iconName="layer" active={view === 'canvas'} onClick={p.onCanvas} />
        <NavButton I={I} name="plugins" label="插件" iconName="box" active={view === 'plugins'} onClick={p.onPlugins} />
      </div>
      <div className="qlm-nav-spacer" />
      <div className="qlm-nav-group">
        <NavButton I={I} name="help" label="帮助" iconName="help" onClick={p.onHelp} />
        <NavButton I={I} name="hotkeys" label="快捷键" iconName="circle-dot" onClick={p.onHotkeys} />
        <NavButton I={I} name="skin" label="切换主题" iconName={p.skinIcon || 'moon'} onClick={p.onSkin} />
        <NavButton I={I} name="settings" label="设置" iconName="settings" onClick={p.onSettings} />
        <button ref={btnRef} type="button" className={'qlm-nav-btn qlm-nav-more' + (info ? ' has-update' : '') + (up && up.busy ? ' qlm-nav-more-upgrading' : '')}
          title={moreTitle} aria-label={info ? '发现新版本，点击升级' : '更多'} aria-expanded={moreOpen} onClick={toggleMore}>
          {info && up && up.ring ? up.ring : icon(I, 'more')}
        </button>
      </div>
      {menu}
    </nav>
  );
}

// ------------------------------------------------------------------ tab strip

// The state a tab shows: "run" while a run of its board goes on, else "ok" or
// "err" when the board's last run ended while it was not shown.
function tabState(id, genRuns, wsDoneHints) {
  const runs = genRuns instanceof Map ? [...genRuns.values()] : (isObj(genRuns) ? Object.values(genRuns) : arr(genRuns));
  if (runs.some((r) => r && (r.workspaceId || r.wsId) === id && (r.status === 'running' || r.status === 'queued'))) return 'run';
  const hint = isObj(wsDoneHints) ? wsDoneHints[id] : null;
  if (!hint) return '';
  const bad = hint === 'err' || (isObj(hint) && (hint.ok === false || hint.status === 'err' || Number(hint.failed) > 0));
  return bad ? 'err' : 'ok';
}

function WorkspaceTabs(props) {
  const p = props || {};
  const I = p.I;
  const list = arr(p.workspaces);
  const byId = new Map(list.filter(isObj).map((w) => [w.id, w]));
  const ids = arr(p.tabIds).filter((id) => byId.has(id));
  const items = [];
  ids.forEach((id, i) => {
    const w = byId.get(id);
    const name = (w && String(w.name || '').trim()) || UNNAMED;
    const active = id === p.activeWsId && p.shellView === 'canvas';
    const st = tabState(id, p.genRuns, p.wsDoneHints);
    const extra = st === 'run' ? '（生成中）' : st === 'ok' ? '（生成完成）' : st === 'err' ? '（生成失败）' : '';
    if (i > 0) items.push(<span key={'sep-' + id} className="qlm-tab-sep" aria-hidden="true" />);
    items.push(
      <div key={id} className={'qlm-tab' + (active ? ' is-active' : '')} data-ws-id={id} role="tab" aria-selected={active}>
        <button type="button" className="qlm-tab-main" title={name + extra}
          onClick={() => { if (!active && typeof p.switchWs === 'function') p.switchWs(id); }}>
          {st ? <span className={st === 'run' ? 'qlm-tab-dot' : 'qlm-tab-dot-' + st} aria-hidden="true" /> : null}
          <span className="qlm-tab-name">{name}</span>
        </button>
        <button type="button" className="qlm-tab-close" title="关闭标签" aria-label="关闭标签"
          onClick={(e) => { stop(e); if (typeof p.closeTab === 'function') p.closeTab(id); }}>
          {icon(I, 'x')}
        </button>
      </div>,
    );
  });
  return (
    <div className="qlm-tabs" role="tablist" onPointerDown={stop}>
      <div className="qlm-tabs-logo" title="星野绘台">QL</div>
      {items}
      <button type="button" className="qlm-tab-new" title="新建画布" aria-label="新建画布" onClick={() => { if (typeof p.newWs === 'function') p.newWs(); }}>+</button>
      <div className="qlm-tabs-spacer" />
      {p.actions || null}
    </div>
  );
}

// ------------------------------------------------------------------ canvas top bar

// The generation summary: busy entries, where an output node pulling images
// stands for itself and hides the busy nodes wired into it.
function genSummary(busy, progress, edges) {
  const keys = Object.keys(isObj(busy) ? busy : {}).filter((k) => busy[k]);
  if (!keys.length) return null;
  const idOf = (k) => { const i = k.indexOf('::'); return i >= 0 ? k.slice(0, i) : k; };
  const outs = new Set(keys.filter((k) => k.endsWith('::out')).map(idOf));
  const hidden = new Set();
  for (const e of arr(edges)) if (e && outs.has(e.to)) hidden.add(e.from);
  const counted = keys.filter((k) => k.endsWith('::out') || !hidden.has(idOf(k)));
  let groups = 0;
  let pending = 0;
  const prog = isObj(progress) ? progress : {};
  for (const k of counted) {
    const p = isObj(prog[k]) ? prog[k] : {};
    groups += Math.max(1, Number(p.groups) || 0);
    pending += Math.max(0, (Number(p.total) || 0) - (Number(p.done) || 0));
  }
  return '生成中 ' + groups + ' 组' + (pending > 0 ? ' · 待完成 ' + pending + ' 张' : '');
}

const SAVE_TEXTS = { saving: '正在保存', saved: '保存成功', error: '保存失败' };

function CanvasTopBar(props) {
  const p = props || {};
  const I = p.I;
  const w = arr(p.workspaces).find((x) => isObj(x) && x.id === p.activeWsId);
  const name = (w && String(w.name || '').trim()) || UNNAMED;
  const toggleDock = (side) => { try { window.dispatchEvent(new CustomEvent('qlm:dock-toggle', { detail: { side } })); } catch { /* no window */ } };
  const finish = (commit) => {
    if (commit && typeof p.renameWs === 'function') {
      const t = String(p.canTitleName == null ? '' : p.canTitleName).trim();
      p.renameWs(p.activeWsId, t || UNNAMED);
    }
    if (typeof p.setCanTitleEdit === 'function') p.setCanTitleEdit(false);
  };
  // The memory watch's figures: script heap used and limit in MB and their ratio.
  const memOf = (m) => {
    if (!isObj(m)) return null;
    const used = Number(m.usedMB);
    const limit = Number(m.limitMB);
    if (!(limit > 0) || !Number.isFinite(used)) return null;
    const ratio = Number(m.ratio);
    return { used: Math.round(used), limit: Math.round(limit), percent: Math.round((Number.isFinite(ratio) ? ratio : used / limit) * 100) };
  };
  const mem = memOf(p.memUi);
  const summary = genSummary(p.busy, p.progress, p.edges);
  const saveState = p.saveState && p.saveState !== 'idle' ? p.saveState : '';
  return (
    <div className="qlm-topbar qlm-canvas-topbar" onPointerDown={stop}>
      <button type="button" className="qlm-topbar-btn" title="显示 / 隐藏左栏" onClick={() => toggleDock('left')}>{icon(I, 'panel')}</button>
      {p.canTitleEdit ? (
        <input className="qlm-topbar-title-input" autoFocus value={p.canTitleName == null ? '' : p.canTitleName}
          onFocus={(e) => e.target.select()}
          onChange={(e) => { if (typeof p.setCanTitleName === 'function') p.setCanTitleName(e.target.value); }}
          onKeyDown={(e) => { if (e.key === 'Enter') { e.preventDefault(); finish(true); } else if (e.key === 'Escape') { e.preventDefault(); finish(false); } }}
          onBlur={() => { if (p.canTitleEdit) finish(true); }} />
      ) : (
        <button type="button" className="qlm-topbar-title" title="双击重命名画布"
          onDoubleClick={() => {
            if (typeof p.setCanTitleName === 'function') p.setCanTitleName(name);
            if (typeof p.setCanTitleEdit === 'function') p.setCanTitleEdit(true);
          }}>{name}</button>
      )}
      <div className="qlm-topbar-status">
        {p.keyAnomaly ? <span className="qlm-topbar-item qlm-topbar-err qlm-key-anomaly">{p.keyAnomaly}</span> : null}
        {p.holdText ? <span className="qlm-topbar-item qlm-topbar-err qlm-topbar-hold">{p.holdText}</span> : null}
        <span className="qlm-topbar-item qlm-topbar-scale">{'缩放 ' + (p.scaleText || '100%')}</span>
        <span className="qlm-topbar-item qlm-topbar-counts">{arr(p.nodes).length + ' 节点 / ' + arr(p.edges).length + ' 连线'}</span>
        {mem ? (
          <button type="button" className="qlm-topbar-item qlm-topbar-mem" title="内存占用（点击打开「设置 → 诊断」查看节点/画板/图片构成）"
            onClick={() => { if (typeof p.setSettingOpen === 'function') p.setSettingOpen('diag'); }}>
            {'内存 ' + mem.used + '/' + mem.limit + 'MB ' + mem.percent + '%'}
          </button>
        ) : null}
        {saveState ? (
          <span className={'qlm-topbar-item qlm-topbar-save is-' + saveState + (saveState === 'error' ? ' qlm-topbar-err' : '')} title={p.saveTitle || undefined}>
            {saveState === 'saving' ? <span className="qlm-spinner" aria-hidden="true" /> : null}
            {p.saveText || SAVE_TEXTS[saveState] || ''}
          </span>
        ) : null}
        {Number(p.memMb) > 0 ? <span className="qlm-topbar-item qlm-topbar-rss" title="当前进程常驻内存（含画布图片缓存）">{'内存 ' + p.memMb + 'MB'}</span> : null}
        {p.notice && p.notice.text ? (
          <span className={'qlm-topbar-item qlm-notice qlm-notice-inline qlm-notice-' + (p.notice.type === 'ok' ? 'ok' : 'err')} role="status">{p.notice.text}</span>
        ) : null}
        {summary ? <span className="qlm-topbar-item qlm-topbar-gen">{summary}</span> : null}
      </div>
      <div className="qlm-topbar-spacer" />
      <button type="button" className="qlm-topbar-btn" title="显示 / 隐藏右栏" onClick={() => toggleDock('right')}>{icon(I, 'panelRight')}</button>
    </div>
  );
}

// ------------------------------------------------------------------ product bar

function ProductNav(props) {
  const p = props || {};
  const I = p.I;
  const dark = p.theme === 'dark';
  const go = (v) => { if (typeof p.setShellView === 'function') p.setShellView(v); };
  return (
    <div className="qlm-productnav" onPointerDown={stop}>
      <span className="qlm-productnav-brand">{icon(I, 'palette')}<span>星野绘台</span></span>
      <button type="button" className={'qlm-productnav-btn' + (p.shellView === 'landing' ? ' is-active' : '')} onClick={() => go('landing')}>首页</button>
      <button type="button" className={'qlm-productnav-btn' + (p.shellView === 'home' ? ' is-active' : '')} onClick={() => go('home')}>我的画布</button>
      <div className="qlm-productnav-spacer" />
      <button type="button" className="qlm-productnav-btn" onClick={() => { if (typeof p.setSettingOpen === 'function') p.setSettingOpen(true); }}>服务与 Key 设置</button>
      <button type="button" className="qlm-productnav-btn" onClick={() => { if (typeof p.setHelpOpen === 'function') p.setHelpOpen(true); }}>快捷键帮助</button>
      <button type="button" className="qlm-productnav-btn" title={dark ? '切换到亮色主题' : '切换到暗色主题'}
        onClick={() => { if (typeof p.toggleTheme === 'function') p.toggleTheme(); }}>{icon(I, dark ? 'sun' : 'moon')}</button>
    </div>
  );
}

// ------------------------------------------------------------------ plugin page

function PluginPage(props) {
  const { useState } = React;
  const p = props || {};
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState(null);
  const [rev, setRev] = useState(0);
  const Sections = p.Sections;
  const Manage = Sections && (Sections.PluginManageSection || Sections.PluginsSection);
  return (
    <div className="qlm-plugin-page">
      <div className="qlm-plugin-page-head">
        <div className="qlm-plugin-page-title">插件</div>
        <div className="qlm-plugin-page-sub">管理与市场（与「设置 → 插件管理」同一份数据）</div>
      </div>
      {typeof Manage === 'function' ? (
        <Manage PluginHost={p.PluginHost} wRuntimePlugins={p.wRuntimePlugins} wEnsurePluginLoaded={p.wEnsurePluginLoaded} onOpenSettings={p.onOpenSettings}
          busy={busy} setBusy={setBusy} rev={rev} bump={() => setRev((r) => r + 1)}
          setMsg={(text, type) => setMsg(text ? { text: String(text), type: type === 'err' ? 'err' : 'ok' } : null)} />
      ) : <div className="qlm-plugin-page-missing">插件模块未就绪</div>}
      {msg ? <div className={'qlm-plugin-page-msg is-' + msg.type}>{msg.text}</div> : null}
    </div>
  );
}

// ------------------------------------------------------------------ hotkey help

const HELP_ROWS = [
  ['视图', [['fitView', '适应整个画布'], ['fitSelection', '适应选中节点'], ['zoomIn', '放大'], ['zoomOut', '缩小'], ['pan', '按住平移画布']]],
  ['编辑', [['undo', '撤销'], ['redo', '重做'], ['copy', '复制节点'], ['paste', '粘贴节点'], ['cut', '剪切节点'], ['duplicate', '复制选中节点'], ['delete', '删除选中']]],
  ['界面', [['toggleLeftDock', '左侧栏'], ['toggleLibrary', '右侧栏'], ['help', '本快捷键帮助'], ['cancel', '取消 / 关闭弹层'], ['toolSelect', '选择工具'], ['toolPan', '抓手工具']]],
  ['文件与分组', [['save', '保存画布'], ['exportCanvas', '导出画布'], ['selectAll', '全选节点'], ['group', '编组'], ['ungroup', '取消编组'], ['rename', '重命名节点'], ['runAll', '运行全部生图节点']]],
];

const USAGE_NOTES = [
  ['拖拽 / 框选', '拖动画布空白 = 框选节点（Shift 追加、Alt 反选）；拖动节点 = 移动；Ctrl/Cmd + 点击 = 多选'],
  ['空格 / 鼠标中键', '按住拖动平移画布；抓手工具（H）等效，V 切回选择'],
  ['滚轮', '缩放画布；节点右下角可拖拽改尺寸'],
  ['双击节点标题', '居中放大该节点；重命名走气泡铅笔 / 右键菜单 / F2'],
  ['右键', '自定义菜单：添加节点 / 复制选中 / 导出节点组 / 收藏 / 删除 / 该节点操作'],
  ['连线', '从出端口拖到目标区域自动连接（绿框可连、红框不可连）；点选连线 Delete 断开，双击直接断开'],
  ['Alt + 拖到连线', '插入：节点吸附到连线中间并拆成两条；链中间单入单出的节点 Alt 拖出 = 脱离'],
  ['拖入图片', '本地文件 / 图库历史 / 提示词卡片 / 节点组卡片拖进画布都会生成对应节点'],
  ['任务卡复选框', '勾选 = 参与「生成全部 / 输出出图」；取消勾选 = 跳过；张数下拉在生成按钮前'],
  ['中断恢复', '生成中途刷新或关闭：重开后底部横幅可一键继续（跳过已完成张，24 小时内有效）'],
  ['提示词变量', '提示词里写 {date} {time} {model}，发送生成时自动替换'],
];

function defaultsOf(defaults) {
  if (isObj(defaults)) return defaults;
  const C = G('QLMConfigModel');
  return C && isObj(C.HOTKEY_DEFAULTS) ? C.HOTKEY_DEFAULTS : {};
}

function HotkeyTable({ hotkeys, defaults }) {
  const hk = isObj(hotkeys) ? hotkeys : {};
  const def = defaultsOf(defaults);
  return (
    <div className="qlm-hotkey-table">
      {HELP_ROWS.map(([group, rows]) => (
        <div key={group} className="qlm-hotkey-group">
          <div className="qlm-hotkey-group-title">{group}</div>
          {rows.map(([action, label]) => {
            const combo = (typeof hk[action] === 'string' && hk[action]) || (typeof def[action] === 'string' && def[action]) || '';
            return (
              <div key={action} className="qlm-hotkey-row" data-action={action}>
                <span className="qlm-hotkey-label">{label}</span>
                <kbd className={'qlm-hotkey-key' + (combo ? '' : ' is-unset')}>{combo || '未设置'}</kbd>
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}

function UsageNotes() {
  return (
    <div className="qlm-hotkey-notes">
      {USAGE_NOTES.map(([title, text]) => (
        <div key={title} className="qlm-hotkey-note"><b>{title}</b><span>{text}</span></div>
      ))}
    </div>
  );
}

function HotkeyHelp({ mode, hotkeys, defaults, detailsOpen }) {
  const { useState } = React;
  const [open, setOpen] = useState(!!detailsOpen);
  if (mode === 'help') {
    return (
      <div className="qlm-hotkey-help is-help">
        <UsageNotes />
        <div className="qlm-hotkey-foot">需要键位请点左侧导航的「快捷键」。</div>
      </div>
    );
  }
  return (
    <div className="qlm-hotkey-help is-keys">
      <HotkeyTable hotkeys={hotkeys} defaults={defaults} />
      <button type="button" className="qlm-hotkey-more" onClick={() => setOpen((v) => !v)}>{(open ? '▾ ' : '▸ ') + '更多操作说明'}</button>
      {open ? <UsageNotes /> : null}
      <div className="qlm-hotkey-foot">键位可在「设置 → 快捷键」修改；改完这里会同步。</div>
    </div>
  );
}

const QLMUINavRail = NavRail;
const QLMUIWorkspaceTabs = WorkspaceTabs;
const QLMUICanvasTopBar = CanvasTopBar;
const QLMUIProductNav = ProductNav;
const QLMUIPluginPage = PluginPage;
const QLMUIHotkeyHelp = Object.freeze({ HotkeyHelp, HotkeyTable, HELP_ROWS, USAGE_NOTES });
const QLMUIFrame = Object.freeze({ genSummary, morePlace, tabState });

globalThis.QLMUINavRail = QLMUINavRail;
globalThis.QLMUIWorkspaceTabs = QLMUIWorkspaceTabs;
globalThis.QLMUICanvasTopBar = QLMUICanvasTopBar;
globalThis.QLMUIProductNav = QLMUIProductNav;
globalThis.QLMUIPluginPage = QLMUIPluginPage;
globalThis.QLMUIHotkeyHelp = QLMUIHotkeyHelp;
globalThis.QLMUIFrame = QLMUIFrame;
export { QLMUINavRail, QLMUIWorkspaceTabs, QLMUICanvasTopBar, QLMUIProductNav, QLMUIPluginPage, QLMUIHotkeyHelp, QLMUIFrame };
