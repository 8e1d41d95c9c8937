// The dock panel registry: the five built-in panels (each served by a
// first-party plugin) and the panels plugins declare.

const ALL = Object.freeze({
  groups: Object.freeze({ title: '节点组', icon: 'group', pluginId: 'kit-shelf', hint: '节点组插件未安装 · 设置 → 插件 → 市场安装' }),
  browser: Object.freeze({ title: '浏览器', icon: 'globe', pluginId: 'site-pane' }),
  styles: Object.freeze({ title: '风格库', icon: 'palette', pluginId: 'mood-swatches' }),
  prompts: Object.freeze({ title: '提示词库', icon: 'book', pluginId: 'phrasebook', hint: '提示词库插件未安装 · 设置 → 插件 → 市场安装' }),
  gallery: Object.freeze({ title: '图库', icon: 'ref', pluginId: 'picture-shelf', hint: '图库插件未安装 · 设置 → 插件 → 市场安装' }),
});

const BUILTIN_PLUGINS = new Set(Object.values(ALL).map((p) => p.pluginId));

// build(pluginHost, pluginPanels) → {panelId: entry}
function build(pluginHost, pluginPanels) {
  let listed = [];
  try {
    if (pluginHost && typeof pluginHost.list === 'function') listed = pluginHost.list() || [];
  } catch { listed = []; }
  const known = Array.isArray(listed) && listed.length > 0;
  const enabled = new Set(known ? listed.filter((p) => p && p.enabled).map((p) => String(p.id)) : []);
  const out = {};
  for (const [id, p] of Object.entries(ALL)) {
    if (!known || enabled.has(p.pluginId)) out[id] = { ...p };
  }
  for (const d of Array.isArray(pluginPanels) ? pluginPanels : []) {
    if (!d || !d.id || !d.pluginId) continue;
    const pluginId = String(d.pluginId);
    if (BUILTIN_PLUGINS.has(pluginId)) continue;
    if (known && !enabled.has(pluginId)) continue;
    const panelId = String(d.id);
    out['plugin:' + pluginId + ':' + panelId] = {
      title: d.title || panelId,
      icon: d.icon || 'puzzle',
      pluginId,
      panelId,
      side: d.side === 'left' ? 'left' : 'right',
      ...(d.hint ? { hint: d.hint } : {}),
      ...(d.fallback ? { fallback: d.fallback } : {}),
    };
  }
  return out;
}

const QLMUIDockPanels = Object.freeze({ ALL, build });

globalThis.QLMUIDockPanels = QLMUIDockPanels;
export { QLMUIDockPanels };
