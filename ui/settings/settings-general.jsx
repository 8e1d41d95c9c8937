// The general page of the settings dialog ("通用": the default model of new
// gen nodes, the data directory and its switch, move and clean-up, the
// export folder, the gallery's missing originals, the run options) and the
// browser edition's list of automatic snapshots shown on the backup page.
//
// Publishes: QLMUISettingsSections.renderGeneralTab,
//   QLMUISettingsSections.renderAutoBackupSection.
// Reads (at call time, each optional): React, QLMUISettingsParts,
//   QLMSettingsLogic, QLMDefaultGenModel, QLMStorageFile (dir, pickDir,
//   switchTo, migrateTo, gcImages), QLMDesktop (openDataDir, export folder
//   and automatic download), QLMUIUpdatePrompts.SettingsGroup (the
//   "版本与更新" group), QLMStorageAutoBackup (through the start's record).

const g = globalThis;
const h = (...a) => g.React.createElement(...a);
const P = () => g.QLMUISettingsParts || {};
const L = () => g.QLMSettingsLogic;

function text(v) { return v == null ? '' : String(v); }

function fileStore() {
  const F = g.QLMStorageFile;
  return F && typeof F === 'object' ? F : null;
}

function desktop() {
  const D = g.QLMDesktop;
  return D && typeof D === 'object' ? D : null;
}

// ------------------------------------------------------------------ data directory

// "切换…" and "转移…": pick a folder, ask, write everything held in memory,
// then hand over to the store, which reloads the page. A failed write keeps
// the page and the current directory.
export async function switchDataDir({ say, ask }) {
  const F = fileStore();
  let picked = '';
  try { picked = F && typeof F.pickDir === 'function' ? await F.pickDir() : ''; } catch (e) { say('err', '切换失败：' + P().errText(e)); return; }
  if (!picked) return;
  const cur = F && typeof F.dir === 'function' ? text(F.dir()) : '';
  if (picked === cur) return;
  const ok = await ask({
    title: '切换资料目录', okText: '切换',
    text: '切换资料目录？\n\n当前数据会先保存到当前目录，然后窗口重载并从新目录装载。\n新目录：' + picked,
  });
  if (!ok) return;
  const why = await L().flushBeforeReload();
  if (why) { say('err', '切换失败：' + why); return; }
  try {
    say('ok', '已切换，正在重载…');
    await F.switchTo(picked);
  } catch (e) {
    say('err', '切换失败：' + P().errText(e));
  }
}

// How the host's refusal of a target holding an unfinished copy begins.
const UNFINISHED_COPY = '目标目录里有一次未完成的复制';

export async function migrateDataDir({ say, ask }) {
  const F = fileStore();
  let picked = '';
  try { picked = F && typeof F.pickDir === 'function' ? await F.pickDir() : ''; } catch (e) { say('err', '转移失败：' + P().errText(e)); return; }
  if (!picked) return;
  const ok = await ask({
    title: '转移数据库', okText: '开始复制',
    text: '把整个数据库复制到：\n' + picked + '\n\n复制完成后自动切换并重载；原目录会保留，确认无误后可手动删除。\n（图片较多时会花几十秒）',
  });
  if (!ok) return;
  const why = await L().flushBeforeReload();
  if (why) { say('err', '转移失败：' + why); return; }
  let clearTarget = false;
  for (;;) {
    try {
      say('ok', '正在复制，请稍候…');
      const moved = await F.migrateTo(picked, clearTarget ? { clearTarget: true } : undefined);
      if (moved === false) say('err', '转移失败：新目录与当前目录相同');
      return;
    } catch (e) {
      const why = P().errText(e);
      // The target holds a copy cut short and files it did not write (or
      // a mark that does not say what it wrote): nothing of it is removed
      // unless the user says so.
      if (clearTarget || !why.startsWith(UNFINISHED_COPY)) { say('err', '转移失败：' + why); return; }
      const empty = await ask({
        title: '转移数据库', okText: '清空并复制',
        text: why + '。\n\n清空这个目录（里面的文件都会被删除）再复制？\n' + picked,
      });
      if (!empty) { say('err', '转移失败：' + why); return; }
      clearTarget = true;
    }
  }
}

export async function cleanImages({ say, ask }) {
  const F = fileStore();
  if (!F || typeof F.gcImages !== 'function') { say('err', '检查失败：资料目录未就绪'); return; }
  let dry;
  try { dry = await F.gcImages({ dryRun: true }); } catch (e) { dry = { ok: false, error: P().errText(e) }; }
  if (!dry || !dry.ok) { say('err', '检查失败：' + text(dry && dry.error)); return; }
  if (!dry.orphans) { say('ok', '没有未引用的图片'); return; }
  const lines = ['发现 ' + dry.orphans + ' 个文件没有被画布/图库引用。'];
  if (dry.keptByCanvas) lines.push('其中 ' + dry.keptByCanvas + ' 张虽然登记表里没有，但画布仍在引用 → 会自动保留。');
  if (dry.dangling) lines.push('另有 ' + dry.dangling + ' 处画布引用已经找不到图片（之前丢的，本次不影响它们）。');
  lines.push('移动到 trash/（不直接删除，可在回收站找回）？');
  if (!await ask({ title: '清理未引用图片', okText: '移动', text: lines.join('\n') })) return;
  let res;
  try { res = await F.gcImages({ dryRun: false }); } catch (e) { res = { ok: false, error: P().errText(e) }; }
  if (!res || !res.ok) { say('err', '清理失败：' + text(res && res.error)); return; }
  say('ok', '已移入 trash/：' + (res.moved || 0) + ' 个文件' + (res.dangling ? '；另有 ' + res.dangling + ' 处引用已缺图' : ''));
}

// "补存缺失的原图": gallery entries with a stored display image but no stored
// full-size one get it stored.
export async function backfillOriginals({ api, storeOutputThumb, onRefreshOutputs }) {
  try {
    if (typeof api !== 'function') throw new Error('服务接口未就绪');
    if (typeof storeOutputThumb !== 'function') throw new Error('图库模块未就绪');
    const res = await api('outputs');
    const list = res && Array.isArray(res.outputs) ? res.outputs : [];
    const todo = list.filter((e) => e && e.idb && !e.origIdb);
    if (!todo.length) return { ok: true, text: '没有需要补存的图片（原图都已备份）' };
    let done = 0;
    for (const entry of todo) {
      try { if (await storeOutputThumb(entry, true)) done++; } catch { /* counted as not done */ }
    }
    if (typeof onRefreshOutputs === 'function') { try { onRefreshOutputs(); } catch { /* the gallery refreshes on its own later */ } }
    return { ok: true, text: '补存完成：' + done + ' / ' + todo.length + ' 张；重新打开图库查看原图' };
  } catch (e) {
    return { ok: false, text: '补存失败：' + P().errText(e) };
  }
}

function DataDirGroup({ say, msg }) {
  const R = g.React;
  const parts = P();
  const F = fileStore();
  const D = desktop();
  const [dirText] = R.useState(() => { try { return F && typeof F.dir === 'function' ? text(F.dir()) : ''; } catch { return ''; } });
  const [exportDir, setExportDir] = R.useState(() => { try { return D ? text(D.getDownloadDir()) : ''; } catch { return ''; } });
  const [auto, setAuto] = R.useState(() => { try { return D ? !!D.getAutoDownload() : false; } catch { return false; } });
  const [busy, setBusy] = R.useState(false);
  const run = (fn) => async () => {
    if (busy) return;
    setBusy(true);
    try { await fn({ say, ask: parts.ask }); } finally { setBusy(false); }
  };
  const open = async () => {
    try { await D.openDataDir(); } catch (e) { say('err', '打开失败：' + parts.errText(e)); }
  };
  // "已保存" once the data directory holds the choice (one that refuses
  // writes says why)
  const onDisk = async () => {
    const lg = L();
    return lg && typeof lg.flushBeforeReload === 'function' ? lg.flushBeforeReload() : '';
  };
  const pickExport = async () => {
    try {
      const dir = await D.pickDownloadDir();
      if (!dir) { say('ok', '已取消'); return; }
      setExportDir(dir);
      const why = await onDisk();
      if (why) say('err', why); else say('ok', '已保存');
    } catch (e) { say('err', '失败：' + parts.errText(e)); }
  };
  const clearExport = () => {
    try { D.setDownloadDir(''); D.setAutoDownload(false); } catch { /* nothing stored */ }
    setExportDir('');
    setAuto(false);
    say('ok', '已清除，恢复为跟随系统');
  };
  const toggleAuto = (on) => {
    try { D.setAutoDownload(on); } catch { /* not stored */ }
    setAuto(on);
    say('ok', on ? '已开启：出图完成后自动保存到该目录' : '已关闭：出图后不自动保存，点「下载」时才落盘');
  };
  return h(R.Fragment, null,
    h(parts.Group, { title: '数据与目录', desc: '设置、提示词、画布、图库清单与所有图片都存在资料目录。' },
      h(parts.Row, { label: '数据库目录' },
        h('input', { className: 'qlm-input qlm-set-path', readOnly: true, value: dirText, 'aria-label': '数据库目录' }),
        h('button', { type: 'button', className: 'qlm-btn', onClick: open }, '打开'),
        h('button', { type: 'button', className: 'qlm-btn', disabled: busy, onClick: run(switchDataDir) }, '切换…'),
        h('button', { type: 'button', className: 'qlm-btn', disabled: busy, title: '把整库复制到新目录后再切换（原目录保留）', onClick: run(migrateDataDir) }, '转移…')),
      h(parts.Hint, null, 'data.json / canvases / library / images 都是普通文件。',
        h('details', { className: 'qlm-set-fold' }, h('summary', null, '切换与转移的区别'),
          '「切换」只换指针，指到已有旧目录即可搬家换机；「转移」把整库复制到新位置再切换，原目录不动。')),
      h(parts.Row, { label: '维护' },
        h('button', { type: 'button', className: 'qlm-btn', disabled: busy, onClick: run(cleanImages) }, '清理未引用图片'),
        h('span', { className: 'qlm-sethint' }, '移到 trash/，可在回收站找回'))),
    h(parts.Group, { title: '图片导出' },
      h(parts.Row, { label: '导出目录' },
        h('input', { className: 'qlm-input qlm-set-path', readOnly: true, value: exportDir, placeholder: '未设置：每次弹系统另存为', 'aria-label': '导出目录' }),
        h('button', { type: 'button', className: 'qlm-btn', onClick: pickExport }, '选择…'),
        h('button', { type: 'button', className: 'qlm-btn', onClick: clearExport }, '清除')),
      h(parts.Row, { label: '自动下载' },
        h(parts.Check, {
          checked: auto, disabled: !exportDir, label: '出图完成后自动保存', onChange: toggleAuto,
          title: exportDir ? '勾选后出图完成自动保存到上面的目录' : '需先选择导出目录才能开启自动下载',
        })),
      h(parts.Hint, null, '未设置目录时，点「下载」弹系统另存为；设置后直接存到该目录。'),
      h(parts.Msg, { text: msg && msg.text, kind: msg && msg.kind })));
}

function GeneralTab({ ctx }) {
  const R = g.React;
  const parts = P();
  const { draft, setDraft, deps, props } = ctx;
  const [msg, setMsg] = R.useState(null);
  const [fill, setFill] = R.useState(null);
  const [filling, setFilling] = R.useState(false);
  const say = R.useCallback((kind, t) => setMsg({ kind, text: t }), []);
  const DG = g.QLMDefaultGenModel || {};
  const options = typeof DG.wDefaultGenOptions === 'function' ? DG.wDefaultGenOptions({ providers: draft.providers }) : [];
  const resolved = typeof DG.wResolveDefaultGen === 'function' ? DG.wResolveDefaultGen({ providers: draft.providers, defaultGen: draft.defaultGen }) : null;
  const optValue = (o) => o.providerId + '\u0000' + o.model;
  const current = resolved && options.some((o) => o.providerId === resolved.providerId && o.model === resolved.model)
    ? resolved.providerId + '\u0000' + resolved.model : '';
  const pickDefault = (v) => {
    const o = options.find((x) => optValue(x) === v);
    setDraft((d) => Object.assign({}, d, { defaultGen: o ? { providerId: o.providerId, model: o.model, keyGroup: o.keyGroup } : null }));
  };
  const cv = draft.canvas || {};
  const setCanvas = (patch) => setDraft((d) => Object.assign({}, d, { canvas: Object.assign({}, d.canvas, patch) }));
  const stall = typeof cv.taskStallEndMs === 'number' && Number.isFinite(cv.taskStallEndMs) ? cv.taskStallEndMs : 300000;
  const minutes = Math.round(stall / 60000);
  const setMinutes = (v) => {
    const n = Number(v);
    const ms = Number.isFinite(n) && String(v).trim() !== '' ? n * 60000 : 300000;
    const lo = Number(deps.TASK_STALL_END_MIN) || 60000;
    const hi = Number(deps.TASK_STALL_END_MAX) || 3600000;
    setCanvas({ taskStallEndMs: Math.min(hi, Math.max(lo, Math.round(ms))) });
  };
  const U = g.QLMUIUpdatePrompts;
  const storeOutputThumb = deps.storeOutputThumb;
  const onFill = async () => {
    if (filling) return;
    setFilling(true);
    try { setFill(await backfillOriginals({ api: deps.api, storeOutputThumb, onRefreshOutputs: props.onRefreshOutputs })); } finally { setFilling(false); }
  };
  return h('div', { className: 'qlm-settings-general' },
    U && typeof U.SettingsGroup === 'function' ? h(U.SettingsGroup, { version: deps.APP_VERSION }) : null,
    h(parts.Group, { title: '新建配置节点' },
      h(parts.Row, { label: '默认模型' },
        h('select', { className: 'qlm-select', 'aria-label': '新建配置节点默认模型', value: current, onChange: (e) => pickDefault(e.target.value) },
          h('option', { value: '' }, '未设置（用系统默认）'),
          options.map((o) => h('option', { key: optValue(o), value: optValue(o) }, o.label)))),
      h(parts.Hint, null, '新建「配置」节点时预选这里选的模型；删除或关闭该模型后自动回退到主服务第一个启用的模型。已有节点不受影响。')),
    ctx.isDesktop
      ? h(DataDirGroup, { say, msg })
      : h(parts.Group, { title: '数据与目录' }, h(parts.Hint, null, '数据保存：本浏览器（localStorage/IndexedDB）')),
    h(parts.Group, { title: '图片与图库' },
      h(parts.Hint, null, '生成的图片会自动保存：原图写进资料目录 images/gallery，缩略图写进 images/thumbs；图床链接过期也不影响本地文件。'),
      h(parts.Row, { label: '补存' },
        h('button', { type: 'button', className: 'qlm-btn', disabled: filling, onClick: onFill }, '补存缺失的原图')),
      fill ? h(parts.Msg, { text: fill.text, kind: fill.ok ? 'ok' : 'err' }) : null),
    h(parts.Group, { title: '生成' },
      h(parts.Row, { label: '提前结束等待' },
        h('input', { type: 'number', className: 'qlm-input qlm-input-num', min: 1, max: 60, step: 1, value: minutes, 'aria-label': '提前结束等待', onChange: (e) => setMinutes(e.target.value) }),
        h('span', null, '分钟')),
      h(parts.Hint, null, '任务条：生成 → 等待 → 超过该时长仍无进展才出现「结束」。',
        h('details', { className: 'qlm-set-fold' }, h('summary', null, '更多说明'), '可在不误触的前提下提前结束该任务，不影响同批其他任务。')),
      h(parts.Row, { label: '低缩放简化' },
        h(parts.Check, { checked: cv.lodLowZoom !== false, label: '缩放到 15% 以下时简化节点（不显示图片）', onChange: (on) => setCanvas({ lodLowZoom: on }) })),
      h(parts.Hint, null, '关闭后任何缩放都渲染完整节点，节点多的大画布会更吃资源。'),
      h(parts.Row, { label: '提示音' },
        h(parts.Check, { checked: cv.soundEnabled === true, label: '生成完成时提示音', onChange: (on) => setCanvas({ soundEnabled: on }) }))));
}

// ------------------------------------------------------------------ automatic snapshots

export function ageText(lastAt, now = Date.now()) {
  const at = Number(lastAt) || 0;
  if (!at) return '从未备份';
  const min = (now - at) / 60000;
  if (min < 60) return Math.round(min) + ' 分钟前';
  const hours = min / 60;
  if (hours < 24) return Math.round(hours) + ' 小时前';
  return Math.round(hours / 24) + ' 天前';
}

function localTime(at) {
  const d = new Date(Number(at) || 0);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

// The snapshot record and actions come from the main screen; until it hands
// them over, the section keeps its own over the start's snapshot store.
function useSnapshots(ctx) {
  const R = g.React;
  const props = ctx.props || {};
  const store = ctx.deps && ctx.deps.autoBackup;
  const own = typeof props.autoBackupSave !== 'function';
  const [state, setState] = R.useState({ list: [], lastAt: 0, busy: false, error: '' });
  const refresh = R.useCallback(async () => {
    if (!store || typeof store.list !== 'function') return;
    try {
      const list = await store.list();
      setState((s) => Object.assign({}, s, { list: Array.isArray(list) ? list : [], lastAt: Array.isArray(list) && list[0] ? list[0].at : 0, error: '' }));
    } catch (e) { setState((s) => Object.assign({}, s, { error: P().errText(e) })); }
  }, [store]);
  R.useEffect(() => { if (own) refresh(); }, [own, refresh]);
  if (!own) {
    return {
      record: props.autoBackup || { list: [], lastAt: 0, busy: false, error: '' },
      save: props.autoBackupSave, refresh: props.autoBackupRefresh, restore: props.autoBackupRestore,
    };
  }
  return {
    record: state,
    async save() {
      if (!store || typeof store.save !== 'function') { setState((s) => Object.assign({}, s, { error: '自动备份模块未就绪' })); return; }
      setState((s) => Object.assign({}, s, { busy: true, error: '' }));
      let res;
      try { res = await store.save('manual'); } catch (e) { res = { ok: false, error: P().errText(e) }; }
      setState((s) => Object.assign({}, s, { busy: false, error: res && res.ok ? '' : text(res && res.error) || '未知错误' }));
      await refresh();
    },
    refresh,
    async restore(name) {
      if (!store || typeof store.restore !== 'function') return { ok: false, error: '自动备份模块未就绪' };
      const res = await store.restore(name);
      if (!res || !res.ok) return res || { ok: false };
      const why = await L().reloadAfterFlush('还原失败：');
      return why ? { ok: false, error: why.replace(/^还原失败：/, '') } : { ok: true };
    },
  };
}

function AutoBackupSection({ ctx }) {
  const parts = P();
  const snap = useSnapshots(ctx);
  const rec = snap.record || {};
  const list = Array.isArray(rec.list) ? rec.list : [];
  const restore = async (name) => {
    const ok = await parts.ask({
      title: '还原自动备份', okText: '还原',
      text: '用这份备份覆盖当前本机数据？\n\n覆盖后会立即刷新页面。当前数据不会保留，建议先「导出备份」。',
    });
    if (!ok) return;
    let res;
    try { res = typeof snap.restore === 'function' ? await snap.restore(name) : { ok: false }; } catch (e) { res = { ok: false, error: parts.errText(e) }; }
    if (res && res.ok) return;
    await parts.ask({ title: '还原失败', okText: '知道了', cancelText: '关闭', text: '还原失败：' + (text(res && res.error) || '未知错误') });
  };
  return h(parts.Group, { title: '本地自动备份（最近 7 份 · 上次 ' + ageText(rec.lastAt) + '）', className: 'qlm-backup-auto' },
    h(parts.Hint, null, '每天首次打开时自动快照本机的画布/设置/提示词库缓存。',
      '仅能防误删或单个键损坏——', h('b', null, '浏览器清空站点数据时它也会被一起清除'), '，重要内容请用上面的「导出备份」存到磁盘。'),
    h('div', { className: 'qlm-set-actions' },
      h('button', { type: 'button', className: 'qlm-btn', disabled: !!rec.busy, onClick: () => snap.save && snap.save() }, rec.busy ? '备份中…' : '立即备份一次'),
      h('button', { type: 'button', className: 'qlm-btn', onClick: () => snap.refresh && snap.refresh() }, '刷新列表')),
    rec.error ? h(parts.Msg, { kind: 'err', text: '失败：' + rec.error }) : null,
    list.length
      ? h('ul', { className: 'qlm-backup-list' }, list.map((s) => h('li', { key: s.name },
        h('span', null, localTime(s.at) + ' · ' + (s.keyCount || 0) + ' 个键 · ' + Math.round((Number(s.bytes) || 0) / 1024) + 'KB'),
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => restore(s.name) }, '还原此份'))))
      : h(parts.Hint, null, '还没有自动备份（首次打开约 30 秒后生成）'));
}

function renderGeneralTab(ctx) { return h(GeneralTab, { ctx }); }
function renderAutoBackupSection(ctx) { return h(AutoBackupSection, { ctx }); }

const prev = g.QLMUISettingsSections && typeof g.QLMUISettingsSections === 'object' ? g.QLMUISettingsSections : {};
g.QLMUISettingsSections = Object.assign(prev, { renderGeneralTab, renderAutoBackupSection });
