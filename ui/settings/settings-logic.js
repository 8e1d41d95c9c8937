// The settings dialog's rules without any drawing: the draft made from the
// masked configuration when the dialog opens, the edit operations the pages
// apply to it (services, addresses, models, channels, keys, size presets,
// hotkeys, extra headers), the checks before a save, the payload handed to
// the service API's "config" operation, the texts of the connection tests,
// the plugin-page bookkeeping and the leave-and-reload path that never drops
// unwritten data. Every edit answers a new draft and leaves the old one as it
// was, so the pages can compare records by identity.
//
// Publishes: QLMSettingsLogic.
// Reads (at call time, each optional): QLMConfigModel (HOTKEY_DEFAULTS and the
//   clamp constants), QLMStorageConfigShape (model-list normalisers),
//   QLMDefaultGenModel (default generation choice), QLMGenerationSizes
//   (RATIOS), QLMGenerationRequestShape (DEFAULT_RULES, checkRulePattern),
//   QLMNodeTypes (uid), QLMImageServices (BUILTIN_LAYER_MODEL, W_SHAPE_KINDS),
//   QLMUIApearance (normalize), QLMStorageFile (flushAll, lastError),
//   QLMRuntimePluginLoader (compareVersions).

const KEEP = '__KEEP__';
const CLEAR = '__CLEAR__';
const DEFAULT_SHAPE_TPL = '{\n  "model": "$model",\n  "prompt": "$prompt",\n  "image_config": { "image_size": "$res_k", "aspect_ratio": "$ratio" }\n}';
const DEFAULT_GEN_PATH = '/images/generations';
const DEFAULT_EDIT_PATH = '/images/edits';
const STALL_DEFAULT = 300000;

const g = globalThis;

function text(v) { return v == null ? '' : String(v); }
function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
function clone(v) {
  if (v === undefined) return undefined;
  try { return JSON.parse(JSON.stringify(v)); } catch { return undefined; }
}
function hasBullet(v) { return typeof v === 'string' && v.includes('•'); }

// A dependency from the injected record, else from the module that owns it.
function pick(deps, name, fallback) {
  const d = deps && deps[name];
  if (d !== undefined && d !== null) return d;
  return typeof fallback === 'function' ? fallback() : fallback;
}

function configModel() { return g.QLMConfigModel || {}; }
function hotkeyDefaults(deps) {
  return pick(deps, 'HOTKEY_DEFAULTS', () => configModel().HOTKEY_DEFAULTS || {});
}
function constants(deps) {
  const M = configModel();
  const n = (name, def) => {
    const v = pick(deps, name, () => M[name]);
    return typeof v === 'number' && Number.isFinite(v) ? v : def;
  };
  return {
    concMin: n('GEN_CONCURRENCY_MIN', 1), concMax: n('GEN_CONCURRENCY_MAX', 16), concDefault: n('GEN_CONCURRENCY_DEFAULT', 4),
    stallMin: n('TASK_STALL_END_MIN', 60000), stallMax: n('TASK_STALL_END_MAX', 3600000),
  };
}

let shapeCache = null;
function shapeFns() {
  if (shapeCache) return shapeCache;
  const S = g.QLMStorageConfigShape;
  if (!S || typeof S.create !== 'function') return null;
  const svc = g.QLMImageServices || {};
  try {
    shapeCache = S.create({
      W_SHAPE_KINDS: svc.W_SHAPE_KINDS || ['openai', 'gemini', 'doubao', 'custom'],
      BUILTIN_LAYER_MODEL: svc.BUILTIN_LAYER_MODEL || 'doubao-seedream-5-0-pro-260628',
    });
  } catch { shapeCache = null; }
  return shapeCache;
}
function normModels(deps, list) {
  const f = pick(deps, 'wNormalizeImageModels', () => (shapeFns() || {}).wNormalizeImageModels);
  return typeof f === 'function' ? f(list) : (Array.isArray(list) ? clone(list) : []);
}
function normLayerModels(deps, list) {
  const f = pick(deps, 'wNormalizeLayerModels', () => (shapeFns() || {}).wNormalizeLayerModels);
  return typeof f === 'function' ? f(list) : (Array.isArray(list) ? clone(list) : []);
}
function shapeProviderFields(deps, p) {
  const f = pick(deps, 'wShapeProviderFields', () => (shapeFns() || {}).wShapeProviderFields);
  if (typeof f === 'function') return f(p);
  const out = {};
  for (const k of ['kind', 'auth', 'requestShape', 'modelRules']) if (p && p[k] !== undefined) out[k] = clone(p[k]);
  return out;
}
function builtinLayerModel(deps) {
  return text(pick(deps, 'BUILTIN_LAYER_MODEL', () => (g.QLMImageServices || {}).BUILTIN_LAYER_MODEL)) || 'doubao-seedream-5-0-pro-260628';
}
function builtinRatios(deps) {
  const r = pick(deps, 'RATIOS', () => (g.QLMGenerationSizes || {}).RATIOS);
  return Array.isArray(r) ? clone(r) : [];
}
function defaultRules() {
  const r = (g.QLMGenerationRequestShape || {}).DEFAULT_RULES;
  return Array.isArray(r) ? clone(r) : [];
}
function newId(deps, prefix) {
  const f = pick(deps, 'uid', () => (g.QLMNodeTypes || {}).uid);
  if (typeof f === 'function') {
    try { return f(prefix); } catch { /* below */ }
  }
  return prefix + Date.now() + '_' + Math.floor(Math.random() * 1000000);
}
function defaultGenModule() { return g.QLMDefaultGenModel || {}; }

// ------------------------------------------------------------------ the draft

function defaultTransfer() {
  return {
    mode: 'base64',
    imageHost: {
      type: 'github',
      github: { owner: '', repo: '', branch: 'main', dir: 'tmp-refs', token: '', retentionHours: 24 },
      imgbb: { key: '' },
      generic: { uploadUrl: '', method: 'POST', auth: { type: 'none', token: '', headerName: '' }, fileField: 'image', urlPath: 'data.url', headers: {} },
    },
    compression: { enabled: true, maxMB: 8, maxEdge: 2048, quality: 0.9, format: 'keep' },
  };
}

// Key records of the draft carry what the masked form says about the stored
// value (filled, masked) and the text the user typed (value, empty at first).
function draftKey(k) {
  const rec = isObj(k) ? clone(k) : {};
  rec.value = '';
  return rec;
}

export function buildDraft(config, deps) {
  const cfg = isObj(config) ? config : {};
  const providers = (Array.isArray(cfg.providers) ? cfg.providers : []).filter(isObj).map((p) => {
    const out = clone(p);
    out.keys = (Array.isArray(p.keys) ? p.keys : []).map(draftKey);
    out.fallbacks = Array.isArray(p.fallbacks) ? p.fallbacks.map(text) : [];
    out.models = normModels(deps, p.models);
    out.layerModels = normLayerModels(deps, p.layerModels);
    return out;
  });
  const llmIn = isObj(cfg.llm) ? cfg.llm : null;
  const llm = llmIn
    ? {
      providers: (Array.isArray(llmIn.providers) ? llmIn.providers : []).filter(isObj).map((c) => {
        const out = clone(c);
        out.keys = (Array.isArray(c.keys) ? c.keys : []).map(draftKey);
        out.fallbacks = Array.isArray(c.fallbacks) ? c.fallbacks.map(text) : [];
        out.models = Array.isArray(c.models) ? clone(c.models) : [];
        return out;
      }),
      defaultProviderId: text(llmIn.defaultProviderId),
      defaultInstruction: text(llmIn.defaultInstruction),
    }
    : { providers: [], defaultProviderId: '', defaultInstruction: '' };
  const canvas = Object.assign({ hotkeys: clone(hotkeyDefaults(deps)) || {}, sizePresets: builtinRatios(deps) },
    isObj(cfg.canvas) ? clone(cfg.canvas) : {});
  return {
    providers,
    defaultGen: isObj(cfg.defaultGen) ? clone(cfg.defaultGen) : null,
    imgbbKey: '',
    imgbbMasked: text(isObj(cfg.imgbb) ? cfg.imgbb.masked : ''),
    it: isObj(cfg.imageTransfer) ? clone(cfg.imageTransfer) : defaultTransfer(),
    retention: isObj(cfg.outputsRetention) ? clone(cfg.outputsRetention) : { enabled: true, maxFiles: 500, maxDays: 15 },
    llm,
    sec: { password: '', hasPassword: !!(isObj(cfg.security) && cfg.security.hasPassword), clear: false },
    canvas,
    webhook: Object.assign({ enabled: false, url: '' }, isObj(cfg.webhook) ? clone(cfg.webhook) : {}),
    server: isObj(cfg.server) ? clone(cfg.server) : {},
  };
}

// ------------------------------------------------------------------ checks before saving

export function defaultChannelOf(llm) {
  const list = llm && Array.isArray(llm.providers) ? llm.providers : [];
  return list.find((c) => c && c.id && c.id === llm.defaultProviderId) || list[0] || null;
}

// The default language-model channel, when it has an address, must be
// usable for polishing: answers the warning that stops the save, or ''.
export function llmSaveWarning(draft) {
  const ch = defaultChannelOf(draft && draft.llm);
  if (!ch) return '';
  const base = text(ch.baseUrl).trim();
  if (!base) return '';
  const name = text(ch.name).trim() || '默认渠道';
  if (!/^https?:\/\//i.test(base)) return '⚠ 「' + name + '」的 Base URL 需以 http:// 或 https:// 开头，请修正后再保存';
  const keys = Array.isArray(ch.keys) ? ch.keys : [];
  const hasKey = keys.some((k) => k && ((text(k.value).trim() && !hasBullet(k.value)) || k.filled));
  if (!hasKey) return '⚠ 「' + name + '」已填 Base URL 但未配置 Key，润色将无法使用';
  const models = Array.isArray(ch.models) ? ch.models.filter((m) => m && text(m.name).trim()) : [];
  if (!text(ch.defaultModel).trim() && !models.length) return '⚠ 「' + name + '」已填 Base URL 但未设置默认模型，润色将无法使用';
  return '';
}

// ------------------------------------------------------------------ the payload

function clampNum(v, lo, hi, fallback) {
  const n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() ? Number(v) : NaN);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

function typedOrKeep(v) {
  const s = text(v).trim();
  if (!s || hasBullet(s)) return KEEP;
  return s;
}

// A channel id for the payload: its own, else "l" + its position when no
// other channel has that id, else a fresh one. Stored channels are matched by
// id when saving, so an id must never stand for two channels.
function channelIds(channels, deps) {
  const taken = new Set(channels.map((c) => text(c && c.id)).filter(Boolean));
  return channels.map((c, i) => {
    const own = text(c && c.id);
    if (own) return own;
    let id = 'l' + i;
    if (taken.has(id)) id = newId(deps, 'l');
    taken.add(id);
    return id;
  });
}

export function buildPayload(draft, deps) {
  const d = isObj(draft) ? draft : {};
  const C = constants(deps);
  const providers = (Array.isArray(d.providers) ? d.providers : []).map((p) => Object.assign({
    id: p.id,
    name: p.name,
    baseUrl: text(p.baseUrl),
    fallbacks: Array.isArray(p.fallbacks) ? p.fallbacks.map(text) : [],
    genPath: text(p.genPath),
    editPath: text(p.editPath),
    keys: (Array.isArray(p.keys) ? p.keys : []).map((k) => ({ id: k.id, name: k.name, source: 'literal', value: typedOrKeep(k.value) })),
    models: normModels(deps, p.models),
    layerModels: normLayerModels(deps, p.layerModels),
  }, shapeProviderFields(deps, p)));
  const DG = defaultGenModule();
  let defaultGen = null;
  if (typeof DG.wNormalizeDefaultGen === 'function') defaultGen = DG.wNormalizeDefaultGen({ providers }, d.defaultGen);
  else if (isObj(d.defaultGen)) defaultGen = clone(d.defaultGen);
  const imgbb = text(d.imgbbKey).trim();
  const llmIn = isObj(d.llm) ? d.llm : { providers: [] };
  const channelsIn = Array.isArray(llmIn.providers) ? llmIn.providers : [];
  const ids = channelIds(channelsIn, deps);
  const channels = channelsIn.map((c, i) => ({
    id: ids[i],
    name: text(c.name) || '渠道 ' + (i + 1),
    baseUrl: text(c.baseUrl).trim(),
    fallbacks: (Array.isArray(c.fallbacks) ? c.fallbacks : []).map((f) => text(f).trim()).filter(Boolean),
    keys: (Array.isArray(c.keys) ? c.keys : []).map((k, j) => ({
      id: text(k.id) || 'lk' + i + '_' + j,
      name: text(k.name) || 'Key ' + (j + 1),
      value: typedOrKeep(k.value),
    })),
    models: (Array.isArray(c.models) ? c.models : []).filter((m) => m && text(m.name).trim()).map((m) => ({ name: text(m.name).trim(), default: !!m.default })),
    defaultModel: text(c.defaultModel).trim(),
  }));
  const defaultProviderId = channels.some((c) => c.id === text(llmIn.defaultProviderId))
    ? text(llmIn.defaultProviderId) : (channels[0] ? channels[0].id : '');
  const sec = isObj(d.sec) ? d.sec : {};
  let password = '';
  if (sec.clear) password = CLEAR;
  else if (text(sec.password).trim()) password = text(sec.password).trim();
  else if (sec.hasPassword) password = KEEP;
  const cv = isObj(d.canvas) ? d.canvas : {};
  const A = g.QLMUIApearance;
  const appearance = A && typeof A.normalize === 'function' ? A.normalize({ canvas: { appearance: cv.appearance } }) : clone(cv.appearance);
  const presets = Array.isArray(cv.sizePresets) && cv.sizePresets.length ? clone(cv.sizePresets) : builtinRatios(deps);
  const canvas = {
    hotkeys: Object.assign({}, hotkeyDefaults(deps), isObj(cv.hotkeys) ? cv.hotkeys : {}),
    appearance,
    sizePresets: presets,
    generationConcurrency: clampNum(cv.generationConcurrency, C.concMin, C.concMax, C.concDefault),
    taskStallEndMs: clampNum(cv.taskStallEndMs, C.stallMin, C.stallMax, STALL_DEFAULT),
    autoSaveImages: cv.autoSaveImages !== false,
    backupOriginals: true,
    lodLowZoom: cv.lodLowZoom !== false,
    soundEnabled: cv.soundEnabled === true,
  };
  const wh = isObj(d.webhook) ? d.webhook : {};
  return {
    providers,
    defaultGen,
    imgbbKey: imgbb === CLEAR ? CLEAR : typedOrKeep(imgbb),
    imageTransfer: clone(d.it) || {},
    outputsRetention: clone(d.retention) || {},
    llm: { providers: channels, defaultProviderId, defaultInstruction: text(llmIn.defaultInstruction) },
    security: { password },
    canvas,
    webhook: { enabled: !!wh.enabled, url: text(wh.url).trim() },
  };
}

// ------------------------------------------------------------------ service edits

function replaceAt(list, i, value) { const out = list.slice(); out[i] = value; return out; }

export function providerIndex(draft, id) {
  const list = draft.providers || [];
  const i = list.findIndex((p) => p && p.id === id);
  return i >= 0 ? i : (list.length ? 0 : -1);
}

export function updateProvider(draft, id, fn) {
  const i = providerIndex(draft, id);
  if (i < 0) return draft;
  const next = fn(draft.providers[i]);
  if (next === draft.providers[i]) return draft;
  return Object.assign({}, draft, { providers: replaceAt(draft.providers, i, next) });
}

export function newKeyGroup(deps) {
  return { id: newId(deps, 'k'), name: 'Key 分组', source: 'literal', value: '' };
}

export function addService(draft, deps) {
  const p = {
    id: newId(deps, 'p'), name: '新服务', baseUrl: '', fallbacks: [], genPath: DEFAULT_GEN_PATH, editPath: DEFAULT_EDIT_PATH,
    keys: [newKeyGroup(deps)], models: [], layerModels: normLayerModels(deps, []),
  };
  return { draft: Object.assign({}, draft, { providers: (draft.providers || []).concat([p]) }), id: p.id };
}

export function deleteService(draft, id) {
  return Object.assign({}, draft, { providers: (draft.providers || []).filter((p) => p.id !== id) });
}

export function moveServiceFirst(draft, id) {
  const list = draft.providers || [];
  const i = list.findIndex((p) => p.id === id);
  if (i <= 0) return draft;
  return Object.assign({}, draft, { providers: [list[i]].concat(list.slice(0, i), list.slice(i + 1)) });
}

// Addresses: index 0 is the main address, k the k-th fallback.
export function addressesOf(p) {
  return [text(p && p.baseUrl)].concat(Array.isArray(p && p.fallbacks) ? p.fallbacks.map(text) : []);
}
function withAddresses(p, list) {
  return Object.assign({}, p, { baseUrl: list.length ? list[0] : '', fallbacks: list.slice(1) });
}
export function setAddress(p, index, value) {
  const list = addressesOf(p);
  list[index] = value;
  return withAddresses(p, list);
}
export function addAddress(p) { return withAddresses(p, addressesOf(p).concat([''])); }
export function deleteAddress(p, index) {
  const list = addressesOf(p);
  list.splice(index, 1);
  return withAddresses(p, list.length ? list : ['']);
}
// The speed test's "设默认": that address first, every other non-empty one
// after it in its order.
export function makeAddressDefault(p, url) {
  const rest = addressesOf(p).filter((a) => a.trim() && a.trim() !== text(url).trim());
  return withAddresses(p, [text(url).trim()].concat(rest));
}
export function pingTargets(p) {
  return addressesOf(p).map((a) => a.trim()).filter(Boolean);
}

// Adding a model: a trimmed, non-empty name not yet listed (case ignored).
export function addModel(p, name, field = 'models') {
  const n = text(name).trim();
  if (!n) return p;
  const list = Array.isArray(p[field]) ? p[field] : [];
  if (list.some((m) => text(m && m.name).toLowerCase() === n.toLowerCase())) return p;
  return Object.assign({}, p, { [field]: list.concat([{ name: n, visible: true, source: 'custom' }]) });
}
export function patchModel(p, name, patch, field = 'models') {
  const list = Array.isArray(p[field]) ? p[field] : [];
  return Object.assign({}, p, { [field]: list.map((m) => (m && m.name === name ? Object.assign({}, m, patch) : m)) });
}
export function removeModel(p, name, field = 'models') {
  const list = Array.isArray(p[field]) ? p[field] : [];
  return Object.assign({}, p, { [field]: list.filter((m) => !(m && m.name === name)) });
}

// Enabled gen (or layer) nodes of the open board that use a model.
export function modelUseCount(nodes, model, type = 'gen') {
  let n = 0;
  for (const node of Array.isArray(nodes) ? nodes : []) {
    if (!node || node.type !== type) continue;
    const data = isObj(node.data) ? node.data : {};
    if (data.enabled === false) continue;
    if (text(data.model) === model) n++;
  }
  return n;
}

export function isBuiltinModel(m) { return !!(m && m.source === 'builtin'); }

// Layer models: the built-in one can be neither hidden nor deleted; the list
// is normalised after every change. Answers {p} or {error}.
export function layerModelEdit(p, action, name, deps) {
  const builtin = builtinLayerModel(deps);
  const list = Array.isArray(p.layerModels) ? p.layerModels : [];
  const n = text(name).trim();
  if (action === 'add') {
    if (!n) return { p };
    if (list.some((m) => text(m && m.name).toLowerCase() === n.toLowerCase())) return { error: '分层模型「' + n + '」已存在' };
    return { p: Object.assign({}, p, { layerModels: normLayerModels(deps, list.concat([{ name: n, visible: true, source: 'custom' }])) }) };
  }
  const entry = list.find((m) => m && m.name === n);
  const isBuiltin = n === builtin || isBuiltinModel(entry);
  if (action === 'hide') {
    if (isBuiltin) return { error: '内置分层模型不能隐藏：它目前是唯一经过实测可用的图层分离模型' };
    return { p: Object.assign({}, p, { layerModels: normLayerModels(deps, list.map((m) => (m && m.name === n ? Object.assign({}, m, { visible: false }) : m))) }) };
  }
  if (action === 'show') {
    return { p: Object.assign({}, p, { layerModels: normLayerModels(deps, list.map((m) => (m && m.name === n ? Object.assign({}, m, { visible: true }) : m))) }) };
  }
  if (action === 'delete') {
    if (isBuiltin) return { error: '内置分层模型不能删除（隐藏它会让分层节点没有模型可选）' };
    return { p: Object.assign({}, p, { layerModels: normLayerModels(deps, list.filter((m) => !(m && m.name === n))) }) };
  }
  return { p };
}

// The custom body template and the model rules are kept as typed; only text
// that parses takes effect.
export function templateText(p) {
  const body = p && isObj(p.requestShape) && isObj(p.requestShape.body) ? p.requestShape.body : null;
  return body ? JSON.stringify(body, null, 1) : DEFAULT_SHAPE_TPL;
}
export function applyTemplateText(p, value) {
  let parsed;
  try { parsed = JSON.parse(value); } catch { parsed = undefined; }
  if (isObj(parsed)) return { p: Object.assign({}, p, { requestShape: { body: parsed } }), error: '' };
  return { p, error: 'JSON 格式有误，暂未生效' };
}
export function rulesText(p) {
  const rules = Array.isArray(p && p.modelRules) && p.modelRules.length ? p.modelRules : defaultRules();
  return JSON.stringify(rules, null, 1);
}
export function applyRulesText(p, value) {
  let parsed;
  try { parsed = JSON.parse(value); } catch { parsed = undefined; }
  if (!Array.isArray(parsed)) return { p, applied: false };
  return { p: Object.assign({}, p, { modelRules: parsed }), applied: true };
}

// ------------------------------------------------------------------ speed test

export function pingView(out) {
  const results = (out && Array.isArray(out.results) ? out.results : []).slice().sort((a, b) => (Number(a.ms) || 0) - (Number(b.ms) || 0));
  const rows = results.map((r, i) => {
    let timeText;
    if (!r.ok) timeText = '✗ 失败';
    else timeText = (i === 0 ? '最快 ' : '') + (Number(r.ms) || 0) + 'ms';
    let title;
    if (r.ok && !r.cors) title = '该服务未开放跨域读状态码，此耗时是连通性估算';
    else if (r.ok) title = 'HTTP ' + r.status;
    else title = text(r.error) || '测速失败';
    return { url: text(r.url), ok: !!r.ok, ms: Number(r.ms) || 0, timeText, title };
  });
  const notes = [];
  if (results.some((r) => r.ok && !r.cors)) notes.push('有地址未开放跨域读状态码：显示的耗时是「连得上」的估算值，按它排序选最快即可，不影响生图。');
  if (results.length && results.every((r) => !r.ok)) notes.push('全部失败 · ' + (text(results[0].error) || '测速失败'));
  return { rows, notes };
}

// ------------------------------------------------------------------ channels

export function channelIndex(draft, id) {
  const list = (draft.llm && draft.llm.providers) || [];
  return list.findIndex((c) => c && c.id === id);
}

export function updateChannel(draft, id, fn) {
  const i = channelIndex(draft, id);
  if (i < 0) return draft;
  const list = draft.llm.providers;
  const next = fn(list[i]);
  if (next === list[i]) return draft;
  return Object.assign({}, draft, { llm: Object.assign({}, draft.llm, { providers: replaceAt(list, i, next) }) });
}

export function updateLlm(draft, patch) {
  return Object.assign({}, draft, { llm: Object.assign({}, draft.llm, patch) });
}

// A new channel gets an id of its own (never "l" + the count: that repeats
// once a channel in the middle was deleted) and becomes the default when
// there is none.
export function addChannel(draft, deps) {
  const llm = draft.llm || { providers: [] };
  const list = Array.isArray(llm.providers) ? llm.providers : [];
  const taken = new Set(list.map((c) => c && c.id));
  let id = newId(deps, 'l');
  while (taken.has(id)) id = newId(deps, 'l');
  const ch = { id, name: '渠道 ' + (list.length + 1), baseUrl: '', fallbacks: [], keys: [], models: [], defaultModel: '' };
  const hasDefault = list.some((c) => c && c.id === llm.defaultProviderId);
  return updateLlm(draft, { providers: list.concat([ch]), defaultProviderId: hasDefault ? llm.defaultProviderId : id });
}

export function deleteChannel(draft, id) {
  const llm = draft.llm || { providers: [] };
  const list = (llm.providers || []).filter((c) => c.id !== id);
  const def = llm.defaultProviderId === id || !list.some((c) => c.id === llm.defaultProviderId)
    ? (list[0] ? list[0].id : '') : llm.defaultProviderId;
  return updateLlm(draft, { providers: list, defaultProviderId: def });
}

export function channelAddresses(c) { return addressesOf(c); }
export function makeChannelMain(c, index) {
  const list = addressesOf(c);
  const main = list[index];
  const rest = list.filter((a, i) => i !== index && a.trim());
  return withAddresses(c, [main].concat(rest));
}
export function removeChannelAddress(c, index) {
  const list = addressesOf(c);
  list.splice(index, 1);
  return withAddresses(c, list.length ? list : ['']);
}
export function appendChannelAddress(c, value) {
  const v = text(value).trim();
  if (!v) return c;
  return Object.assign({}, c, { fallbacks: (c.fallbacks || []).concat([v]) });
}

export function addChannelKey(c, name, value, deps) {
  const v = text(value).trim();
  if (!v) return c;
  const keys = Array.isArray(c.keys) ? c.keys : [];
  return Object.assign({}, c, { keys: keys.concat([{ id: newId(deps, 'lk'), name: text(name).trim() || 'Key ' + (keys.length + 1), value: v }]) });
}

export function channelModelOf(c) {
  const models = Array.isArray(c && c.models) ? c.models : [];
  return text(c && c.defaultModel) || (models.find((m) => m && m.default) || {}).name || (models[0] ? models[0].name : '') || '';
}

export function setChannelDefaultModel(c, name) {
  return Object.assign({}, c, {
    defaultModel: name,
    models: (c.models || []).map((m) => Object.assign({}, m, { default: m.name === name })),
  });
}
export function addChannelModel(c, name) {
  const n = text(name).trim();
  const models = Array.isArray(c.models) ? c.models : [];
  if (!n || models.some((m) => m && m.name === n)) return c;
  const first = !models.length;
  const next = Object.assign({}, c, { models: models.concat([{ name: n, default: first }]) });
  if (!text(c.defaultModel).trim()) next.defaultModel = n;
  return next;
}
export function removeChannelModel(c, name) {
  const models = (c.models || []).filter((m) => m.name !== name);
  const next = Object.assign({}, c, { models });
  if (c.defaultModel === name) {
    const first = models[0] ? models[0].name : '';
    next.defaultModel = first;
    next.models = models.map((m) => Object.assign({}, m, { default: m.name === first }));
  }
  return next;
}

// ------------------------------------------------------------------ channel tests

export const UNSAVED_TEST = '配置已修改但还没保存：测试读的是已保存配置，请先点「保存」再测';

// The tests read the saved configuration: a draft whose language-model
// settings differ from it must be saved first.
export function llmDraftDiffers(draft, config) {
  // A typed key counts; the masked form's own fields (filled, masked) do
  // not, since the draft carries them unchanged.
  const comparable = (llm) => JSON.stringify({
    providers: (Array.isArray(llm && llm.providers) ? llm.providers : []).filter(isObj).map((c) => ({
      id: text(c.id),
      name: text(c.name),
      baseUrl: text(c.baseUrl),
      fallbacks: (Array.isArray(c.fallbacks) ? c.fallbacks : []).map(text),
      keys: (Array.isArray(c.keys) ? c.keys : []).filter(isObj).map((k) => ({
        id: text(k.id), name: text(k.name), typed: text(k.value).trim() && !hasBullet(k.value) ? text(k.value).trim() : '',
      })),
      models: (Array.isArray(c.models) ? c.models : []).filter(isObj).map((m) => ({ name: text(m.name), default: !!m.default })),
      defaultModel: text(c.defaultModel),
    })),
    defaultProviderId: text(llm && llm.defaultProviderId),
    defaultInstruction: text(llm && llm.defaultInstruction),
  });
  const saved = isObj(config) && isObj(config.llm) ? config.llm : { providers: [], defaultProviderId: '', defaultInstruction: '' };
  const savedNoValues = Object.assign({}, saved, {
    providers: (Array.isArray(saved.providers) ? saved.providers : []).filter(isObj)
      .map((c) => Object.assign({}, c, { keys: (Array.isArray(c.keys) ? c.keys : []).filter(isObj).map((k) => Object.assign({}, k, { value: '' })) })),
  });
  return comparable(isObj(draft) ? draft.llm : null) !== comparable(savedNoValues);
}

// "测试": the checks before the request, then the text of the answer.
export function singleTestPrecheck(c) {
  const base = text(c && c.baseUrl).trim().replace(/\/+$/, '');
  if (!base) return '请先填写该渠道的主地址（Base URL）';
  if (!/^https?:\/\//i.test(base)) return '地址需以 http:// 或 https:// 开头';
  const keys = Array.isArray(c.keys) ? c.keys : [];
  if (!keys.length) return '该渠道还没有 Key，请先添加 Key（已保存的 Key 可直接选择测试）';
  return '';
}

export function singleTestText(out, model) {
  const first = out && Array.isArray(out.results) ? out.results[0] : null;
  if (!first || !first.ok) {
    return { ok: false, text: '✗ 测试失败：' + (text(first && first.error) || '未知错误') + '（请检查地址路径是否含 /v1、Key 是否有效、服务是否 OpenAI 兼容）' };
  }
  let s = '✓ 主地址正常（' + first.url + ' · ' + first.ms + 'ms · ' + first.models + ' 个模型）';
  const mt = out.modelTest;
  const m = text(out.model) || text(model);
  if (mt && mt.tested) s += '；模型「' + m + '」测试通过 ✓（可正常润色）';
  else if (mt) s += '；但模型「' + m + '」调用失败：' + (text(mt.error) || '未知错误') + '（连接与 Key 正常，请检查模型名是否正确/已开通）';
  else s += '（未选模型，未做模型级测试）';
  return { ok: true, text: s };
}

export function allTestLines(out) {
  return (out && Array.isArray(out.results) ? out.results : []).map((r) => ({
    ok: !!r.ok,
    text: (r.ok ? '✓ ' : '✗ ') + r.url + ' · ' + (Number(r.ms) || 0) + 'ms' + (r.ok ? ' · ' + r.models + ' 模型' : ' · ' + text(r.error)),
  }));
}

// ------------------------------------------------------------------ image transfer

// Extra headers: one "name: value" per line, split at the first colon; a
// line without a colon, or starting with one, is skipped.
export function parseHeaders(textIn) {
  const out = {};
  for (const line of text(textIn).split(/\r?\n/)) {
    const i = line.indexOf(':');
    if (i <= 0) continue;
    const name = line.slice(0, i).trim();
    if (!name || name === '__proto__' || name === 'constructor' || name === 'prototype') continue;
    out[name] = line.slice(i + 1).trim();
  }
  return out;
}
export function headersText(headers) {
  if (!isObj(headers)) return '';
  return Object.keys(headers).map((k) => k + ': ' + text(headers[k])).join('\n');
}

// Every edit of the transfer page merges into the draft's record.
export function editTransfer(draft, scope, patch) {
  const it = isObj(draft.it) ? draft.it : defaultTransfer();
  const host = isObj(it.imageHost) ? it.imageHost : {};
  let next;
  if (scope === 'top') next = Object.assign({}, it, patch);
  else if (scope === 'type') next = Object.assign({}, it, { imageHost: Object.assign({}, host, { type: patch }) });
  else if (scope === 'compression') next = Object.assign({}, it, { compression: Object.assign({}, it.compression, patch) });
  else if (scope === 'auth') {
    const gen = isObj(host.generic) ? host.generic : {};
    next = Object.assign({}, it, { imageHost: Object.assign({}, host, { generic: Object.assign({}, gen, { auth: Object.assign({}, gen.auth, patch) }) }) });
  } else {
    next = Object.assign({}, it, { imageHost: Object.assign({}, host, { [scope]: Object.assign({}, host[scope], patch) }) });
  }
  return Object.assign({}, draft, { it: next });
}

// A secret field of the transfer page shows what the user typed; a masked
// stored value or a pending "清除" shows as an empty field.
export function secretShown(v) {
  return typeof v === 'string' && !hasBullet(v) && v !== CLEAR && v !== KEEP ? v : '';
}

// ------------------------------------------------------------------ sizes and hotkeys

export function visiblePresets(list) {
  return (Array.isArray(list) ? list : []).filter((p) => p && p.value !== 'auto' && isObj(p.sizes));
}

export function addSizePreset(list) {
  const cur = Array.isArray(list) ? list : [];
  const values = new Set(cur.map((p) => p && p.value));
  let n = visiblePresets(cur).length + 1;
  while (values.has('custom-' + n)) n++;
  return cur.concat([{ value: 'custom-' + n, label: '自定义比例 ' + n, sizes: { '1K': '1024x1024', '2K': '1536x1536', '4K': '2048x2048' }, custom: true }]);
}

export function deleteSizePreset(list, value, deps) {
  const next = (Array.isArray(list) ? list : []).filter((p) => p.value !== value);
  return visiblePresets(next).length ? next : builtinRatios(deps);
}

export function editSizePreset(list, value, patch) {
  return (Array.isArray(list) ? list : []).map((p) => (p.value === value ? Object.assign({}, p, patch, patch.sizes ? { sizes: Object.assign({}, p.sizes, patch.sizes) } : {}) : p));
}

const LONE_MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'AltGraph', 'OS']);
// The combination a key press sets: the held modifiers in a fixed order and
// the key; null for a lone modifier press.
export function comboOf(e) {
  const key = e && typeof e.key === 'string' ? e.key : '';
  if (!key || LONE_MODIFIERS.has(key)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.metaKey) parts.push('Meta');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  let name = key;
  if (key === ' ' || key === 'Spacebar') name = 'Space';
  else if (key.length === 1) name = key.toUpperCase();
  parts.push(name);
  return parts.join('+');
}

export function hotkeyShown(hotkeys, action, deps) {
  if (isObj(hotkeys) && Object.prototype.hasOwnProperty.call(hotkeys, action)) return text(hotkeys[action]);
  return text(hotkeyDefaults(deps)[action]);
}

// ------------------------------------------------------------------ plugins

function compareVersionsLocal(a, b) {
  const pa = text(a || '0').split('.');
  const pb = text(b || '0').split('.');
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = parseInt(pa[i], 10);
    const y = parseInt(pb[i], 10);
    const xa = Number.isFinite(x) ? x : 0;
    const ya = Number.isFinite(y) ? y : 0;
    if (xa !== ya) return xa > ya ? 1 : -1;
  }
  return 0;
}
export function compareVersions(a, b) {
  const L = g.QLMRuntimePluginLoader;
  if (L && typeof L.compareVersions === 'function') {
    try { return L.compareVersions(a, b); } catch { /* below */ }
  }
  return compareVersionsLocal(a, b);
}

// Rows of the desktop's installed-plugin list: the installed list joined
// with the market entry and the host's registered entry of the same id.
export function installedRows(installed, market, registered) {
  const byMarket = new Map((Array.isArray(market) ? market : []).filter(isObj).map((m) => [text(m.id), m]));
  const byReg = new Map((Array.isArray(registered) ? registered : []).filter(isObj).map((r) => [text(r.id), r]));
  const list = Array.isArray(installed) ? installed : (isObj(installed) ? Object.keys(installed).map((id) => Object.assign({ id }, installed[id])) : []);
  return list.filter((e) => isObj(e) && e.id).map((e) => {
    const id = text(e.id);
    const m = byMarket.get(id) || {};
    const r = byReg.get(id) || null;
    const version = text(e.version) || text(m.version) || text(r && r.version);
    const marketVersion = text(m.version);
    return {
      id,
      name: text(m.name) || text(r && r.name) || id,
      version,
      marketVersion,
      desc: text(m.desc || m.description),
      author: text(m.author),
      icon: text(m.icon) || '◻',
      color: text(m.color) || '#eef2f6',
      tags: Array.isArray(m.tags) ? m.tags.map(text) : [],
      enabled: r ? r.enabled !== false : true,
      compatible: r ? r.compatible !== false : true,
      registered: !!r,
      newer: !!marketVersion && compareVersions(marketVersion, text(e.version)) > 0,
    };
  });
}

export function matchesSearch(name, desc, q) {
  const s = text(q).trim().toLowerCase();
  if (!s) return true;
  return (text(name) + ' ' + text(desc)).toLowerCase().includes(s);
}

export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  return Math.max(1, Math.round(n / 1024)) + ' KB';
}

// "全部更新": install each newer plugin in turn; the text says how it went.
export async function updateAll(rows, install) {
  const ids = rows.filter((r) => r.newer).map((r) => r.id);
  if (!ids.length) return { total: 0, ok: 0, failed: [], text: '没有可更新的插件' };
  let ok = 0;
  const failed = [];
  for (const id of ids) {
    let res = null;
    try { res = await install(id); } catch { res = null; }
    if (res && res.ok) ok++; else failed.push(id);
  }
  let s = '已更新 ' + ok + '/' + ids.length + ' 个插件';
  if (failed.length) s += '；失败：' + failed.join('、');
  if (ok > 0) s += '，重启应用后生效';
  return { total: ids.length, ok, failed, text: s };
}

// ------------------------------------------------------------------ leaving the page

function fileStore() {
  const F = g.QLMStorageFile;
  if (!F || typeof F !== 'object') return null;
  try {
    const on = typeof F.enabled === 'function' ? F.enabled() : !!F.enabled;
    return on ? F : null;
  } catch { return null; }
}

// Before the page reloads (a restart, a switch or move of the data
// directory), everything the file store holds only in memory must be on
// disk: a reload would drop it. Answers '' or the store's failure text.
export async function flushBeforeReload() {
  const F = fileStore();
  if (!F || typeof F.flushAll !== 'function') return '';
  let ok = false;
  let why = '';
  try { ok = await F.flushAll(); } catch (e) { ok = false; why = text(e && e.message ? e.message : e); }
  if (ok === true) return '';
  if (!why) {
    // The store keeps its last failure as a read-only field.
    try { const le = F.lastError; why = text(typeof le === 'function' ? le() : le); } catch { why = ''; }
  }
  return why ? '资料目录保存失败：' + why : '资料目录保存失败：仍有未写入的更改';
}

// Reloads the page once the data is written; answers '' (reloading) or the
// failure text with its prefix (no reload).
export async function reloadAfterFlush(prefix, reload) {
  const why = await flushBeforeReload();
  if (why) return prefix + why;
  try {
    if (typeof reload === 'function') reload();
    else g.location.reload();
  } catch (e) { return prefix + text(e && e.message ? e.message : e); }
  return '';
}

const QLMSettingsLogic = Object.freeze({
  KEEP, CLEAR, DEFAULT_SHAPE_TPL, UNSAVED_TEST,
  buildDraft, buildPayload, llmSaveWarning, defaultChannelOf,
  providerIndex, updateProvider, newKeyGroup, addService, deleteService, moveServiceFirst,
  addressesOf, setAddress, addAddress, deleteAddress, makeAddressDefault, pingTargets, pingView,
  addModel, patchModel, removeModel, modelUseCount, isBuiltinModel, layerModelEdit,
  templateText, applyTemplateText, rulesText, applyRulesText,
  channelIndex, updateChannel, updateLlm, addChannel, deleteChannel, channelAddresses, makeChannelMain,
  removeChannelAddress, appendChannelAddress, addChannelKey, channelModelOf, setChannelDefaultModel,
  addChannelModel, removeChannelModel, llmDraftDiffers, singleTestPrecheck, singleTestText, allTestLines,
  parseHeaders, headersText, editTransfer, secretShown,
  visiblePresets, addSizePreset, deleteSizePreset, editSizePreset, comboOf, hotkeyShown,
  compareVersions, installedRows, matchesSearch, sizeText, updateAll,
  flushBeforeReload, reloadAfterFlush,
});

g.QLMSettingsLogic = QLMSettingsLogic;
export { QLMSettingsLogic };
