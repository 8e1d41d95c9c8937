// The image-service page ("生图服务") and the language-model page ("LLM 服务")
// of the settings dialog. Every change edits the dialog's draft only; the
// connection tests go through the service API's "ping" and "llmTest"
// operations, which read the saved configuration.
//
// Publishes: QLMUISettingsSections.renderProvCards,
//   QLMUISettingsSections.renderLlmTab, QLMUISettingsSections.makeTestLlm.
// Reads (at call time, each optional): React, QLMUISettingsParts,
//   QLMSettingsLogic, QLMDefaultGenModel (wResolveDefaultGen),
//   QLMUISettingsModal (the dialog's dependency record through the page
//   context).

const g = globalThis;
const h = (...a) => g.React.createElement(...a);
const P = () => g.QLMUISettingsParts || {};
const L = () => g.QLMSettingsLogic;

function text(v) { return v == null ? '' : String(v); }
function hasBullet(v) { return typeof v === 'string' && v.includes('•'); }

const KIND_OPTIONS = [
  ['openai', 'OpenAI 兼容（像素 size，默认）'],
  ['gemini', 'Google Gemini / Nano Banana（比例 + K 档）'],
  ['doubao', '豆包 / Seedream（K 档或像素）'],
  ['custom', '自定义（请求体模板）'],
];
const AUTH_OPTIONS = [['bearer', 'Bearer（默认）'], ['header', '自定义 Header'], ['query', 'URL 参数'], ['none', '无鉴权']];
const ARM_MS = 3000;

function keyHint(desktop) {
  return desktop ? 'Key 保存在本机资料目录的 data.json（仅当前系统用户可读）' : 'Key 保存在本浏览器的本地存储';
}

// ------------------------------------------------------------------ image services

function useRowHover() {
  const R = g.React;
  const [hover, setHover] = R.useState('');
  R.useEffect(() => {
    const off = () => setHover('');
    g.addEventListener('blur', off);
    return () => g.removeEventListener('blur', off);
  }, []);
  return [hover, setHover];
}

function ModelRow({ p, m, isDefault, onPatch, onDefault, onDelete, armed, hovered, setHover, supportsQuality }) {
  const parts = P();
  const builtin = L().isBuiltinModel(m);
  return h('div', {
    className: 'qlm-modelrow' + (hovered ? ' is-rowhover' : ''), 'data-model': m.name,
    onPointerEnter: () => setHover(m.name), onPointerLeave: () => setHover(''),
  },
  h(parts.Switch, { on: m.visible !== false, title: m.name + '（开启=在生图节点下拉里可见）', onChange: (on) => onPatch({ visible: on }) }),
  h('span', { className: 'qlm-modelrow-name' }, m.name),
  isDefault
    ? h('span', { className: 'qlm-tag qlm-tag-on' }, '默认')
    : (m.visible !== false ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', title: '把「' + m.name + '」设为新建配置节点的默认模型', onClick: onDefault }, '设为默认') : null),
  h('button', {
    type: 'button', className: 'qlm-btn qlm-btn-sm qlm-quality' + (supportsQuality ? ' on' : ''), 'aria-pressed': !!supportsQuality,
    title: '该模型是否支持质量档位：点亮=节点里可选（快速/标准/高清/极高/最高）；熄灭=一律按「自动」发送，不发 quality',
    onClick: () => onPatch({ supportsQuality: !supportsQuality }),
  }, '质量'),
  h('select', {
    className: 'qlm-select qlm-select-sm', value: m.kind || '', 'aria-label': '模型分类',
    title: '该模型的厂商分类（决定请求体怎么发尺寸）；默认「跟随」服务商分类或用模型名规则自动判定',
    onChange: (e) => onPatch({ kind: e.target.value || undefined }),
  }, h('option', { value: '' }, '跟随'), ['openai', 'gemini', 'doubao', 'custom'].map((k) => h('option', { key: k, value: k }, k))),
  h('button', {
    type: 'button', className: 'qlm-btn qlm-btn-sm' + (armed ? ' is-armed qlm-btn-danger' : ''), disabled: builtin,
    title: builtin ? '内置模型不可删除' : (armed ? '再点一次确认删除' : '删除'),
    onClick: onDelete,
  }, armed ? '确认删除' : '删除'));
}

function ProvPage({ ctx }) {
  const R = g.React;
  const parts = P();
  const Lg = L();
  const { draft, setDraft, deps } = ctx;
  const providers = draft.providers || [];
  const [selId, setSelId] = R.useState(providers[0] ? providers[0].id : '');
  const [newModel, setNewModel] = R.useState({});
  const [newLayer, setNewLayer] = R.useState({});
  const [speed, setSpeed] = R.useState(null);
  const [tpl, setTpl] = R.useState({});
  const [rules, setRules] = R.useState({});
  const [msg, setMsg] = R.useState(null);
  const [armed, setArmed] = R.useState('');
  const armTimer = R.useRef(0);
  const [hover, setHover] = useRowHover();
  R.useEffect(() => () => clearTimeout(armTimer.current), []);

  const idx = Lg.providerIndex(draft, selId);
  const p = idx >= 0 ? providers[idx] : null;
  const say = (kind, t) => setMsg({ kind, text: t });
  const edit = (fn) => { if (p) setDraft((d) => Lg.updateProvider(d, p.id, fn)); };

  const addService = () => {
    const out = Lg.addService(draft, deps);
    const added = out.draft.providers[out.draft.providers.length - 1];
    setDraft((d) => Object.assign({}, d, { providers: (d.providers || []).concat([added]) }));
    setSelId(out.id);
  };

  const DG = g.QLMDefaultGenModel || {};
  const resolved = typeof DG.wResolveDefaultGen === 'function' ? DG.wResolveDefaultGen({ providers, defaultGen: draft.defaultGen }) : null;
  const supportsQuality = typeof deps.modelSupportsQuality === 'function' ? deps.modelSupportsQuality : (m) => !!(m && m.supportsQuality === true);

  const runSpeed = async () => {
    if (!p) return;
    const urls = Lg.pingTargets(p);
    if (!urls.length) { say('err', '请先填写至少一个服务器地址'); return; }
    setSpeed({ providerId: p.id, testing: true, view: null });
    try {
      const out = await deps.api('ping', { urls });
      setSpeed({ providerId: p.id, testing: false, view: Lg.pingView(out) });
    } catch (e) {
      setSpeed(null);
      say('err', '测速失败：' + parts.errText(e));
    }
  };

  const deleteModel = async (m) => {
    if (Lg.isBuiltinModel(m)) { say('err', '内置模型不能删除，只能隐藏'); return; }
    const wasArmed = armed === m.name;
    if (!wasArmed) {
      setArmed(m.name);
      clearTimeout(armTimer.current);
      armTimer.current = setTimeout(() => setArmed(''), ARM_MS);
      return;
    }
    setArmed('');
    clearTimeout(armTimer.current);
    const n = Lg.modelUseCount(ctx.nodes, m.name, 'gen');
    if (n > 0) {
      const ok = await parts.ask({
        title: '删除模型', okText: '删除',
        text: '该模型正在被 ' + n + ' 个生图节点使用。删除后这些节点将显示模型不可用，需要重新选择。\n\n确定删除「' + m.name + '」吗？',
      });
      if (!ok) return;
    }
    edit((cur) => Lg.removeModel(cur, m.name));
    say('ok', '已删除模型「' + m.name + '」');
  };

  const layerEdit = async (action, name) => {
    if (action === 'delete') {
      const pre = Lg.layerModelEdit(p, 'delete', name, deps);
      if (pre.error) { say('err', pre.error); return; }
      const n = Lg.modelUseCount(ctx.nodes, name, 'layer');
      const ok = await parts.ask({
        title: '删除分层模型', okText: '删除',
        text: n > 0
          ? '该模型正在被 ' + n + ' 个分层节点使用。删除后这些节点会显示模型不可用。\n\n确定删除「' + name + '」吗？'
          : '确定删除分层模型「' + name + '」吗？',
      });
      if (!ok) return;
    }
    const out = Lg.layerModelEdit(p, action, name, deps);
    if (out.error) { say('err', out.error); return; }
    edit(() => out.p);
    if (action === 'add') setNewLayer((s) => Object.assign({}, s, { [p.id]: '' }));
  };

  if (!p) {
    return h('div', { className: 'qlm-prov' },
      h(parts.Hint, null, '支持任意 OpenAI 兼容接口（/v1/images/generations 与 /v1/images/edits）。' + keyHint(ctx.isDesktop)),
      h('button', { type: 'button', className: 'qlm-btn', title: '添加一个生图服务商', onClick: addService }, '＋ 添加服务商'));
  }

  const addresses = Lg.addressesOf(p);
  const models = Array.isArray(p.models) ? p.models : [];
  const tplText = tpl[p.id] ? tpl[p.id].text : Lg.templateText(p);
  const tplErr = tpl[p.id] ? tpl[p.id].error : '';
  const rulesShown = rules[p.id] != null ? rules[p.id] : Lg.rulesText(p);
  const kind = ['openai', 'gemini', 'doubao', 'custom'].includes(p.kind) ? p.kind : 'openai';
  const auth = p.auth && typeof p.auth === 'object' ? p.auth : { type: 'bearer' };
  const authType = ['bearer', 'header', 'query', 'none'].includes(auth.type) ? auth.type : 'bearer';
  const speedView = speed && speed.providerId === p.id ? speed : null;

  return h('div', { className: 'qlm-prov', onScroll: () => setHover(''), onWheel: () => setHover('') },
    h(parts.Hint, null, '支持任意 OpenAI 兼容接口（/v1/images/generations 与 /v1/images/edits）。' + keyHint(ctx.isDesktop)),
    h('div', { className: 'qlm-prov-chips', role: 'tablist', 'aria-label': '服务商' },
      providers.map((x, i) => h('button', {
        key: x.id, type: 'button', role: 'tab', 'aria-selected': x.id === p.id,
        className: 'qlm-chip' + (x.id === p.id ? ' active' : ''),
        title: (x.name || '未命名服务') + '：' + (1 + (x.fallbacks || []).length) + ' 个地址 · ' + (x.models || []).length + ' 个模型',
        onClick: () => setSelId(x.id),
      }, x.name || '未命名服务', i === 0 ? h('span', { className: 'qlm-chip-badge' }, '主') : null)),
      h('button', { type: 'button', className: 'qlm-chip qlm-chip-add', title: '添加一个生图服务商', onClick: addService }, '＋ 添加服务商')),
    h(parts.Group, { title: '服务' },
      h('div', { className: 'qlm-prov-head' },
        h('input', { className: 'qlm-input', value: p.name || '', placeholder: '服务名称', 'aria-label': '服务名称', onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { name: v })); } }),
        h('span', { className: 'qlm-tag' }, idx === 0 ? '主服务' : '备用服务'),
        h('span', { className: 'qlm-sethint' }, (1 + (p.fallbacks || []).length) + ' 地址 · ' + models.length + ' 模型'),
        idx > 0 ? h('button', { type: 'button', className: 'qlm-btn', title: '移到第一位，作为默认服务', onClick: () => setDraft((d) => Lg.moveServiceFirst(d, p.id)) }, '设为默认') : null,
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => { setDraft((d) => Lg.deleteService(d, p.id)); setSelId(''); } }, '删除服务'))),
    h(parts.Group, { title: '服务器地址', desc: '多条自动切换' },
      addresses.map((a, i) => h('div', { key: i, className: 'qlm-addrrow' },
        h('span', { className: 'qlm-tag' }, i === 0 ? '主' : '备' + i),
        h('input', {
          className: 'qlm-input', value: a, 'aria-label': i === 0 ? '主地址' : '备用地址 ' + i,
          placeholder: i === 0 ? '服务器地址，如 https://api.example.com/v1' : '备用地址（可选）',
          onChange: (e) => { const v = e.target.value; edit((c) => Lg.setAddress(c, i, v)); },
        }),
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-icon', title: '删除该地址', onClick: () => edit((c) => Lg.deleteAddress(c, i)) }, '✕'))),
      h('div', { className: 'qlm-set-actions' },
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => edit((c) => Lg.addAddress(c)) }, '＋ 添加地址'),
        h('button', { type: 'button', className: 'qlm-btn', title: '并发测速所有地址并排序', disabled: !!(speedView && speedView.testing), onClick: runSpeed },
          speedView && speedView.testing ? '⏳ 测速中…' : '测速')),
      speedView && speedView.view ? h('div', { className: 'qlm-speed' },
        speedView.view.rows.map((r) => h('div', { key: r.url, className: 'qlm-speed-row' + (r.ok ? '' : ' is-fail') },
          h('span', { className: 'qlm-speed-ms', title: r.title }, r.timeText),
          h('span', { className: 'qlm-speed-url' }, r.url),
          r.ok ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', title: '设为默认（移到第一位）', onClick: () => edit((c) => Lg.makeAddressDefault(c, r.url)) }, '设默认') : null)),
        speedView.view.notes.map((n) => h('div', { key: n, className: 'qlm-sethint' }, n))) : null),
    h(parts.Group, { title: '接口路径' },
      h(parts.Row, { label: '生图 / 编辑' },
        h('input', { className: 'qlm-input', value: p.genPath || '', placeholder: '生图路径，默认 /images/generations', 'aria-label': '生图路径', onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { genPath: v })); } }),
        h('input', { className: 'qlm-input', value: p.editPath || '', placeholder: '编辑路径，默认 /images/edits', 'aria-label': '编辑路径', onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { editPath: v })); } }))),
    h(parts.Group, { title: 'API Key' },
      (p.keys || []).map((k, j) => h('div', { key: k.id || j, className: 'qlm-keyrow' },
        h('input', {
          className: 'qlm-input qlm-keyrow-name', value: k.name || '', placeholder: '分组名（如 日常 key）', 'aria-label': '分组名',
          onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { keys: c.keys.map((x, jj) => (jj === j ? Object.assign({}, x, { name: v }) : x)) })); },
        }),
        h('input', {
          className: 'qlm-input qlm-keyrow-value', type: 'password', autoComplete: 'off', spellCheck: false, 'data-key-id': k.id,
          value: hasBullet(k.value) ? '' : text(k.value), 'aria-label': 'API Key',
          placeholder: k.filled && k.masked ? '当前: ' + k.masked + '（留空保持不变）' : '粘贴 API Key',
          onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { keys: c.keys.map((x, jj) => (jj === j ? Object.assign({}, x, { value: v }) : x)) })); },
        }),
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-icon', title: '删除分组', onClick: () => edit((c) => Object.assign({}, c, { keys: c.keys.filter((_, jj) => jj !== j) })) }, '✕'))),
      h('button', { type: 'button', className: 'qlm-btn', onClick: () => edit((c) => Object.assign({}, c, { keys: (c.keys || []).concat([Lg.newKeyGroup(deps)]) })) }, '＋ 添加 Key 分组')),
    h(parts.Group, { title: '认证', desc: '缺省 Bearer；部分中转站要自定义 Header 或 URL 参数' },
      h(parts.Row, { label: '方式' },
        h('select', {
          className: 'qlm-select', 'aria-label': '认证方式', value: authType,
          onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { auth: Object.assign({}, c.auth, { type: v }) })); },
        }, AUTH_OPTIONS.map(([v, l]) => h('option', { key: v, value: v }, l))),
        authType === 'header' ? h('input', { className: 'qlm-input', value: auth.headerName || '', placeholder: 'Header 名，如 x-api-key（默认）', 'aria-label': 'Header 名', onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { auth: Object.assign({}, c.auth, { type: 'header', headerName: v }) })); } }) : null,
        authType === 'query' ? h('input', { className: 'qlm-input', value: auth.queryName || '', placeholder: '参数名，如 key（默认）', 'aria-label': '参数名', onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { auth: Object.assign({}, c.auth, { type: 'query', queryName: v }) })); } }) : null)),
    h(parts.Group, { title: '请求分类', desc: '决定请求体怎么发尺寸' },
      h(parts.Row, { label: '厂商' },
        h('select', {
          className: 'qlm-select', 'aria-label': '厂商类型', value: kind,
          onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { kind: v })); },
        }, KIND_OPTIONS.map(([v, l]) => h('option', { key: v, value: v }, l)))),
      h('details', { className: 'qlm-set-fold', open: kind === 'custom' || !!tplErr || undefined },
        h('summary', null, '模型名规则（JSON，高级）'),
        kind === 'custom' ? h(R.Fragment, null,
          h(parts.Hint, null, '请求体模板（JSON）。占位符：$model $prompt $n $size $ratio $ratio_x $res $res_k $width $height'),
          h('textarea', {
            className: 'qlm-textarea qlm-mono', rows: 4, 'aria-label': '请求体模板', value: tplText, spellCheck: false,
            onChange: (e) => {
              const v = e.target.value;
              const out = Lg.applyTemplateText(p, v);
              setTpl((s) => Object.assign({}, s, { [p.id]: { text: v, error: out.error } }));
              if (!out.error) edit((c) => Lg.applyTemplateText(c, v).p);
            },
          }),
          tplErr ? h('div', { className: 'qlm-seterr' }, tplErr) : null) : null,
        h(parts.Hint, null, '模型名规则（JSON 数组，如 [{"match":"^gemini.*image","kind":"gemini"}]；命中即按该分类发送）'),
        h('textarea', {
          className: 'qlm-textarea qlm-mono', rows: 3, 'aria-label': '模型名规则', value: rulesShown, spellCheck: false,
          onChange: (e) => {
            const v = e.target.value;
            setRules((s) => Object.assign({}, s, { [p.id]: v }));
            const out = Lg.applyRulesText(p, v);
            if (out.applied) edit((c) => Lg.applyRulesText(c, v).p);
          },
        }))),
    h(parts.Group, { title: '模型', desc: '生图节点下拉只显示可见项' },
      models.length
        ? models.map((m) => h(ModelRow, {
          key: m.name, p, m, armed: armed === m.name, hovered: hover === m.name, setHover, supportsQuality: supportsQuality(m),
          isDefault: !!(resolved && resolved.providerId === p.id && resolved.model === m.name),
          onPatch: (patch) => edit((c) => Lg.patchModel(c, m.name, patch)),
          onDefault: () => setDraft((d) => Object.assign({}, d, { defaultGen: { providerId: p.id, model: m.name, keyGroup: p.keys && p.keys[0] ? p.keys[0].id : '' } })),
          onDelete: () => deleteModel(m),
        }))
        : h(parts.Hint, null, '暂无模型 · 手动添加'),
      h('div', { className: 'qlm-set-actions' },
        h('input', {
          className: 'qlm-input', placeholder: '手动添加模型名', 'aria-label': '手动添加模型名', value: newModel[p.id] || '',
          onChange: (e) => { const v = e.target.value; setNewModel((s) => Object.assign({}, s, { [p.id]: v })); },
          onKeyDown: (e) => { if (e.key === 'Enter') { edit((c) => Lg.addModel(c, newModel[p.id])); setNewModel((s) => Object.assign({}, s, { [p.id]: '' })); } },
        }),
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => { edit((c) => Lg.addModel(c, newModel[p.id])); setNewModel((s) => Object.assign({}, s, { [p.id]: '' })); } }, '＋ 添加'))),
    ctx.privateTools ? h(parts.Group, { title: '分层模型', desc: '分层节点下拉只显示可见项，与生图模型清单互不影响', className: 'qlm-layer-models' },
      (p.layerModels || []).length
        ? (p.layerModels || []).map((m) => {
          const builtin = Lg.isBuiltinModel(m);
          return h('div', { key: m.name, className: 'qlm-modelrow', 'data-model': m.name },
            h(parts.Switch, {
              on: m.visible !== false, disabled: builtin, title: builtin ? '内置分层模型，始终可用' : '开启=在分层节点里可见',
              onChange: (on) => layerEdit(on ? 'show' : 'hide', m.name),
            }),
            h('span', { className: 'qlm-modelrow-name' }, m.name),
            h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', 'aria-label': '删除分层模型', title: '删除分层模型', onClick: () => layerEdit('delete', m.name) }, '✕'));
        })
        : h(parts.Hint, null, '暂无分层模型'),
      h('div', { className: 'qlm-set-actions' },
        h('input', {
          className: 'qlm-input', placeholder: '手动添加分层模型名（如 doubao-seedream-5-0-pro-260628）', 'aria-label': '手动添加分层模型名', value: newLayer[p.id] || '',
          onChange: (e) => { const v = e.target.value; setNewLayer((s) => Object.assign({}, s, { [p.id]: v })); },
        }),
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => layerEdit('add', newLayer[p.id] || '') }, '＋ 添加'))) : null,
    h(parts.Msg, { text: msg && msg.text, kind: msg && msg.kind }));
}

// ------------------------------------------------------------------ language-model channels

// The "测试" button's run: answers {ok, text} for the channel's message line.
export function makeTestLlm({ api, getDraft, getConfig }) {
  return async function testLlm(channel, keyId, model) {
    const Lg = L();
    if (Lg.llmDraftDiffers(getDraft(), getConfig())) return { ok: false, text: Lg.UNSAVED_TEST };
    const pre = Lg.singleTestPrecheck(channel);
    if (pre) return { ok: false, text: pre };
    const keys = Array.isArray(channel.keys) ? channel.keys : [];
    const key = keys.find((k) => k.id === keyId) || keys[0];
    const chosen = text(model) || Lg.channelModelOf(channel);
    try {
      if (typeof api !== 'function') throw new Error('服务接口未就绪');
      const out = await api('llmTest', { providerId: channel.id, keyId: key ? key.id : '', model: chosen, mode: 'single' });
      return Lg.singleTestText(out, chosen);
    } catch (e) {
      return { ok: false, text: '✗ 测试失败：' + P().errText(e) };
    }
  };
}

function ChannelCard({ ch, ctx, isDefault, testLlm }) {
  const R = g.React;
  const parts = P();
  const Lg = L();
  const { setDraft, deps } = ctx;
  const [newAddr, setNewAddr] = R.useState('');
  const [newKey, setNewKey] = R.useState({ name: '', value: '' });
  const [newModel, setNewModel] = R.useState('');
  const [keyId, setKeyId] = R.useState('');
  const [model, setModel] = R.useState('');
  const [test, setTest] = R.useState({ busy: false, ok: false, text: '' });
  const [allTest, setAllTest] = R.useState({ busy: false, lines: [] });
  const edit = (fn) => setDraft((d) => Lg.updateChannel(d, ch.id, fn));
  const keys = Array.isArray(ch.keys) ? ch.keys : [];
  const models = Array.isArray(ch.models) ? ch.models : [];
  const addresses = Lg.channelAddresses(ch);
  const shownKey = keys.some((k) => k.id === keyId) ? keyId : (keys[0] ? keys[0].id : '');
  const defModel = Lg.channelModelOf(ch);
  const shownModel = models.some((m) => m.name === model) ? model : defModel;

  const addAddr = () => { edit((c) => Lg.appendChannelAddress(c, newAddr)); setNewAddr(''); };
  const runAll = async () => {
    if (Lg.llmDraftDiffers(ctx.draft, ctx.config)) { setAllTest({ busy: false, lines: [{ ok: false, text: Lg.UNSAVED_TEST }] }); return; }
    if (!keys.length) { setAllTest({ busy: false, lines: [{ ok: false, text: '该渠道还没有 Key，请先添加' }] }); return; }
    setAllTest({ busy: true, lines: [] });
    try {
      const out = await deps.api('llmTest', { providerId: ch.id, keyId: shownKey || keys[0].id, mode: 'all' });
      setAllTest({ busy: false, lines: Lg.allTestLines(out) });
    } catch (e) {
      setAllTest({ busy: false, lines: [{ ok: false, text: '✗ ' + parts.errText(e) }] });
    }
  };
  const runTest = async () => {
    setTest({ busy: true, ok: false, text: '测试中…（连接 + Key + 模型）' });
    const out = await testLlm(ch, shownKey, shownModel);
    setTest({ busy: false, ok: out.ok, text: out.text });
  };

  return h('div', { className: 'qlm-llm-card' + (isDefault ? ' is-default' : ''), 'data-channel': ch.id },
    h('div', { className: 'qlm-llm-head' },
      h('input', { className: 'qlm-input', value: ch.name || '', placeholder: '渠道名称', 'aria-label': '渠道名称', onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { name: v })); } }),
      isDefault
        ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm qlm-btn-primary', title: '当前默认渠道（润色用）' }, '✓ 默认')
        : h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', title: '设为默认渠道', onClick: () => setDraft((d) => Lg.updateLlm(d, { defaultProviderId: ch.id })) }, '设为默认'),
      h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', title: '删除该渠道', onClick: () => setDraft((d) => Lg.deleteChannel(d, ch.id)) }, '删除')),
    h('div', { className: 'qlm-llm-sec', title: '可填多个；第一行是主地址。地址填到 /v1 为止，不要带 /chat/completions —— 应用会自动拼接口路径' },
      h('span', { className: 'qlm-setlabel' }, '地址'),
      addresses.map((a, i) => h('div', { key: i, className: 'qlm-addrrow' },
        h('span', { className: 'qlm-tag' }, i === 0 ? '主' : '备' + i),
        h('input', {
          className: 'qlm-input', value: a, 'aria-label': i === 0 ? 'Base URL' : '备用地址 ' + i,
          placeholder: i === 0 ? 'https://api.example.com/v1' : '备用地址',
          onChange: (e) => { const v = e.target.value; edit((c) => Lg.setAddress(c, i, v)); },
        }),
        i > 0 ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', title: '设为主地址（润色优先使用）', onClick: () => edit((c) => Lg.makeChannelMain(c, i)) }, '设为主') : null,
        i > 0 ? h('button', { type: 'button', className: 'qlm-btn qlm-btn-icon', title: '删除该地址', onClick: () => edit((c) => Lg.removeChannelAddress(c, i)) }, '×') : null)),
      h('div', { className: 'qlm-set-actions' },
        h('input', {
          className: 'qlm-input', value: newAddr, placeholder: '备用地址（可选），回车添加', 'aria-label': '备用地址（可选）',
          onChange: (e) => setNewAddr(e.target.value), onKeyDown: (e) => { if (e.key === 'Enter') addAddr(); },
        }),
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', onClick: addAddr }, '＋ 地址'),
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', disabled: allTest.busy, onClick: runAll }, allTest.busy ? '测试中…' : '测全部地址')),
      allTest.lines.length ? h('div', { className: 'qlm-llm-lines' }, allTest.lines.map((l, i) => h('div', { key: i, className: l.ok ? 'qlm-setok' : 'qlm-seterr' }, l.text))) : null),
    h('div', { className: 'qlm-llm-sec', title: '可填多个 Key；测试时可选择用哪个' },
      h('span', { className: 'qlm-setlabel' }, 'Key'),
      keys.map((k, j) => h('div', { key: k.id || j, className: 'qlm-keyrow' },
        h('input', {
          className: 'qlm-input qlm-keyrow-name', value: k.name || '', placeholder: '名称', title: 'Key 名称', 'aria-label': 'Key 名称',
          onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { keys: c.keys.map((x, jj) => (jj === j ? Object.assign({}, x, { name: v }) : x)) })); },
        }),
        h('input', {
          className: 'qlm-input qlm-keyrow-value', type: 'password', autoComplete: 'off', spellCheck: false, 'data-key-id': k.id,
          value: hasBullet(k.value) ? '' : text(k.value), 'aria-label': 'API Key',
          placeholder: k.filled && k.masked ? '已保存 ' + k.masked + '（留空保持不变，重新输入覆盖）' : 'API Key',
          onChange: (e) => { const v = e.target.value; edit((c) => Object.assign({}, c, { keys: c.keys.map((x, jj) => (jj === j ? Object.assign({}, x, { value: v }) : x)) })); },
        }),
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-icon', title: '删除该 Key', onClick: () => edit((c) => Object.assign({}, c, { keys: c.keys.filter((_, jj) => jj !== j) })) }, '×'))),
      h('div', { className: 'qlm-keyrow' },
        h('input', { className: 'qlm-input qlm-keyrow-name', value: newKey.name, placeholder: '名称', 'aria-label': '新 Key 名称', onChange: (e) => setNewKey({ name: e.target.value, value: newKey.value }) }),
        h('input', { className: 'qlm-input qlm-keyrow-value', type: 'password', autoComplete: 'off', value: newKey.value, placeholder: '新 API Key', 'aria-label': '新 API Key', onChange: (e) => setNewKey({ name: newKey.name, value: e.target.value }) }),
        h('button', {
          type: 'button', className: 'qlm-btn qlm-btn-sm',
          onClick: () => { if (!newKey.value.trim()) return; edit((c) => Lg.addChannelKey(c, newKey.name, newKey.value, deps)); setNewKey({ name: '', value: '' }); },
        }, '＋ Key'))),
    h('div', { className: 'qlm-llm-sec', title: '点模型名切换默认（✓）；润色用默认模型' },
      h('span', { className: 'qlm-setlabel' }, '模型'),
      models.length
        ? h('div', { className: 'qlm-llm-models' }, models.map((m) => h('span', { key: m.name, className: 'qlm-chip' + (m.name === ch.defaultModel ? ' active' : '') },
          h('button', { type: 'button', className: 'qlm-chip-name', onClick: () => edit((c) => Lg.setChannelDefaultModel(c, m.name)) }, (m.name === ch.defaultModel ? '✓ ' : '') + m.name),
          h('button', { type: 'button', className: 'qlm-chip-x', title: '删除该模型', 'aria-label': '删除该模型', onClick: () => edit((c) => Lg.removeChannelModel(c, m.name)) }, '×'))))
        : h(parts.Hint, null, '暂无模型 · 在下方添加'),
      h('div', { className: 'qlm-set-actions' },
        h('input', {
          className: 'qlm-input', value: newModel, placeholder: '模型名（如 qwen-max），回车添加', 'aria-label': '模型名',
          onChange: (e) => setNewModel(e.target.value),
          onKeyDown: (e) => { if (e.key === 'Enter') { edit((c) => Lg.addChannelModel(c, newModel)); setNewModel(''); } },
        }),
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-sm', onClick: () => { edit((c) => Lg.addChannelModel(c, newModel)); setNewModel(''); } }, '＋ 模型'))),
    h('div', { className: 'qlm-llm-test' },
      h('select', { className: 'qlm-select', 'aria-label': '测试用 Key', value: shownKey, onChange: (e) => setKeyId(e.target.value) },
        keys.length ? keys.map((k) => h('option', { key: k.id, value: k.id }, (k.name || 'Key') + (k.filled ? '' : '（新）')))
          : h('option', { value: '' }, '（无 Key，先添加）')),
      h('select', { className: 'qlm-select', 'aria-label': '测试用模型', value: shownModel, onChange: (e) => setModel(e.target.value) },
        models.length ? models.map((m) => h('option', { key: m.name, value: m.name }, m.name)) : h('option', { value: '' }, '（无模型，先添加）')),
      h('button', { type: 'button', className: 'qlm-btn', disabled: test.busy, onClick: runTest }, test.busy ? '测试中…' : '测试')),
    test.text ? h('div', { className: 'qlm-llm-msg ' + (test.busy ? 'qlm-sethint' : test.ok ? 'qlm-setok' : 'qlm-seterr') }, test.text) : null);
}

function LlmPage({ ctx }) {
  const R = g.React;
  const parts = P();
  const Lg = L();
  const { draft, setDraft, deps } = ctx;
  const llm = draft.llm || { providers: [] };
  const channels = Array.isArray(llm.providers) ? llm.providers : [];
  const def = Lg.defaultChannelOf(llm);
  const live = R.useRef(ctx);
  live.current = ctx;
  const testLlm = R.useMemo(() => makeTestLlm({ api: deps.api, getDraft: () => live.current.draft, getConfig: () => live.current.config }), [deps.api]);
  return h('div', { className: 'qlm-llm' },
    channels.length
      ? channels.map((ch) => h(ChannelCard, { key: ch.id, ch, ctx, isDefault: !!def && def.id === ch.id, testLlm }))
      : h(parts.Hint, null, '暂无渠道 · 点击下方「＋ 添加渠道」创建'),
    h('button', { type: 'button', className: 'qlm-btn', onClick: () => setDraft((d) => Lg.addChannel(d, deps)) }, '＋ 添加渠道'),
    h(parts.Group, { title: '默认润色指令' },
      h('textarea', {
        className: 'qlm-textarea qlm-llm-instruction', value: llm.defaultInstruction || '', 'aria-label': '默认润色指令',
        onChange: (e) => { const v = e.target.value; setDraft((d) => Lg.updateLlm(d, { defaultInstruction: v })); },
      }),
      ctx.llmWarn ? h('div', { className: 'qlm-seterr qlm-llm-warn', role: 'alert' }, ctx.llmWarn) : null,
      h(parts.Hint, null, '流程可不经过 LLM（直接连生图）；节点未填指令时用此模板。')));
}

function renderProvCards(ctx) { return h(ProvPage, { ctx }); }
function renderLlmTab(ctx) { return h(LlmPage, { ctx }); }

const prev = g.QLMUISettingsSections && typeof g.QLMUISettingsSections === 'object' ? g.QLMUISettingsSections : {};
g.QLMUISettingsSections = Object.assign(prev, { renderProvCards, renderLlmTab, makeTestLlm });
