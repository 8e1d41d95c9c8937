// The image-transfer page of the settings dialog ("图片传输"): how many
// reference images a request may carry, the online image host that turns a
// reference image into a public link, and the compression of admitted
// images. Secret fields show the masked stored value as a placeholder; a
// field left empty keeps the stored secret, "清除" empties it at the save.
//
// Publishes: QLMUISettingsSections.renderTransferSection,
//   QLMUISettingsSections.renderHostFields.
// Reads (at call time): React, QLMUISettingsParts, QLMSettingsLogic.

const g = globalThis;
const h = (...a) => g.React.createElement(...a);
const P = () => g.QLMUISettingsParts || {};
const L = () => g.QLMSettingsLogic;

function text(v) { return v == null ? '' : String(v); }
function num(v, fallback) { return typeof v === 'number' && Number.isFinite(v) ? v : fallback; }
function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

// The masked stored value of a secret, from the configuration the dialog
// opened with (or last saved).
function savedMasked(config, path) {
  let cur = config;
  for (const k of path) cur = isObj(cur) ? cur[k] : undefined;
  return typeof cur === 'string' ? cur : '';
}

function SecretInput({ value, masked, placeholderEmpty, onChange, onClear, label }) {
  const Lg = L();
  const cleared = value === Lg.CLEAR;
  const saved = !!masked && !cleared;
  return h('span', { className: 'qlm-secret' },
    h('input', {
      className: 'qlm-input', type: 'password', autoComplete: 'off', spellCheck: false, 'aria-label': label,
      value: Lg.secretShown(value), placeholder: saved ? '当前: ' + masked + '（留空保持不变）' : placeholderEmpty,
      onChange: (e) => onChange(e.target.value),
    }),
    saved ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', title: '保存后清空已保存的值', onClick: onClear }, '清除') : null);
}

function HeadersBox({ headers, onChange }) {
  const R = g.React;
  const Lg = L();
  // The text stays as typed; the record is read back from it on every edit.
  const [typed, setTyped] = R.useState(() => Lg.headersText(headers));
  return h('textarea', {
    className: 'qlm-textarea qlm-hdrbox', rows: 3, value: typed, spellCheck: false, 'aria-label': '额外 Header',
    placeholder: '额外 Header（每行 名字: 值，可空）',
    onChange: (e) => { setTyped(e.target.value); onChange(Lg.parseHeaders(e.target.value)); },
  });
}

// The host's fields are rows of the "传输方式" group (label, then the
// control), as every other page lays out its settings.
function HostFields({ ctx, type }) {
  const Lg = L();
  const parts = P();
  const { draft, setDraft, config } = ctx;
  const host = isObj(draft.it && draft.it.imageHost) ? draft.it.imageHost : {};
  const set = (scope, patch) => setDraft((d) => Lg.editTransfer(d, scope, patch));
  const F = g.React.Fragment;
  const row = (kind) => (label, ...children) => h(parts.Row, { key: label, label, className: 'qlm-set-host qlm-set-host-' + kind }, ...children);
  if (type === 'github') {
    const gh = isObj(host.github) ? host.github : {};
    const hours = num(gh.retentionHours, 24);
    const r = row('github');
    const input = (field, placeholder, shownValue) => h('input', {
      className: 'qlm-input', value: shownValue != null ? shownValue : text(gh[field]), placeholder, 'aria-label': placeholder,
      onChange: (e) => set('github', { [field]: e.target.value }),
    });
    return h(F, null,
      r('用户名/组织', input('owner', 'GitHub 用户名/组织')),
      r('仓库', input('repo', '仓库名')),
      r('目录', input('dir', '目录（如 tmp-refs）')),
      r('分支', input('branch', '分支', text(gh.branch) || 'main')),
      r('Token', h(SecretInput, {
        value: gh.token, label: 'GitHub Token', masked: savedMasked(config, ['imageTransfer', 'imageHost', 'github', 'token']),
        placeholderEmpty: 'GitHub Token（Contents 读写权限）',
        onChange: (v) => set('github', { token: v }), onClear: () => set('github', { token: Lg.CLEAR }),
      })),
      r('保留时长（小时）：' + hours,
        h('input', { type: 'range', className: 'qlm-set-range', min: 1, max: 168, step: 1, value: hours, 'aria-label': '保留时长（小时）', onChange: (e) => set('github', { retentionHours: Number(e.target.value) }) })),
      h(parts.Hint, { key: 'hint' }, '上传到仓库的参考图不会自动删除，请定期自行清理'));
  }
  if (type === 'imgbb') {
    const masked = text(draft.imgbbMasked);
    return h(F, null,
      row('imgbb')('ImgBB Key', h(SecretInput, {
        value: draft.imgbbKey, label: 'ImgBB API Key', masked, placeholderEmpty: '请填写 ImgBB API Key',
        onChange: (v) => setDraft((d) => Object.assign({}, d, { imgbbKey: v })),
        onClear: () => setDraft((d) => Object.assign({}, d, { imgbbKey: Lg.CLEAR })),
      })),
      h(parts.Hint, { key: 'hint' }, '⚠️ ImgBB 上传的图片永久保留、无删除接口，注意隐私'));
  }
  const gen = isObj(host.generic) ? host.generic : {};
  const auth = isObj(gen.auth) ? gen.auth : {};
  const authType = ['none', 'bearer', 'header', 'query'].includes(auth.type) ? auth.type : 'none';
  const tokenMasked = savedMasked(config, ['imageTransfer', 'imageHost', 'generic', 'auth', 'token']);
  const token = (placeholderEmpty) => h(SecretInput, {
    value: auth.token, label: placeholderEmpty, masked: tokenMasked, placeholderEmpty,
    onChange: (v) => set('auth', { token: v }), onClear: () => set('auth', { token: Lg.CLEAR }),
  });
  const r = row('generic');
  return h(F, null,
    r('上传地址', h('input', { className: 'qlm-input', value: text(gen.uploadUrl), placeholder: 'https://img.example.com/api/upload', 'aria-label': '上传地址', onChange: (e) => set('generic', { uploadUrl: e.target.value }) })),
    r('请求',
      h('select', { className: 'qlm-select', 'aria-label': '请求方法', value: gen.method === 'PUT' ? 'PUT' : 'POST', onChange: (e) => set('generic', { method: e.target.value }) },
        h('option', { value: 'POST' }, 'POST'), h('option', { value: 'PUT' }, 'PUT')),
      h('select', { className: 'qlm-select', 'aria-label': '认证方式', value: authType, onChange: (e) => set('auth', { type: e.target.value }) },
        h('option', { value: 'none' }, '认证：无'), h('option', { value: 'bearer' }, '认证：Bearer'),
        h('option', { value: 'header' }, '认证：自定义 Header'), h('option', { value: 'query' }, '认证：URL Query'))),
    authType === 'header' ? r('Header',
      h('input', { className: 'qlm-input', value: text(auth.headerName), placeholder: 'Header 名（如 X-API-Key）', 'aria-label': 'Header 名', onChange: (e) => set('auth', { headerName: e.target.value }) }),
      token('Header 值')) : null,
    authType === 'query' ? r('Query',
      h('input', { className: 'qlm-input', value: text(auth.headerName), placeholder: 'Query 参数名（如 token）', 'aria-label': 'Query 参数名', onChange: (e) => set('auth', { headerName: e.target.value }) }),
      token('Query 值')) : null,
    authType === 'bearer' ? r('Token', token('Bearer Token')) : null,
    r('文件字段', h('input', { className: 'qlm-input', value: text(gen.fileField) || 'image', placeholder: '文件字段名（如 image/file）', 'aria-label': '文件字段名', onChange: (e) => set('generic', { fileField: e.target.value }) })),
    r('URL 提取', h('input', { className: 'qlm-input', value: text(gen.urlPath), placeholder: 'URL 提取：JSONPath（data.url）或 /正则/', 'aria-label': 'URL 提取', onChange: (e) => set('generic', { urlPath: e.target.value }) })),
    r('额外 Header', h(HeadersBox, { headers: gen.headers, onChange: (headers) => setDraft((d) => Lg.editTransfer(d, 'generic', { headers })) })));
}

function TransferPage({ ctx }) {
  const parts = P();
  const Lg = L();
  const { draft, setDraft } = ctx;
  const it = isObj(draft.it) ? draft.it : {};
  const host = isObj(it.imageHost) ? it.imageHost : {};
  const type = text(host.type) || 'imgbb';
  const comp = isObj(it.compression) ? it.compression : {};
  const set = (scope, patch) => setDraft((d) => Lg.editTransfer(d, scope, patch));
  // a number and its unit stay together when the row wraps
  const numIn = (field, value, attrs, after) => h('span', { className: 'qlm-set-unit' },
    h('input', Object.assign({
      type: 'number', className: 'qlm-input qlm-input-num', value, 'aria-label': attrs.title,
      onChange: (e) => set('compression', { [field]: e.target.value === '' ? undefined : Number(e.target.value) }),
    }, attrs)),
    h('span', null, after));
  return h('div', { className: 'qlm-transfer' },
    h(parts.Group, { title: '传输方式' },
      h(parts.Row, { label: '参考图上限' },
        h('span', { className: 'qlm-set-unit' },
          h('input', {
            type: 'number', className: 'qlm-input qlm-input-num', min: 1, max: 12, step: 1, value: num(it.maxRefs, 3), 'aria-label': '参考图上限',
            title: '单次参考图数量上限（接口默认 1-3，自定义接口可调大）',
            onChange: (e) => set('top', { maxRefs: Number(e.target.value) }),
          }),
          h('span', null, '张（接口默认 1-3）'))),
      h(parts.Hint, null, '参考图统一按接口契约传输；需要公网链接时，可在图片节点使用“转在线链接”。'),
      h(parts.Row, { label: '在线图库' },
        h('select', { className: 'qlm-select', 'aria-label': '在线图库', value: type === 'github' ? 'github' : 'imgbb', onChange: (e) => set('type', e.target.value) },
          h('option', { value: 'imgbb' }, 'ImgBB（默认）'), h('option', { value: 'github' }, 'GitHub（辅助）'))),
      renderHostFields(ctx, type)),
    h(parts.Group, { title: '压缩' },
      h(parts.Row, { label: '压缩' },
        h(parts.Check, { checked: comp.enabled !== false, label: ' 启用', onChange: (on) => set('compression', { enabled: on }) }),
        numIn('maxMB', num(comp.maxMB, 8), { min: 1, step: 1, title: '超过该大小(MB)才压缩' }, 'MB 起压'),
        numIn('maxEdge', num(comp.maxEdge, 2048), { min: 64, step: 1, title: '压缩后最长边像素' }, '最长边 px'),
        numIn('quality', num(comp.quality, 0.9), { min: 0.1, max: 1, step: 0.05, title: 'JPEG 质量 0-1' }, '质量'),
        h('select', { className: 'qlm-select', 'aria-label': '压缩格式', value: comp.format === 'jpeg' ? 'jpeg' : 'keep', onChange: (e) => set('compression', { format: e.target.value }) },
          h('option', { value: 'keep' }, '保持原格式'), h('option', { value: 'jpeg' }, '统一转 JPEG')))));
}

function renderHostFields(ctx, type) { return h(HostFields, { ctx, type }); }
function renderTransferSection(ctx) { return h(TransferPage, { ctx }); }

const prev = g.QLMUISettingsSections && typeof g.QLMUISettingsSections === 'object' ? g.QLMUISettingsSections : {};
g.QLMUISettingsSections = Object.assign(prev, { renderTransferSection, renderHostFields });
