// The two docks of the board screen, with what the screen gives them: the
// panel registry rebuilt from the plugin host and the plugins' declared
// panels on every render, the plugin panels' mount lookup, the shell's
// icons, the right dock tied to the screen's drawer (open state and the
// panel of the drawer tab) and refusals shown as error toasts.
//
// The docks publish their insets (`--qlm-dock-l`, `--qlm-dock-r`); the
// viewport store and node placement wait for them. When the dock module is
// missing, the rail alone is published, so a board's view is still stored
// and placement does not wait for docks that never come.
//
// Global: QLMUIBoardDocks {BoardDocks, pluginMountOf, panelsOf, drawerPanelOf,
// DOCK_DEFAULTS}.
// Reads: QLMDockArea, QLMUIDockPanels, QLMPluginHost, QLMPluginProviders
// (panelMount), QLMUIIcons; the page list wPluginPanels.

const g = globalThis;
const arr = (v) => (Array.isArray(v) ? v : []);

const RAIL_W = 52;
const DOCK_DEFAULTS = Object.freeze({
  left: Object.freeze({ open: true, w: 318, list: Object.freeze(['groups', 'browser', 'styles']), active: 'browser' }),
  right: Object.freeze({ open: true, w: 330, list: Object.freeze(['prompts', 'gallery']), active: 'gallery' }),
});

function pluginPanels() {
  try {
    const f = g.wPluginPanels;
    return arr(typeof f === 'function' ? f() : f);
  } catch { return []; }
}

// The mount of a plugin panel: with a panel id, that panel of that plugin;
// without one (the built-in panels), the plugin's own panel, or the panel
// named "<pluginId>-panel".
function pluginMountOf(pluginId, panelId) {
  const P = g.QLMPluginProviders;
  if (panelId != null && panelId !== '') {
    try {
      if (P && typeof P.panelMount === 'function') {
        const m = P.panelMount(pluginId, panelId);
        return typeof m === 'function' ? m : null;
      }
    } catch { return null; }
    const p = pluginPanels().find((e) => e && e.pluginId === pluginId && e.id === panelId);
    return p && typeof p.mount === 'function' ? p.mount : null;
  }
  const p = pluginPanels().find((e) => e && typeof e.mount === 'function' && (e.pluginId === pluginId || e.id === pluginId + '-panel'));
  return p ? p.mount : null;
}

function panelsOf() {
  const D = g.QLMUIDockPanels;
  if (!D || typeof D.build !== 'function') return {};
  try { return D.build(g.QLMPluginHost, pluginPanels()) || {}; } catch { return {}; }
}

// The right dock panel a drawer tab stands for.
function drawerPanelOf(tab) {
  return tab === 'history' ? 'gallery' : 'prompts';
}

function publishRailOnly() {
  try {
    const st = document.documentElement.style;
    st.setProperty('--qlm-dock-l', RAIL_W + 'px');
    st.setProperty('--qlm-dock-r', '0px');
  } catch { /* no document */ }
}

function clearInsets() {
  try {
    const st = document.documentElement.style;
    st.setProperty('--qlm-dock-l', '0px');
    st.setProperty('--qlm-dock-r', '0px');
  } catch { /* no document */ }
}

function RailOnly() {
  React.useEffect(() => { publishRailOnly(); return clearInsets; }, []);
  return null;
}

function BoardDocks({ app, drawerOpen, drawerTab }) {
  const Area = g.QLMDockArea;
  if (typeof Area !== 'function') return <RailOnly />;
  const I = (g.QLMUIIcons || {}).I;
  const toast = (text) => { if (app && typeof app.showToast === 'function') app.showToast(text, 'err'); };
  const onRightOpen = (open) => { if (app && typeof app.setDrawerOpen === 'function') app.setDrawerOpen(!!open); };
  return (
    <Area panels={panelsOf()} renderIcon={typeof I === 'function' ? I : undefined} defaults={DOCK_DEFAULTS}
      rightOpen={!!drawerOpen} rightActive={drawerPanelOf(drawerTab)} PluginHost={g.QLMPluginHost}
      pluginMount={pluginMountOf} onRightOpen={onRightOpen} onReject={toast} />
  );
}

const QLMUIBoardDocks = Object.freeze({ BoardDocks, pluginMountOf, panelsOf, drawerPanelOf, DOCK_DEFAULTS });
g.QLMUIBoardDocks = QLMUIBoardDocks;
export { QLMUIBoardDocks, BoardDocks, pluginMountOf, panelsOf, drawerPanelOf, DOCK_DEFAULTS };
