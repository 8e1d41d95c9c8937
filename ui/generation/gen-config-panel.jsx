// The controls that set up a gen or layer node: the parameter strip on the
// card (GenParams: the model button and the image-settings summary), the model
// panel (service, key group, model), the image-settings popover (quality, size,
// tier, ratio) and the node background palette. Everything here writes through
// the node's update callback and sends nothing; the masked configuration is
// all it reads (key values never reach a card).
//
// Global: QLMUIGenConfigPanel {GenParams, GenConfigPanel, ImageSettingsPopover,
// NodeBgPalette, openNodeBgPalette, BG_COLORS, placePanel, genParamsModel,
// commitSizeFields, QUALITY_LABELS, FALLBACK_MODELS}.
// Reads: QLMGenerationSizes (RATIOS, standardSizeOf, sizeCheck, ratioOfSize,
// resOfSize, presetDisplayName), QLMGenerationRequestShape.resolveKind,
// QLMGenerationClient.isQualityRefused, React, ReactDOM.

export const FALLBACK_MODELS = ['gpt-image-2', 'gpt-image-2-vip'];
export const QUALITY_LEVELS = ['auto', 'low', 'medium', 'high', 'xhigh', 'max'];
export const QUALITY_LABELS = Object.freeze({ auto: '自动', low: '快速', medium: '标准', high: '高清', xhigh: '极高', max: '最高' });
const RES_ALIAS = { '标准': '1K', '高清': '2K', '1K': '1K', '2K': '2K', '4K': '4K' };
const TIERS = ['1K', '2K', '4K'];
const SMALL_PIXELS = 655360;
const SIZE_MIN = 16;
const SIZE_MAX = 3840;
const KIND_HINTS = {
  gemini: '尺寸按「比例 + K 档」发送（不发像素）；质量即分辨率档',
  doubao: '尺寸按「K 档或像素」发送；比例=自动时发 K 档',
  custom: '使用自定义请求体模板',
};
const DEFAULT_FIELDS = ['provider', 'keyGroup', 'model', 'summary'];

export const BG_COLORS = Object.freeze([
  { key: '', label: '无背景' }, { key: 'white', label: '白' }, { key: 'cyan', label: '青' }, { key: 'purple', label: '紫' },
  { key: 'pink', label: '粉红' }, { key: 'orange', label: '橙' }, { key: 'yellow', label: '黄' }, { key: 'green', label: '浅绿' },
]);

function g(name) { return globalThis[name]; }
function text(v) { return v == null ? '' : String(v); }
function isObj(v) { return !!(v && typeof v === 'object' && !Array.isArray(v)); }
function sizes() { return g('QLMGenerationSizes') || {}; }
function modelName(m) { return text(isObj(m) ? m.name : m).trim(); }
function modelVisible(m) { return !(isObj(m) && m.visible === false); }

// ------------------------------------------------------------------ pure model of the strip
// genParamsModel({data, config, modelPool}) → everything the strip shows.
export function genParamsModel({ data, config, modelPool } = {}) {
  const d = isObj(data) ? data : {};
  const providers = (config && Array.isArray(config.providers) ? config.providers : []).filter(isObj);
  const service = providers.find((p) => p.id === d.provider) || providers[0] || null;
  const keyGroups = service && Array.isArray(service.keys) ? service.keys.filter(isObj) : [];
  const pool = Array.isArray(modelPool) ? modelPool : (service && Array.isArray(service.models) ? service.models : []);
  const visible = pool.filter(modelVisible).map(modelName).filter(Boolean);
  const model = text(d.model);
  const options = (visible.length ? visible : FALLBACK_MODELS).map((m) => ({ value: m, label: m }));
  if (model && !options.some((o) => o.value === model)) options.push({ value: model, label: model + '（自定义）' });
  const available = !service || !model || !pool.length || pool.some((m) => modelVisible(m) && modelName(m) === model);
  const entry = pool.find((m) => modelName(m) === model);
  const S = sizes();
  const custom = config && config.canvas && Array.isArray(config.canvas.sizePresets) && config.canvas.sizePresets.length ? config.canvas.sizePresets : null;
  const presets = custom || S.RATIOS || [];
  let ratio = text(d.ratio);
  if (!ratio && d.size && typeof S.ratioOfSize === 'function') ratio = text(S.ratioOfSize(d.size));
  ratio = ratio || 'auto';
  let tier = RES_ALIAS[text(d.res).trim()] || '';
  if (!tier && d.size && typeof S.resOfSize === 'function') tier = RES_ALIAS[text(S.resOfSize(d.size))] || '';
  tier = tier || '1K';
  let kind = 'openai';
  try {
    const RS = g('QLMGenerationRequestShape');
    if (RS && typeof RS.resolveKind === 'function') kind = RS.resolveKind(model, service && service.kind, service && service.modelRules, isObj(entry) ? entry.kind : undefined);
  } catch { kind = 'openai'; }
  const marked = isObj(entry) && entry.supportsQuality === true;
  let refused = false;
  try {
    const C = g('QLMGenerationClient');
    refused = !!(service && C && typeof C.isQualityRefused === 'function' && C.isQualityRefused(service.id, model));
  } catch { refused = false; }
  const qualitySupported = marked && !refused;
  const quality = QUALITY_LEVELS.includes(d.quality) ? d.quality : 'auto';
  const shownQuality = qualitySupported ? quality : 'auto';
  const preset = presets.find((p) => p && p.value === ratio) || null;
  const display = (p) => (typeof S.presetDisplayName === 'function' ? S.presetDisplayName(p) : text(p && p.value));
  const ratioLabel = ratio === 'auto' ? '自动' : (preset ? display(preset) || ratio : ratio);
  const group = keyGroups.find((k) => k.id === d.keyGroup) || null;
  const option = options.find((o) => o.value === model);
  return {
    providers, service, keyGroups, group, options, model, available, presets, preset, ratio, tier, kind,
    hint: KIND_HINTS[kind] || '', qualityMarked: marked, qualityRefused: refused, qualitySupported, quality, shownQuality,
    modelLabel: (option && option.label) || model || '选择模型',
    summary: ratioLabel + ' · ' + (ratio === 'auto' ? '自动' : tier) + ' · ' + QUALITY_LABELS[shownQuality],
  };
}

// ------------------------------------------------------------------ placement
// placePanel(anchor rectangle, element, window width, window height) → {x, y}.
// Above the anchor; below it when the panel would start within 8 px of the
// top; pinned to the bottom edge when it fits neither way.
export function placePanel(anchor, el, W, H) {
  const a = anchor || { left: 0, top: 0, bottom: 0 };
  const width = (el && el.offsetWidth) || 380;
  const height = (el && el.offsetHeight) || 440;
  let x = Number(a.left) || 0;
  if (x + width > W - 8) x = Math.max(8, W - width - 8);
  let y = (Number(a.top) || 0) - height - 8;
  if (y < 8) {
    const below = (Number(a.bottom) || 0) + 8;
    y = below + height <= H - 8 ? below : Math.max(8, H - height - 8);
  }
  return { x, y };
}

function usePlaced(anchor, place) {
  const R = React;
  const ref = R.useRef(null);
  const [pos, setPos] = R.useState(null);
  const doPlace = R.useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const fn = typeof place === 'function' ? place : placePanel;
    const p = fn(anchor, el, window.innerWidth, window.innerHeight);
    setPos((old) => (old && old.x === p.x && old.y === p.y ? old : p));
  }, [anchor, place]);
  R.useLayoutEffect(() => {
    doPlace();
    const raf = requestAnimationFrame(doPlace);
    window.addEventListener('resize', doPlace);
    return () => { cancelAnimationFrame(raf); window.removeEventListener('resize', doPlace); };
  }, [doPlace]);
  const style = pos ? { left: pos.x + 'px', top: pos.y + 'px' } : { left: '0px', top: '0px', visibility: 'hidden' };
  return [ref, style];
}

// Closes on a press outside (except on the given toggle buttons) and on Escape.
function useDismiss(ref, onClose, exceptSelector) {
  const R = React;
  const close = R.useRef(onClose);
  close.current = onClose;
  R.useEffect(() => {
    const onDown = (e) => {
      const el = ref.current;
      const t = e.target;
      if (!el || (t && el.contains(t))) return;
      if (exceptSelector && t && typeof t.closest === 'function' && t.closest(exceptSelector)) return;
      if (close.current) close.current();
    };
    const onKey = (e) => { if (e.key === 'Escape' && close.current) close.current(); };
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [ref, exceptSelector]);
}

const stop = (e) => { e.stopPropagation(); };
const KEEP_INSIDE = { onPointerDown: stop, onMouseDown: stop, onWheel: stop, onContextMenu: stop };

function portal(el) {
  const RD = g('ReactDOM');
  return RD && typeof RD.createPortal === 'function' && typeof document !== 'undefined' ? RD.createPortal(el, document.body) : el;
}

// ------------------------------------------------------------------ model panel
export function GenConfigPanel(props) {
  const {
    anchor, placePanel: place, providers = [], keyGroups = [], modelOpts = [], curProviderId, curKeyGroup, curModel,
    modelAvailable = true, onClose, onPickProvider, onPickGroup, onPickModel,
  } = props;
  const [ref, style] = usePlaced(anchor, place);
  useDismiss(ref, onClose, '.qlm-gp-model-btn, .qlm-gp-summary-btn');
  const list = providers.filter(isObj);
  const groups = keyGroups.filter(isObj);
  return portal(
    <div ref={ref} className="qlm-gp-panel qlm-pop" style={style} role="dialog" aria-label="模型设置" {...KEEP_INSIDE}>
      <div className="qlm-gp-title">模型设置</div>
      <div className="qlm-gp-row">
        <label className="qlm-gp-field" title="服务商（生图服务）">
          <span>服务商</span>
          {list.length ? (
            <select value={text(curProviderId)} onChange={(e) => onPickProvider && onPickProvider(e.target.value)}>
              {list.map((p) => <option key={p.id} value={p.id}>{text(p.name) || text(p.id)}</option>)}
            </select>
          ) : (
            <select value="" disabled><option value="" disabled>无服务商</option></select>
          )}
        </label>
        <label className="qlm-gp-field" title={groups.length ? 'Key 分组' : '该服务商没有 Key 分组'}>
          <span>分组</span>
          {groups.length ? (
            <select value={text(curKeyGroup)} onChange={(e) => onPickGroup && onPickGroup(e.target.value)}>
              {groups.map((k) => <option key={k.id} value={k.id}>{text(k.name) || text(k.id)}</option>)}
            </select>
          ) : (
            <select value="" disabled><option value="" disabled>无分组</option></select>
          )}
        </label>
      </div>
      <div className="qlm-gp-heading">模型</div>
      {modelOpts.length ? (
        <div className="qlm-gp-models">
          {modelOpts.map((o) => {
            const cur = o.value === curModel;
            const cls = 'qlm-gp-model' + (cur ? ' qlm-gp-model-on' : '') + (cur && !modelAvailable ? ' qlm-gp-model-err' : '');
            return (
              <button type="button" key={o.value} className={cls} title={o.label} onClick={() => onPickModel && onPickModel(o.value)}>
                <span className="qlm-gp-model-name">{o.label}</span>
                {cur ? <span className="qlm-gp-tick">✓</span> : null}
              </button>
            );
          })}
        </div>
      ) : (
        <div className="qlm-gp-empty">该服务商还没有模型，请先在「设置 → 生图服务」添加</div>
      )}
    </div>,
  );
}

// ------------------------------------------------------------------ image settings
function parseWH(size) {
  const m = /^\s*(\d+)\s*[x×]\s*(\d+)\s*$/i.exec(text(size));
  return m ? [m[1], m[2]] : ['', ''];
}
function align(n) {
  const v = Math.max(SIZE_MIN, Math.min(SIZE_MAX, Math.round(n / 16) * 16));
  return v || 16;
}

// commitSizeFields(w text, h text, data) → the patch to write, 'revert' when
// the fields must go back to the current size, or null when nothing changes.
export function commitSizeFields(wText, hText, data) {
  const d = isObj(data) ? data : {};
  let w = Math.round(Number(wText));
  let h = Math.round(Number(hText));
  if (!(w > 0) || !(h > 0)) return 'revert';
  if (d.align16 === true) { w = align(w); h = align(h); }
  const size = w + 'x' + h;
  if (d.custom === true && text(d.customSize) === size) return null;
  return { custom: true, customSize: size, size };
}

function sizeStatus(d) {
  const cs = text(d.customSize).trim();
  if (d.custom !== true || !cs) return null;
  const S = sizes();
  const msg = typeof S.sizeCheck === 'function' ? S.sizeCheck(cs) : null;
  if (msg) return { cls: 'qlm-gp-size-bad', label: '尺寸无效', title: msg };
  const [w, h] = parseWH(cs);
  if (Number(w) * Number(h) < SMALL_PIXELS) return { cls: 'qlm-gp-size-small', label: '偏小', title: '像素总量低于 655360，部分渠道可能拒绝（本项目不阻止提交）' };
  return { cls: 'qlm-gp-size-custom', label: '自定义', title: '' };
}

function Chip({ on, disabled, title, onClick, children }) {
  return (
    <button type="button" className={'qlm-chip' + (on ? ' qlm-chip-on' : '')} disabled={!!disabled} title={title} onClick={onClick}>{children}</button>
  );
}

export function ImageSettingsPopover({ nodeId, data, config, onUpdate, onClose, anchor, place }) {
  const R = React;
  const d = isObj(data) ? data : {};
  const m = genParamsModel({ data: d, config });
  const [ref, style] = usePlaced(anchor, place);
  useDismiss(ref, onClose, '.qlm-gp-summary-btn');
  const S = sizes();
  const std = typeof S.standardSizeOf === 'function' ? S.standardSizeOf(d) : text(d.size);
  const [fields, setFields] = R.useState(() => parseWH(std));
  R.useEffect(() => { setFields(parseWH(std)); }, [std]);
  const update = (patch) => { if (onUpdate) onUpdate(patch); };
  const commit = () => {
    const out = commitSizeFields(fields[0], fields[1], d);
    if (out === 'revert') { setFields(parseWH(std)); return; }
    if (out) update(out);
    if (d.align16 === true && out && out !== 'revert') setFields(parseWH(out.size));
  };
  const digits = (i) => (e) => {
    const v = text(e.target.value).replace(/\D+/g, '');
    setFields((f) => (i === 0 ? [v, f[1]] : [f[0], v]));
  };
  const onKey = (e) => { if (e.key === 'Enter') { e.preventDefault(); commit(); } };
  const toAuto = { ratio: 'auto', size: 'auto', custom: false, customSize: '' };
  const presetSize = (p, tier) => (p && p.sizes ? p.sizes[tier] || p.sizes['1K'] || '' : '');
  const status = sizeStatus(d);
  const supported = m.qualitySupported;
  return portal(
    <div ref={ref} className="qlm-gp-pop qlm-pop" style={style} role="dialog" aria-label="图像设置" data-node-id={nodeId} {...KEEP_INSIDE}>
      <div className="qlm-gp-pop-head">
        <span className="qlm-gp-title">图像设置</span>
        <button type="button" className="qlm-gp-close" title="关闭" aria-label="关闭" onClick={() => onClose && onClose()}>×</button>
      </div>
      <div className="qlm-gp-sec">
        <div className="qlm-gp-sec-title">质量</div>
        <div className="qlm-gp-chips">
          {QUALITY_LEVELS.map((q) => {
            let title;
            if (q === 'auto') title = '不发送 quality 参数（最兼容，默认）';
            else if (!m.qualityMarked) title = '当前模型未标记为支持质量：不发送该参数；可在「设置 → 生图服务」里勾选启用';
            else if (q === 'xhigh' || q === 'max') title = '发送 quality=' + q + '（档位越高越慢、通常计费越高；部分渠道不支持会自动降级，也可能被静默忽略）';
            else title = '发送 quality=' + q;
            return <Chip key={q} on={supported && m.quality === q} disabled={q !== 'auto' && !m.qualityMarked} title={title} onClick={() => update({ quality: q })}>{QUALITY_LABELS[q]}</Chip>;
          })}
        </div>
        {!m.qualityMarked ? <div className="qlm-gp-hint">当前模型不支持质量档位（已按「自动」发送）· 可在「设置 → 生图服务」里勾选启用</div> : null}
        {m.qualityMarked && m.qualityRefused ? <div className="qlm-gp-hint">该渠道拒绝了 quality 参数，已按「自动」发送；可在设置里取消勾选以免每次白试</div> : null}
      </div>
      <div className="qlm-gp-sec">
        <div className="qlm-gp-sec-title">尺寸</div>
        <label className="qlm-gp-check" title="开启后自定义尺寸会在失焦/回车时就近取整到 16 的倍数；内置预设尺寸本身都已是 16 的倍数，不受影响">
          <input type="checkbox" checked={d.align16 === true} onChange={(e) => update({ align16: e.target.checked })} />
          <span>16 倍数对齐</span>
        </label>
        <div className="qlm-gp-size">
          <input type="number" className="qlm-gp-w" min={SIZE_MIN} max={SIZE_MAX} step={16} placeholder="宽" title="宽（手动修改即切换为自定义尺寸）"
            value={fields[0]} onChange={digits(0)} onBlur={commit} onKeyDown={onKey} />
          <span className="qlm-gp-x">↔</span>
          <input type="number" className="qlm-gp-h" min={SIZE_MIN} max={SIZE_MAX} step={16} placeholder="高" title="高（手动修改即切换为自定义尺寸）"
            value={fields[1]} onChange={digits(1)} onBlur={commit} onKeyDown={onKey} />
          {status ? <span className={'qlm-gp-size-status ' + status.cls} title={status.title || undefined}>{status.label}</span> : null}
        </div>
      </div>
      <div className="qlm-gp-sec">
        <div className="qlm-gp-sec-title">分辨率</div>
        <div className="qlm-gp-chips">
          {TIERS.map((t) => (
            <Chip key={t} on={m.ratio !== 'auto' && m.tier === t} disabled={m.ratio === 'auto'} title="按比例预设查表得到像素尺寸"
              onClick={() => update({ res: t, size: presetSize(m.preset, t) || text(d.size), custom: false, customSize: '' })}>{t}</Chip>
          ))}
          <Chip on={m.ratio === 'auto'} title="不指定比例与档位，交由渠道决定" onClick={() => update(toAuto)}>自动</Chip>
        </div>
      </div>
      <div className="qlm-gp-sec">
        <div className="qlm-gp-sec-title">宽高比</div>
        <div className="qlm-gp-chips">
          {m.presets.filter(isObj).map((p) => {
            const auto = p.value === 'auto';
            const label = auto ? '自动' : (typeof S.presetDisplayName === 'function' ? S.presetDisplayName(p) : text(p.value));
            return (
              <Chip key={text(p.value)} on={m.ratio === p.value} title={text(p.label) || label}
                onClick={() => update(auto ? toAuto : { ratio: p.value, size: presetSize(p, m.tier), custom: false, customSize: '' })}>{label}</Chip>
            );
          })}
        </div>
      </div>
    </div>,
  );
}

// ------------------------------------------------------------------ the strip
function GenParamsInner({ nodeId, data, config, onUpdate, fields, modelPool }) {
  const R = React;
  const d = isObj(data) ? data : {};
  const m = genParamsModel({ data: d, config, modelPool });
  const list = Array.isArray(fields) && fields.length ? fields : DEFAULT_FIELDS;
  const [open, setOpen] = R.useState(null); // {what: 'panel'|'pop', anchor}
  const update = (patch) => { if (onUpdate) onUpdate(patch); };
  const toggle = (what) => (e) => {
    const r = e.currentTarget.getBoundingClientRect();
    const anchor = { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    setOpen((o) => (o && o.what === what ? null : { what, anchor }));
  };
  const close = () => setOpen(null);
  const stopDown = (e) => { e.stopPropagation(); };
  const modelTitle = (m.available ? '当前模型' : '当前模型已删除或隐藏，请重新选择') + '：' + m.model
    + ' · 服务商：' + (m.service ? text(m.service.name) || text(m.service.id) || '未选' : '未选')
    + ' · 分组：' + (m.group ? text(m.group.name) || text(m.group.id) || '无分组' : '无分组');
  const summaryTitle = '图像设置：尺寸 / 分辨率 / 比例 / 质量' + (m.hint ? '｜' + m.hint : '')
    + (!m.qualitySupported ? '（当前模型不支持质量档位或渠道拒绝过，已按「自动」发送）' : '');
  return (
    <div className="qlm-gp" data-node-id={nodeId}>
      {list.includes('model') ? (
        <div className="qlm-gp-cell">
          <span className="qlm-gp-label">模型</span>
          <button type="button" className={'qlm-gp-model-btn' + (m.available ? '' : ' qlm-gp-err')} title={modelTitle}
            onPointerDown={stopDown} onClick={toggle('panel')}>
            <span className="qlm-gp-model-text">{m.modelLabel}</span>
            <span className="qlm-gp-caret">▾</span>
          </button>
        </div>
      ) : null}
      {list.includes('summary') ? (
        <button type="button" className="qlm-gp-summary-btn" title={summaryTitle} onPointerDown={stopDown} onClick={toggle('pop')}>{m.summary}</button>
      ) : null}
      {open && open.what === 'panel' ? (
        <GenConfigPanel anchor={open.anchor} placePanel={placePanel} providers={m.providers} keyGroups={m.keyGroups} modelOpts={m.options}
          curProviderId={m.service ? m.service.id : ''} curKeyGroup={text(d.keyGroup)} curModel={m.model} modelAvailable={m.available}
          onClose={close}
          onPickProvider={(id) => {
            const p = m.providers.find((x) => x.id === id);
            const first = p && Array.isArray(p.keys) && p.keys[0] ? text(p.keys[0].id) : '';
            update({ provider: id, keyGroup: first });
          }}
          onPickGroup={(id) => update({ keyGroup: id })}
          onPickModel={(v) => { update({ model: v }); close(); }} />
      ) : null}
      {open && open.what === 'pop' ? (
        <ImageSettingsPopover nodeId={nodeId} data={d} config={config} onUpdate={update} onClose={close} anchor={open.anchor} />
      ) : null}
    </div>
  );
}

export const GenParams = React.memo(GenParamsInner, (a, b) => a.data === b.data && a.config === b.config && a.nodeId === b.nodeId);

// ------------------------------------------------------------------ background palette
function placeBelow(rect, W, H, w = 240, h = 44) {
  const r = rect || { left: 0, top: 0, bottom: 0 };
  let x = Number(r.left) || 0;
  if (x + w > W - 8) x = Math.max(8, W - w - 8);
  let y = (Number(r.bottom) || 0) + 6;
  if (y + h > H - 8) y = Math.max(8, (Number(r.top) || 0) - 6 - h);
  return { x, y };
}

function Swatches({ current, onPick, onPreview }) {
  return (
    <div className="qlm-bg-swatches">
      {BG_COLORS.map((c) => (
        <button type="button" key={c.key || 'none'} data-bg={c.key || 'none'} className={'qlm-bg-swatch' + (text(current) === c.key ? ' qlm-bg-swatch-on' : '')}
          title={c.label} aria-label={c.label}
          onPointerEnter={() => onPreview && onPreview(c.key)} onClick={() => onPick && onPick(c.key)} />
      ))}
    </div>
  );
}

export function NodeBgPalette({ current, onPick, onPreview, onPreviewEnd }) {
  const R = React;
  const btn = R.useRef(null);
  const pal = R.useRef(null);
  const [pos, setPos] = R.useState(null);
  const timer = R.useRef(null);
  const latest = R.useRef({});
  latest.current = { onPick, onPreview, onPreviewEnd };
  const openIt = () => {
    const r = btn.current ? btn.current.getBoundingClientRect() : null;
    setPos(placeBelow(r, window.innerWidth, window.innerHeight));
  };
  const closeIt = R.useCallback((end) => {
    clearTimeout(timer.current);
    setPos(null);
    if (end && latest.current.onPreviewEnd) latest.current.onPreviewEnd();
  }, []);
  R.useEffect(() => {
    if (!pos) return undefined;
    const inside = (t) => !!t && ((btn.current && btn.current.contains(t)) || (pal.current && pal.current.contains(t)));
    const onMove = (e) => {
      if (inside(e.target)) { clearTimeout(timer.current); timer.current = null; return; }
      if (!timer.current) timer.current = setTimeout(() => { timer.current = null; closeIt(true); }, 600);
    };
    const onDown = (e) => { if (!inside(e.target)) closeIt(true); };
    const onKey = (e) => { if (e.key === 'Escape') closeIt(true); };
    document.addEventListener('pointermove', onMove, true);
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('keydown', onKey, true);
    return () => {
      clearTimeout(timer.current); timer.current = null;
      document.removeEventListener('pointermove', onMove, true);
      document.removeEventListener('pointerdown', onDown, true);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [pos, closeIt]);
  const cur = BG_COLORS.find((c) => c.key === text(current)) || BG_COLORS[0];
  return (
    <>
      <button type="button" ref={btn} className="qlm-bg-trigger" title="背景色" aria-label="背景色" onPointerEnter={openIt} onClick={openIt}>
        <span className="qlm-bg-dot" data-bg={cur.key || 'none'} />
      </button>
      {pos ? portal(
        <div ref={pal} className="qlm-bg-palette" style={{ left: pos.x + 'px', top: pos.y + 'px' }} {...KEEP_INSIDE}
          onPointerLeave={() => { if (latest.current.onPreviewEnd) latest.current.onPreviewEnd(); }}>
          <Swatches current={current} onPreview={(k) => latest.current.onPreview && latest.current.onPreview(k)}
            onPick={(k) => { closeIt(false); if (latest.current.onPick) latest.current.onPick(k); if (latest.current.onPreviewEnd) latest.current.onPreviewEnd(); }} />
        </div>,
      ) : null}
    </>
  );
}

// openNodeBgPalette({current, anchorRect, onPick, onPreview, onPreviewEnd}) → close()
export function openNodeBgPalette({ current, anchorRect, onPick, onPreview, onPreviewEnd } = {}) {
  const RD = g('ReactDOM');
  if (typeof document === 'undefined' || !RD || typeof RD.createRoot !== 'function') return () => {};
  const host = document.createElement('div');
  host.className = 'qlm-bg-palette-host';
  document.body.appendChild(host);
  const root = RD.createRoot(host);
  let closed = false;
  let armed = null;
  const onDown = (e) => { if (!host.contains(e.target)) close(); };
  const onKey = (e) => { if (e.key === 'Escape') close(); };
  function close() {
    if (closed) return;
    closed = true;
    clearTimeout(armed);
    document.removeEventListener('pointerdown', onDown, true);
    document.removeEventListener('keydown', onKey, true);
    try { root.unmount(); } catch { /* already gone */ }
    host.remove();
  }
  const pos = placeBelow(anchorRect, window.innerWidth, window.innerHeight);
  root.render(
    <div className="qlm-bg-palette" style={{ left: pos.x + 'px', top: pos.y + 'px' }} {...KEEP_INSIDE}
      onPointerLeave={() => { if (onPreviewEnd) onPreviewEnd(); }}>
      <Swatches current={current} onPreview={onPreview}
        onPick={(k) => { close(); if (onPick) onPick(k); if (onPreviewEnd) onPreviewEnd(); }} />
    </div>,
  );
  // From the next turn on, so the press that opened it does not close it.
  armed = setTimeout(() => {
    if (closed) return;
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('keydown', onKey, true);
  }, 0);
  return close;
}

const QLMUIGenConfigPanel = Object.freeze({
  GenParams, GenConfigPanel, ImageSettingsPopover, NodeBgPalette, openNodeBgPalette, BG_COLORS, placePanel,
  genParamsModel, commitSizeFields, QUALITY_LABELS, FALLBACK_MODELS,
});
globalThis.QLMUIGenConfigPanel = QLMUIGenConfigPanel;
export { QLMUIGenConfigPanel };
