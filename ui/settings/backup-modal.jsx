// The backup page ("备份与还原") inside the settings dialog: export of the
// chosen parts into one file, and restore of a backup file the user picks,
// part by part, replacing or merging. The work itself is QLMBackupOps's; this
// page binds the choices and shows counts, progress and the outcome.
//
// Publishes: QLMUIBackupModal {inject, BackupModal, normalizeBackup}.
// Reads: React, QLMBackupOps, QLMStorageBackup (through the ops), QLMUIConfirm,
//   QLMBoot (reload), QLMCrashLog (at call time).
//
// A restore reloads the page once everything is on disk: before the reload
// the desktop's file store is flushed again, and a failed flush ends in
// "恢复失败：" with the page left as it is.

const NAME = 'QLMUIBackupModal';
let deps = null;

function inject(next) {
  deps = next && typeof next === 'object' ? next : {};
}

function need() {
  if (!deps) throw new Error('[qlm][' + NAME + '] 依赖未注入');
  return deps;
}

function ops() {
  const O = globalThis.QLMBackupOps;
  if (!O) throw new Error('[qlm][backup] 模块未就绪: backup-ops');
  return O;
}

function normalizeBackup(record) { return ops().normalizeBackup(record); }

const h = (...a) => React.createElement(...a);
const errText = (e) => (e && e.message ? e.message : String(e));

const EXPORT_PARTS = [
  ['config', '设置'],
  ['prompts', '提示词库（含分组）'],
  ['nodeGroups', '节点组（含分组）'],
  ['workspaces', '画布绘馆'],
  ['outputs', '图库（含缩略图+原图）'],
];

function localTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '未知';
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

function Status({ msg }) {
  if (!msg || !msg.text) return null;
  return h('div', { className: 'qlm-bk-status qlm-bk-' + (msg.type || 'info'), role: msg.type === 'err' ? 'alert' : 'status' }, msg.text);
}

// "**…**" in a warning marks the words that matter.
function Marked({ text }) {
  const parts = String(text).split('**');
  return h(React.Fragment, null, ...parts.map((p, i) => (i % 2 ? h('b', { key: i }, p) : p)));
}

function Check({ checked, onChange, disabled, children, name }) {
  return h('label', { className: 'qlm-bk-check' },
    h('input', { type: 'checkbox', checked: !!checked, disabled: !!disabled, name, onChange: (e) => onChange(e.target.checked) }),
    h('span', null, children));
}

function reloadPage(d) {
  if (typeof d.reload === 'function') return d.reload();
  const boot = globalThis.QLMBoot;
  if (boot && typeof boot.reload === 'function') return boot.reload();
  return globalThis.location.reload();
}

function BackupModal({ onSaveNow } = {}) {
  const d = need();
  const O = ops();
  const [sel, setSel] = React.useState({ config: true, withKeys: true, prompts: true, nodeGroups: true, workspaces: true, outputs: false });
  const [counts, setCounts] = React.useState(null);
  const [exporting, setExporting] = React.useState(false);
  const [exportMsg, setExportMsg] = React.useState(null);
  const [reading, setReading] = React.useState(false);
  const [backup, setBackup] = React.useState(null);
  const [readMsg, setReadMsg] = React.useState(null);
  const [parts, setParts] = React.useState(new Set());
  const [merge, setMerge] = React.useState(false);
  const [plugins, setPlugins] = React.useState(false);
  const [restoring, setRestoring] = React.useState(false);
  const [restoreMsg, setRestoreMsg] = React.useState(null);
  const [lastAt, setLastAt] = React.useState(() => {
    try { const v = Number(typeof d.lsRawGet === 'function' ? d.lsRawGet('qlm_backup_last_export_at', '') : ''); return v > 0 ? v : null; } catch { return null; }
  });
  const fileRef = React.useRef(null);
  const alive = React.useRef(true);
  React.useEffect(() => () => { alive.current = false; }, []);

  React.useEffect(() => {
    let on = true;
    O.currentCounts(d).then((c) => { if (on) setCounts(c); }).catch(() => {});
    return () => { on = false; };
  }, []);

  const summary = React.useMemo(() => (backup ? O.summaryOf(backup) : null), [backup]);

  async function doExport() {
    if (exporting) return;
    setExporting(true);
    setExportMsg({ type: 'info', text: '正在导出…' });
    try {
      const r = await O.exportBackup(sel, d, { onStatus: (text) => { if (alive.current) setExportMsg({ type: 'info', text }); } });
      if (!alive.current) return;
      if (r.ok) {
        setExportMsg({ type: 'ok', text: r.text });
        setLastAt(Date.now());
      } else {
        setExportMsg({ type: r.cancelled ? 'info' : 'err', text: r.error });
      }
    } catch (e) {
      if (alive.current) setExportMsg({ type: 'err', text: '备份失败：' + errText(e) });
    } finally {
      if (alive.current) setExporting(false);
    }
  }

  async function onFile(e) {
    const file = e.target.files && e.target.files[0];
    if (!file) return;
    setReading(true);
    setBackup(null);
    setRestoreMsg(null);
    setReadMsg({ type: 'info', text: /\.zip$/i.test(file.name) ? O.TEXTS.parsingZip : '正在读取备份…' });
    try {
      const r = await O.readBackupFile(file, d, { onStatus: (text) => setReadMsg({ type: 'info', text }) });
      if (!alive.current) return;
      if (!r.ok) { setReadMsg({ type: 'err', text: r.error }); return; }
      const s = O.summaryOf(r.backup);
      setBackup(r.backup);
      setParts(new Set(s.parts.map((p) => p.key)));
      setPlugins(false);
      setMerge(false);
      setReadMsg(r.backup.checksumState === 'mismatch'
        ? { type: 'warn', text: '⚠︎ 校验和与文件内容不一致（可能是旧版备份格式），文件仍已解析；请确认备份完整后再恢复' }
        : null);
    } catch (err) {
      if (alive.current) setReadMsg({ type: 'err', text: '备份文件解析失败：' + errText(err) });
    } finally {
      if (alive.current) setReading(false);
    }
  }

  function reset() {
    setBackup(null);
    setReadMsg(null);
    setRestoreMsg(null);
    if (fileRef.current) fileRef.current.value = '';
  }

  async function ask(text, options) {
    if (typeof d.ask === 'function') return !!(await d.ask(text, options));
    const C = globalThis.QLMUIConfirm;
    if (C && typeof C.askOrNative === 'function') return !!(await C.askOrNative(text, options));
    if (C && typeof C.ask === 'function') return !!(await C.ask(Object.assign({ text }, options)));
    try { return !!globalThis.confirm(text); } catch { return false; }
  }

  async function doRestore() {
    if (restoring || !backup) return;
    if (!parts.size && !plugins) { setRestoreMsg({ type: 'err', text: O.TEXTS.nothingTicked }); return; }
    const names = O.partNames(parts, plugins);
    const yes = await ask(O.restoreQuestion(names, merge, parts),
      { title: '恢复备份', okText: '开始恢复' });
    if (!yes) return;
    setRestoring(true);
    setRestoreMsg({ type: 'info', text: '正在恢复…' });
    try {
      if (typeof onSaveNow === 'function') { try { await onSaveNow(); } catch { /* the restore goes on */ } }
      const r = await O.restoreBackup(backup, { parts: Array.from(parts), merge, plugins }, d, {
        onStatus: (text) => { if (alive.current) setRestoreMsg({ type: 'info', text }); },
      });
      if (!r.ok) { setRestoreMsg({ type: 'err', text: r.error }); setRestoring(false); return; }
      if (r.missingText) {
        await ask(r.missingText + '\n\n点「确定」继续（恢复已完成，随后刷新页面生效）。', { title: '恢复提示', okText: '知道了', cancelText: '关闭' });
      }
      setRestoreMsg({ type: r.failed && r.failed.length ? 'warn' : 'ok', text: r.text });
      setTimeout(async () => {
        // Whatever was written since, too, must be on disk before the reload.
        const f = await O.flushBeforeReload();
        if (!f.ok) {
          if (alive.current) { setRestoreMsg({ type: 'err', text: O.TEXTS.restoreFailed + f.error }); setRestoring(false); }
          return;
        }
        reloadPage(d);
      }, r.reloadMs);
    } catch (e) {
      setRestoreMsg({ type: 'err', text: O.TEXTS.restoreFailed + errText(e) });
      setRestoring(false);
    }
  }

  const toggle = (set, key, on) => { const next = new Set(set); if (on) next.add(key); else next.delete(key); return next; };

  const exportSection = h('div', { className: 'qlm-bk-section', 'data-qlm-backup': 'export' },
    h('div', { className: 'qlm-bk-title' }, '导出备份'),
    counts ? h('div', { className: 'qlm-bk-hint qlm-bk-counts' },
      '当前：提示词 ' + counts.prompts + ' 条 · 节点组 ' + counts.groups + ' 组 · 画布 ' + counts.boards + ' 个 · 图库 ' + counts.gallery + ' 张') : null,
    h('div', { className: 'qlm-bk-checks' },
      ...EXPORT_PARTS.map(([key, label]) => h(React.Fragment, { key },
        h(Check, { name: 'export-' + key, checked: sel[key], disabled: exporting, onChange: (v) => setSel(Object.assign({}, sel, { [key]: v })) }, label),
        key === 'config' ? h(Check, { name: 'export-withKeys', checked: sel.withKeys, disabled: exporting || !sel.config, onChange: (v) => setSel(Object.assign({}, sel, { withKeys: v })) }, '包含 API Key') : null))),
    h('div', { className: 'qlm-bk-row' },
      h('button', { type: 'button', className: 'qlm-btn qlm-btn-primary', disabled: exporting, onClick: doExport, 'data-qlm-action': 'export' }, exporting ? '导出中…' : '导出备份'),
      lastAt ? h('span', { className: 'qlm-bk-hint' }, '上次导出：' + localTime(lastAt)) : null),
    h(Status, { msg: exportMsg }));

  let detail = null;
  if (backup && summary) {
    const configPart = summary.parts.find((p) => p.key === 'config');
    detail = h('div', { className: 'qlm-bk-detail' },
      h('div', { className: 'qlm-bk-hint' }, '备份时间：' + localTime(summary.at) + (summary.version != null ? ' · 格式 v' + summary.version : '')),
      h('div', { className: 'qlm-bk-checks' },
        ...summary.parts.map((p) => h(Check, {
          key: p.key, name: 'restore-' + p.key, checked: parts.has(p.key), disabled: restoring,
          onChange: (v) => setParts(toggle(parts, p.key, v)),
        }, p.label + '（' + p.detail + '）'))),
      summary.checksumOk ? h('div', { className: 'qlm-bk-ok' }, '✓ 校验和已通过') : null,
      summary.images ? h('div', { className: 'qlm-bk-hint' }, '含 ' + summary.images + ' 张图片') : null,
      summary.pluginFiles ? h('div', { className: 'qlm-bk-hint' }, '含 ' + summary.pluginFiles + ' 个插件文件（封面等）') : null,
      summary.pluginPart ? h('div', { className: 'qlm-bk-plugins' },
        h(Check, { name: 'restore-plugins', checked: plugins, disabled: restoring, onChange: setPlugins }, O.PLUGIN_PART),
        h('div', { className: 'qlm-bk-hint qlm-bk-plugin-list' }, summary.pluginPart.ids.join('、')),
        h('div', { className: 'qlm-bk-warn' }, O.TEXTS.pluginWarning)) : null,
      ...summary.warnings.map((w, i) => h('div', { key: 'w' + i, className: 'qlm-bk-warn' }, h(Marked, { text: w }))),
      merge && parts.has('config') && configPart
        ? h('div', { className: 'qlm-bk-warn' }, h(Marked, { text: '⚠ 已勾选「合并导入」：合并模式**不会覆盖设置**（含密钥）。要恢复设置请取消合并' })) : null,
      h(Check, { name: 'restore-merge', checked: merge, disabled: restoring, onChange: setMerge }, '合并导入（追加去重，不覆盖已有）'),
      h('div', { className: 'qlm-bk-row' },
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-primary', disabled: restoring, onClick: doRestore, 'data-qlm-action': 'restore' }, restoring ? '恢复中…' : '开始恢复'),
        h('button', { type: 'button', className: 'qlm-btn', disabled: restoring, onClick: reset }, '重新选择')));
  }

  const restoreSection = h('div', { className: 'qlm-bk-section', 'data-qlm-backup': 'restore' },
    h('div', { className: 'qlm-bk-title' }, '从备份恢复'),
    h('div', { className: 'qlm-bk-row' },
      h('input', {
        ref: fileRef, type: 'file', className: 'qlm-bk-file', disabled: reading || restoring,
        accept: '.zip,.json,application/zip,application/json', onChange: onFile, 'aria-label': '选择备份文件',
      })),
    h(Status, { msg: readMsg }),
    detail,
    h(Status, { msg: restoreMsg }));

  return h('div', { className: 'qlm-bk' }, exportSection, restoreSection);
}

const QLMUIBackupModal = { inject, BackupModal, normalizeBackup };

globalThis.QLMUIBackupModal = QLMUIBackupModal;

export { QLMUIBackupModal };
