// The user's configuration: defaults, the normalised read, the masked read
// for screens, the save that never loses a stored secret, the backup form and
// the hotkey table. Real key values leave this module only through
// readConfig/readStoredConfig/wBackupConfig(true); everything shown is masked.
// Secrets are the fields of `sensitivePaths`, every extra header of the
// custom image host, and the credential-like query values of the webhook and
// upload addresses; `secretValues` lists them for the log scrubbers and
// `urlTarget` tells whether two addresses point at the same place, `maskUrl`
// shows an address with its credentials masked.
//
// Publishes: QLMConfigModel. Reads: QLMStorageKeyAccess, QLMStorageConfigShape,
//   QLMImageServices, QLMGenerationRequestShape, QLMRedact, QLMUIApearance.

const CONFIG_KEY = 'qlm_web_cfg';
const GEN_CONCURRENCY_MIN = 1;
const GEN_CONCURRENCY_DEFAULT = 4;
const GEN_CONCURRENCY_MAX = 16;
const TASK_STALL_END_MIN = 60000;
const TASK_STALL_END_MAX = 3600000;
const TASK_STALL_END_DEFAULT = 300000;
const SAVE_FAILED = '浏览器本地存储空间不足，设置未能保存。';
const KEEP = '__KEEP__';
const CLEAR = '__CLEAR__';

const sensitivePaths = [
  { path: 'providers.*.keys.*.value', label: '生图服务 Key' },
  { path: 'llm.providers.*.keys.*.value', label: 'LLM Key' },
  { path: 'llm.apiKey', label: 'LLM Key（旧格式）' },
  { path: 'imageTransfer.imageHost.imgbb.key', label: 'ImgBB Key' },
  { path: 'imageTransfer.imageHost.github.token', label: 'GitHub 图床 Token' },
  { path: 'imageTransfer.imageHost.generic.auth.token', label: '自定义图床 Token' },
  { path: 'security.password', label: '访问口令' },
];

const HOTKEY_TABLE = [
  ['cancel', 'Escape', '取消/关闭弹层'],
  ['selectAll', 'Ctrl+A', '全选节点'],
  ['save', 'Ctrl+S', '保存画布'],
  ['exportCanvas', 'Ctrl+Shift+S', '导出画布'],
  ['help', '?', '打开快捷键帮助'],
  ['toggleLibrary', 'N', '打开/关闭右侧栏（提示词库·图库）'],
  ['toggleLeftDock', 'T', '打开/关闭左侧栏（浏览器·节点组·风格库）'],
  ['fitView', 'Shift+F', '适应整个画布'],
  ['fitSelection', 'F', '适应选中节点'],
  ['toggleEnabled', 'M', '启用/停用选中节点'],
  ['refine', 'Shift+M', '润色选中节点'],
  ['resetView', 'Home', '复位视图'],
  ['zoomIn', '+', '放大'],
  ['zoomOut', '-', '缩小'],
  ['pan', 'Space', '按住平移画布'],
  ['detach', 'Alt', '按住拖动时脱离连接'],
  ['group', 'Ctrl+G', '创建分组'],
  ['ungroup', 'Ctrl+Shift+G', '取消分组'],
  ['undo', 'Ctrl+Z', '撤销'],
  ['redo', 'Ctrl+Y', '重做'],
  ['copy', 'Ctrl+C', '复制节点'],
  ['cut', 'Ctrl+X', '剪切节点'],
  ['paste', 'Ctrl+V', '粘贴节点'],
  ['duplicate', 'Ctrl+D', '复制选中节点'],
  ['delete', 'Delete', '删除选中节点/连线'],
  ['rename', 'F2', '重命名选中节点（单选）'],
  ['toolSelect', 'V', '选择工具（拖动=框选）'],
  ['toolPan', 'H', '抓手（拖动=平移画布）'],
  ['pasteGroup', 'Ctrl+Shift+V', '粘贴节点组（Ctrl+Shift+V）'],
  ['expandEdit', 'Ctrl+E', '放大编辑提示词（单选提示词节点）'],
];
const HOTKEY_DEFAULTS = Object.freeze(Object.fromEntries(HOTKEY_TABLE.map(([a, k]) => [a, k])));
const HOTKEY_LABELS = Object.freeze(Object.fromEntries(HOTKEY_TABLE.map(([a, , l]) => [a, l])));

function isPlainObject(v) {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}
function text(v) { return v == null ? '' : String(v); }
function clone(v) { if (v === undefined) return undefined; try { return JSON.parse(JSON.stringify(v)); } catch { return undefined; } }

function defaultProviders() {
  return [{
    id: 'tuzi', name: '默认服务', baseUrl: '', fallbacks: [], genPath: '/images/generations', editPath: '/images/edits',
    keys: [
      { id: 'daily', name: '日常 key（输出约1.5K级）', source: 'literal', value: '' },
      { id: '4k', name: '绘画分组 4K key', source: 'literal', value: '' },
    ],
  }];
}
function defaultImageTransfer() {
  return {
    mode: 'base64', maxRefs: 3,
    imageHost: {
      type: 'github',
      github: { owner: '', repo: '', branch: 'main', dir: 'tmp-refs', token: '', retentionHours: 24 },
      imgbb: { key: '' },
      generic: { uploadUrl: '', method: 'POST', auth: { type: 'none', token: '', headerName: '' }, fileField: 'image', urlPath: 'data.url', headers: {} },
    },
    compression: { enabled: true, maxMB: 8, maxEdge: 2048, quality: 0.9, format: 'keep' },
  };
}
function defaultRetention() { return { enabled: true, maxFiles: 500, maxDays: 15 }; }
function defaultAppearance() {
  const A = globalThis.QLMUIApearance;
  const d = A && A.DEFAULTS;
  return d && typeof d === 'object' ? clone(d) : {};
}
function defaultCanvas() {
  return {
    generationConcurrency: GEN_CONCURRENCY_DEFAULT, taskStallEndMs: TASK_STALL_END_DEFAULT, autoSaveImages: true,
    backupOriginals: true, lodLowZoom: true, appearance: defaultAppearance(),
  };
}
function defaultWebhook() { return { enabled: false, url: '' }; }

// ------------------------------------------------------------------ dependencies
let injected = {};
function inject(deps) { injected = Object.assign({}, injected, deps && typeof deps === 'object' ? deps : {}); }

// Without the storage module nothing can be kept: reads answer their
// fallback and writes fail.
const NO_STORE = Object.freeze({ get: (key, fallback) => fallback, set: () => false, remove: () => false });
function keyStore() {
  const A = globalThis.QLMStorageKeyAccess;
  if (A && typeof A.appKeyStoreOf === 'function') {
    try { return A.appKeyStoreOf(injected.appKeyStore); } catch { /* no store */ }
  }
  return injected.appKeyStore && typeof injected.appKeyStore.get === 'function' ? injected.appKeyStore : NO_STORE;
}

let shapeCache = null;
function shape(name) {
  if (!shapeCache) {
    const S = globalThis.QLMStorageConfigShape;
    const svc = globalThis.QLMImageServices || {};
    if (!S || typeof S.create !== 'function') throw new Error('[qlm][config-shape] 模块未就绪: ' + name);
    try {
      shapeCache = S.create({
        W_SHAPE_KINDS: svc.W_SHAPE_KINDS || (globalThis.QLMGenerationRequestShape || {}).KINDS || ['openai', 'gemini', 'doubao', 'custom'],
        BUILTIN_LAYER_MODEL: svc.BUILTIN_LAYER_MODEL || 'doubao-seedream-5-0-pro-260628',
      });
    } catch (e) {
      console.error('[qlm][config-shape] 初始化失败:', e && e.message);
      throw e;
    }
  }
  const fn = shapeCache[name];
  if (typeof fn !== 'function') throw new Error('[qlm][config-shape] 模块未就绪: ' + name);
  return fn;
}
const mergeDeep = (a, b) => shape('mergeDeep')(a, b);
const wMask = (v) => shape('wMask')(v);

// ------------------------------------------------------------------ secrets
// Visit every field a dotted path reaches through objects and arrays ("*"
// stands for every element or key, also as the last part): (holder, field).
function walkPath(cfg, path, visit) {
  if (!cfg || typeof cfg !== 'object') return;
  const parts = path.split('.');
  const keysOf = (holder) => (Array.isArray(holder) ? holder.map((_, j) => j) : Object.keys(holder));
  const step = (holder, i) => {
    if (!holder || typeof holder !== 'object') return;
    const part = parts[i];
    if (i === parts.length - 1) {
      if (part === '*') { for (const k of keysOf(holder)) visit(holder, k); return; }
      if (Object.prototype.hasOwnProperty.call(holder, part)) visit(holder, part);
      return;
    }
    if (part === '*') {
      for (const k of keysOf(holder)) step(holder[k], i + 1);
    } else {
      step(holder[part], i + 1);
    }
  };
  step(cfg, 0);
}

// Visit every secret field: (holder, field, dotted path with "*", label).
function walkSecretPaths(cfg, visit) {
  for (const { path, label } of sensitivePaths) {
    walkPath(cfg, path, (holder, field) => visit(holder, field, path, label));
  }
}

// Remember every stored secret so that it is masked if it ever reaches a log
// or an error text.
function registerSecrets(cfg) {
  const R = globalThis.QLMRedact;
  if (!R || typeof R.addSecretValue !== 'function') return;
  for (const v of secretValues(cfg)) R.addSecretValue(v);
}

function isSentinel(v) { return typeof v === 'string' && (v === KEEP || v === CLEAR || v.includes('•')); }

// Every extra request header of the custom image host is a secret like the
// keys, whatever its name ("X-Auth", "X-Pass" and the like carry credentials
// as often as "Authorization"): masked when shown, kept through a masked
// save, left out of a backup without keys, scrubbed from logs.
function headersOf(cfg) {
  const it = cfg && typeof cfg === 'object' ? cfg.imageTransfer : null;
  const host = it && typeof it === 'object' ? it.imageHost : null;
  const generic = host && typeof host === 'object' ? host.generic : null;
  const headers = generic && typeof generic === 'object' ? generic.headers : null;
  return isPlainObject(headers) ? headers : null;
}
function walkHeaderSecrets(cfg, visit) {
  const headers = headersOf(cfg);
  if (!headers) return;
  for (const name of Object.keys(headers)) visit(headers, name);
}

// Addresses the user pastes from another service often carry a credential:
// in their user-info part ("https://user:key@host/…", or a lone token before
// the "@") or in their query ("?access_token=…": the values of parameters
// with credential-like names). Those are secrets of the address: masked when
// shown (the user name stays readable), kept through a masked save while the
// address still points where it did, left out of a backup without keys, and
// scrubbed from logs. Every address of the configuration is such a field: an
// image service's base, fallbacks and generation and edit paths (a path may
// be a whole address), a language-model channel's base and fallbacks (and the
// older single channel's base), the custom image host's upload address and
// the webhook.
const URL_SECRET_FIELDS = [
  { path: 'webhook.url', label: 'Webhook 地址中的密钥' },
  { path: 'imageTransfer.imageHost.generic.uploadUrl', label: '自定义图床上传地址中的密钥' },
  { path: 'providers.*.baseUrl', label: '生图服务地址中的密钥' },
  { path: 'providers.*.fallbacks.*', label: '生图服务地址中的密钥' },
  { path: 'providers.*.genPath', label: '生图服务地址中的密钥' },
  { path: 'providers.*.editPath', label: '生图服务地址中的密钥' },
  { path: 'llm.providers.*.baseUrl', label: 'LLM 渠道地址中的密钥' },
  { path: 'llm.providers.*.fallbacks.*', label: 'LLM 渠道地址中的密钥' },
  { path: 'llm.baseUrl', label: 'LLM 地址中的密钥（旧格式）' },
];
const CREDENTIAL_PARAM = /token|key|secret|passw|pwd|auth|sig|credential|session/i;
// The names under which the user-info secret is handed to `mapUrlSecrets`'s
// function: the password after "user:", or the whole user-info when it is one
// token.
const USERINFO_PASSWORD = '@password';
const USERINFO_TOKEN = '@userinfo';
function decodePart(t) { try { return decodeURIComponent(t.replace(/\+/g, ' ')); } catch { return t; } }
function isCredentialParam(rawName) { return CREDENTIAL_PARAM.test(decodePart(rawName)); }

// The address with `fn`(name, raw value, nth use of that name) applied to its
// user-info secret and to every credential value of its query; the rest
// stays exactly as written. A lone token that `fn` empties is dropped with
// its "@"; an emptied password leaves "user:@".
function mapUrlSecrets(url, fn) {
  if (typeof url !== 'string') return url;
  let out = url;
  const m = /^(\s*[a-z][a-z0-9+.-]*:\/\/)([^/?#\\]*)/i.exec(out);
  const at = m ? m[2].lastIndexOf('@') : -1;
  if (at > 0) {
    const head = m[1];
    const info = m[2].slice(0, at);
    const rest = out.slice(head.length + at);
    const colon = info.indexOf(':');
    if (colon < 0) {
      const v = fn(USERINFO_TOKEN, info, 0);
      out = head + (v ? v + rest : rest.slice(1));
    } else if (colon < info.length - 1) {
      out = head + info.slice(0, colon + 1) + fn(USERINFO_PASSWORD, info.slice(colon + 1), 0) + rest;
    }
  }
  const q = out.indexOf('?');
  if (q < 0) return out;
  const h = out.indexOf('#', q);
  const query = h < 0 ? out.slice(q + 1) : out.slice(q + 1, h);
  const seen = new Map();
  const pairs = query.split('&').map((pair) => {
    const eq = pair.indexOf('=');
    if (eq <= 0) return pair;
    const name = pair.slice(0, eq);
    const value = pair.slice(eq + 1);
    if (!value || !isCredentialParam(name)) return pair;
    const key = decodePart(name).toLowerCase();
    const nth = seen.get(key) || 0;
    seen.set(key, nth + 1);
    return name + '=' + fn(key, value, nth);
  });
  return out.slice(0, q + 1) + pairs.join('&') + (h < 0 ? '' : out.slice(h));
}
function urlSecretsOf(url) {
  const out = [];
  mapUrlSecrets(url, (name, value, nth) => { out.push({ name, nth, value }); return value; });
  return out;
}
// Where an address points: all before its query and fragment, its user-info
// secret left out (the user name stays part of it). A credential of the
// address stays with it while this is unchanged.
function urlTarget(url) {
  const t = typeof url === 'string' ? url.trim() : '';
  return mapUrlSecrets(t, (name, value) => (name === USERINFO_TOKEN || name === USERINFO_PASSWORD ? '' : value)).split(/[?#]/)[0];
}
// Visit every address field: (holder, field, dotted path with "*", label).
function walkUrlSecrets(cfg, visit) {
  for (const f of URL_SECRET_FIELDS) {
    walkPath(cfg, f.path, (holder, field) => { if (typeof holder[field] === 'string') visit(holder, field, f.path, f.label); });
  }
}
const secretUrlValue = (v) => { const d = decodePart(v); return d !== KEEP && d !== CLEAR && !d.includes('•') ? d : ''; };

// Every secret value a stored configuration holds (keys, tokens, passwords,
// extra headers, credential values of addresses), for masking and scrubbing.
function secretValues(cfg) {
  const out = new Set();
  const add = (v) => { if (typeof v === 'string' && v && !isSentinel(v)) out.add(v); };
  walkSecretPaths(cfg, (holder, field) => add(holder[field]));
  walkHeaderSecrets(cfg, (holder, field) => add(holder[field]));
  walkUrlSecrets(cfg, (holder, field) => {
    for (const s of urlSecretsOf(holder[field])) { if (secretUrlValue(s.value)) { add(s.value); add(secretUrlValue(s.value)); } }
  });
  return Array.from(out);
}

// ------------------------------------------------------------------ reading
function readStoredConfig() {
  let v;
  try { v = keyStore().get(CONFIG_KEY, null); } catch { v = null; }
  return isPlainObject(v) ? v : {};
}

function readConfigFrom(S) {
  const providersIn = Array.isArray(S.providers) && S.providers.length ? clone(S.providers) : defaultProviders();
  const providers = providersIn.map((p) => {
    const rec = p && typeof p === 'object' ? p : {};
    return Object.assign({}, rec, {
      models: shape('wNormalizeImageModels')(rec.models),
      layerModels: shape('wNormalizeLayerModels')(rec.layerModels),
    });
  });
  const oneLevel = (def, stored) => Object.assign(def, isPlainObject(stored) ? clone(stored) : {});
  return {
    providers,
    imageTransfer: mergeDeep(defaultImageTransfer(), isPlainObject(S.imageTransfer) ? S.imageTransfer : {}),
    outputsRetention: oneLevel(defaultRetention(), S.outputsRetention),
    llm: shape('wMigrateLlm')(isPlainObject(S.llm) ? clone(S.llm) : {}),
    canvas: oneLevel(defaultCanvas(), S.canvas),
    webhook: oneLevel(defaultWebhook(), S.webhook),
    defaultGen: S.defaultGen && typeof S.defaultGen === 'object' ? clone(S.defaultGen) : null,
  };
}

function readConfig() {
  const S = readStoredConfig();
  registerSecrets(S);
  return readConfigFrom(S);
}

function keyPublic(k) {
  const rec = k && typeof k === 'object' ? k : {};
  const value = text(rec.value);
  return {
    id: rec.id, name: text(rec.name) || text(rec.id), source: text(rec.source) || 'literal',
    filled: !!value, masked: value ? wMask(value) : '', qwenName: '',
  };
}

// An address as shown: its credential values masked.
function maskUrl(url) {
  return typeof url === 'string' ? mapUrlSecrets(url, (name, value) => (secretUrlValue(value) ? wMask(secretUrlValue(value)) : value)) : url;
}

function publicCfg() {
  const stored = readStoredConfig();
  registerSecrets(stored);
  const cfg = readConfigFrom(stored);
  const shapeFields = shape('wShapeProviderFields');
  const providers = cfg.providers.map((p) => Object.assign({
    id: p.id,
    name: text(p.name) || text(p.id),
    baseUrl: '',
    fallbacks: [],
    genPath: text(p.genPath) || '/images/generations',
    editPath: text(p.editPath) || '/images/edits',
    keys: (Array.isArray(p.keys) ? p.keys : []).map(keyPublic),
    models: p.models,
    layerModels: p.layerModels,
  }, shapeFields(p)));
  // The settings page edits the addresses and a save of this form writes
  // them back, so they are the stored ones, with only their credentials
  // masked (a masked credential saved back keeps the stored one).
  providers.forEach((p, i) => {
    const src = cfg.providers[i];
    p.baseUrl = text(src.baseUrl);
    p.fallbacks = Array.isArray(src.fallbacks) ? src.fallbacks.map(text) : [];
  });
  const it = cfg.imageTransfer || {};
  const host = it.imageHost && typeof it.imageHost === 'object' ? it.imageHost : {};
  const defHost = defaultImageTransfer().imageHost;
  const github = Object.assign({}, defHost.github, isPlainObject(host.github) ? host.github : {});
  github.token = wMask(github.token);
  const imgbbKey = text(host.imgbb && host.imgbb.key);
  const genericIn = isPlainObject(host.generic) ? host.generic : {};
  const generic = Object.assign({}, defHost.generic, clone(genericIn));
  generic.auth = Object.assign({}, defHost.generic.auth, isPlainObject(genericIn.auth) ? genericIn.auth : {});
  generic.auth.token = wMask(generic.auth.token);
  if (isPlainObject(generic.headers)) {
    walkHeaderSecrets({ imageTransfer: { imageHost: { generic } } }, (h, name) => { h[name] = typeof h[name] === 'string' ? wMask(h[name]) : h[name]; });
  }
  const llm = cfg.llm || {};
  const channels = (Array.isArray(llm.providers) ? llm.providers : []).map((c) => ({
    id: c.id,
    name: text(c.name) || 'LLM 渠道',
    baseUrl: text(c.baseUrl),
    fallbacks: (Array.isArray(c.fallbacks) ? c.fallbacks : []).map((f) => text(f).trim()).filter(Boolean),
    keys: (Array.isArray(c.keys) ? c.keys : []).map((k) => {
      const v = text(k && k.value);
      return { id: k && k.id, name: text(k && k.name) || 'Key', filled: !!v, masked: v ? wMask(v) : '' };
    }),
    models: (Array.isArray(c.models) ? c.models : []).filter((m) => m && m.name).map((m) => ({ name: m.name, default: !!m.default })),
    defaultModel: text(c.defaultModel),
  }));
  const password = text(stored.security && typeof stored.security === 'object' ? stored.security.password : '');
  const pub = {
    providers,
    imgbb: { configured: !!imgbbKey, masked: wMask(imgbbKey) },
    imageTransfer: {
      mode: text(it.mode) || 'base64',
      maxRefs: typeof it.maxRefs === 'number' && Number.isFinite(it.maxRefs) ? it.maxRefs : 3,
      compression: isPlainObject(it.compression) ? clone(it.compression) : defaultImageTransfer().compression,
      imageHost: { type: text(host.type) || 'github', github, imgbb: { key: wMask(imgbbKey) }, generic },
    },
    outputsRetention: cfg.outputsRetention,
    defaultGen: cfg.defaultGen || null,
    llm: {
      providers: channels,
      defaultProviderId: text(llm.defaultProviderId) || (channels[0] ? text(channels[0].id) : ''),
      defaultInstruction: text(llm.defaultInstruction),
    },
    canvas: cfg.canvas,
    webhook: Object.assign({}, cfg.webhook),
    security: { hasPassword: !!password, masked: password ? wMask(password) : '' },
    server: { dataDir: '浏览器本地存储', port: '-' },
  };
  walkUrlSecrets(pub, (holder, field) => { holder[field] = maskUrl(holder[field]); });
  return pub;
}

// ------------------------------------------------------------------ saving
function ruleRefusal(providers) {
  const shapeMod = globalThis.QLMGenerationRequestShape;
  const check = shapeMod && typeof shapeMod.checkRulePattern === 'function' ? shapeMod.checkRulePattern : null;
  if (!check) return '';
  for (const P of providers) {
    for (const r of Array.isArray(P && P.modelRules) ? P.modelRules : []) {
      const why = check(r.match);
      if (!why) continue;
      const shown = text(r.match).length > 60 ? text(r.match).slice(0, 60) + '…' : text(r.match);
      return '生图服务「' + (text(P.name) || text(P.id)) + '」的模型名规则「' + shown + '」无法使用：' + why;
    }
  }
  return '';
}

function saveConfig(payloadIn) {
  const payload = isPlainObject(payloadIn) ? payloadIn : {};
  const STORED = readStoredConfig();
  const CUR = readConfigFrom(STORED);
  const MISSING = [];
  const strip = shape('wStripDerived');
  const shapeFields = shape('wShapeProviderFields');
  const normModels = shape('wNormalizeImageModels');
  const normLayer = shape('wNormalizeLayerModels');

  function keep(next, stored, path, label, trim) {
    const storedText = text(stored);
    if (typeof next === 'string' && next.includes('•')) return storedText;
    if (next == null || next === '' || next === KEEP) {
      if (next === KEEP && !storedText) MISSING.push({ path, label });
      return storedText;
    }
    if (next === CLEAR) return '';
    const s = text(next);
    return trim ? s.trim() : s;
  }

  // An address whose credentials come masked or as "__KEEP__" takes the
  // stored values of the same parts from the first of the stored addresses
  // (`stored`: one or a list) that points where it points; without one they
  // are emptied and listed as missing.
  function keepUrl(next, stored, path, label) {
    if (typeof next !== 'string') return next;
    const target = urlTarget(next);
    const from = (Array.isArray(stored) ? stored : [stored]).map(text).find((a) => a && urlTarget(a) === target) || '';
    const storedValues = urlSecretsOf(from);
    let missing = false;
    const out = mapUrlSecrets(next, (name, value, nth) => {
      const d = decodePart(value);
      if (d === CLEAR) return '';
      if (d !== KEEP && !d.includes('•')) return value;
      const was = storedValues.find((v) => v.name === name && v.nth === nth);
      if (was && secretUrlValue(was.value)) return was.value;
      missing = true;
      return '';
    });
    if (missing) MISSING.push({ path, label });
    return out;
  }
  // The addresses of a service or channel: base and fallbacks, each with the
  // stored record's addresses to take credentials from (the one at the same
  // place first).
  function keepAddresses(rec, storedRec, pathBase, label) {
    const was = storedRec && typeof storedRec === 'object' ? storedRec : {};
    const wasFallbacks = Array.isArray(was.fallbacks) ? was.fallbacks : [];
    const all = [was.baseUrl].concat(wasFallbacks);
    rec.baseUrl = keepUrl(rec.baseUrl, all, pathBase + '.baseUrl', label);
    rec.fallbacks = rec.fallbacks.map((f, j) => keepUrl(f, [wasFallbacks[j]].concat(all), pathBase + '.fallbacks.' + j, label));
    for (const f of ['genPath', 'editPath']) if (typeof rec[f] === 'string') rec[f] = keepUrl(rec[f], [was[f]].concat(all), pathBase + '.' + f, label);
    return rec;
  }

  // 1. services
  let providers;
  if (Array.isArray(payload.providers) && payload.providers.length) {
    providers = payload.providers.map((Pin, i) => {
      const P = isPlainObject(Pin) ? Pin : {};
      const storedP = CUR.providers.find((c) => c && P.id != null && c.id === P.id) || null;
      const base = Object.assign({}, clone(storedP) || {}, strip(clone(P)));
      delete base.kind; delete base.auth; delete base.requestShape; delete base.modelRules;
      const id = text(P.id) || 'p' + i;
      const name = text(P.name) || text(P.id) || 'Provider';
      const keys = (Array.isArray(P.keys) ? P.keys : []).map((Kin, j) => {
        const K = isPlainObject(Kin) ? Kin : {};
        const kid = text(K.id) || 'k' + i + '_' + j;
        const storedK = storedP && Array.isArray(storedP.keys) ? storedP.keys.find((x) => x && x.id === kid) : null;
        const rec = Object.assign({}, clone(storedK) || {}, strip(clone(K)));
        rec.id = kid;
        rec.name = text(K.name) || text(K.id) || 'Key 分组';
        rec.source = text(rec.source) || 'literal';
        rec.value = keep(K.value, storedK ? storedK.value : '', 'providers.' + id + '.keys.' + kid + '.value',
          '生图服务「' + (text(P.name) || id) + '」的 Key', false);
        return rec;
      });
      return keepAddresses(Object.assign(base, {
        id, name,
        baseUrl: text(P.baseUrl),
        fallbacks: Array.isArray(P.fallbacks) ? P.fallbacks.map(text) : [],
        genPath: text(P.genPath) || '/images/generations',
        editPath: text(P.editPath) || '/images/edits',
        keys,
        models: normModels(P.models),
        layerModels: normLayer(P.layerModels),
      }, shapeFields(P)), storedP, 'providers.' + id, '生图服务「' + (text(P.name) || id) + '」地址中的密钥');
    });
    // Model rules run on every request: one the matcher cannot run (a
    // back-reference, a look-around, a pattern that does not compile) is
    // refused here with its reason instead of being stored and skipped.
    const badRule = ruleRefusal(providers);
    if (badRule) return { ok: false, error: badRule, missingKeep: MISSING };
  } else {
    providers = clone(CUR.providers);
  }

  // 2. image transfer
  const hadIT = isPlainObject(payload.imageTransfer);
  const curIT = CUR.imageTransfer;
  const it = hadIT ? mergeDeep(curIT, payload.imageTransfer) : clone(curIT);
  const defHost = defaultImageTransfer().imageHost;
  const host = isPlainObject(it.imageHost) ? it.imageHost : {};
  host.github = Object.assign({}, defHost.github, isPlainObject(host.github) ? host.github : {});
  host.imgbb = Object.assign({}, defHost.imgbb, isPlainObject(host.imgbb) ? host.imgbb : {});
  host.generic = mergeDeep(defHost.generic, isPlainObject(host.generic) ? host.generic : {});
  if (!host.type) host.type = 'github';
  it.imageHost = host;
  const curHost = curIT.imageHost || {};
  if (hadIT) {
    const pHost = isPlainObject(payload.imageTransfer.imageHost) ? payload.imageTransfer.imageHost : {};
    const pick = (rec, k) => (isPlainObject(rec) ? rec[k] : undefined);
    host.imgbb.key = keep(pick(pHost.imgbb, 'key'), pick(curHost.imgbb, 'key'), 'imageTransfer.imageHost.imgbb.key', 'ImgBB Key', false);
    host.github.token = keep(pick(pHost.github, 'token'), pick(curHost.github, 'token'), 'imageTransfer.imageHost.github.token', 'GitHub 图床 Token', false);
    const pAuth = isPlainObject(pHost.generic) ? pHost.generic.auth : undefined;
    const cAuth = isPlainObject(curHost.generic) ? curHost.generic.auth : undefined;
    host.generic.auth = Object.assign({}, isPlainObject(host.generic.auth) ? host.generic.auth : {});
    host.generic.auth.token = keep(pick(pAuth, 'token'), pick(cAuth, 'token'), 'imageTransfer.imageHost.generic.auth.token', '自定义图床 Token', false);
    // The payload's headers are the whole list (the page edits them as one
    // text; a line taken out is a header removed); one sent masked (or as a
    // sentinel) keeps what is stored under the same name.
    const pHeaders = isPlainObject(pHost.generic) && isPlainObject(pHost.generic.headers) ? pHost.generic.headers : null;
    const cHeaders = headersOf({ imageTransfer: curIT }) || {};
    if (pHeaders) {
      const next = {};
      for (const name of Object.keys(pHeaders)) {
        if (name === '__proto__' || name === 'constructor' || name === 'prototype') continue;
        next[name] = keep(pHeaders[name], cHeaders[name], 'imageTransfer.imageHost.generic.headers.' + name, '自定义图床请求头 ' + name, false);
      }
      host.generic.headers = next;
    }
    host.generic.uploadUrl = keepUrl(host.generic.uploadUrl, isPlainObject(curHost.generic) ? curHost.generic.uploadUrl : '',
      'imageTransfer.imageHost.generic.uploadUrl', URL_SECRET_FIELDS[1].label);
  }
  it.mode = text(it.mode) || 'base64';
  const rawRefs = it.maxRefs;
  const nRefs = typeof rawRefs === 'number' || (typeof rawRefs === 'string' && rawRefs.trim()) ? Math.round(Number(rawRefs)) : NaN;
  it.maxRefs = Number.isFinite(nRefs) && nRefs !== 0 ? Math.min(12, Math.max(1, nRefs)) : 3;
  it.compression = mergeDeep(defaultImageTransfer().compression, isPlainObject(it.compression) ? it.compression : {});
  // The top-level ImgBB key of older payloads: the sentinels mean the same
  // here as anywhere else, so none of them is ever stored as a key.
  if (payload.imgbbKey != null && payload.imgbbKey !== '' && payload.imgbbKey !== KEEP && !text(payload.imgbbKey).includes('•')) {
    host.imgbb.key = payload.imgbbKey === CLEAR ? '' : text(payload.imgbbKey);
  }

  // 3. retention
  const outputsRetention = Object.assign(defaultRetention(), CUR.outputsRetention, isPlainObject(payload.outputsRetention) ? clone(payload.outputsRetention) : {});

  // 4. language model
  const curLlm = CUR.llm || { providers: [] };
  const curChannels = Array.isArray(curLlm.providers) ? curLlm.providers : [];
  let llm;
  const pLlm = isPlainObject(payload.llm) ? payload.llm : null;
  if (pLlm && Array.isArray(pLlm.providers)) {
    const channels = pLlm.providers.map((Cin, i) => {
      const C = isPlainObject(Cin) ? Cin : {};
      const id = text(C.id) || 'l' + i;
      const storedC = curChannels.find((c) => c && c.id === id) || curChannels[i] || null;
      const name = text(C.name) || '渠道 ' + (i + 1);
      const keys = (Array.isArray(C.keys) ? C.keys : []).map((Kin, j) => {
        const K = isPlainObject(Kin) ? Kin : {};
        const kid = text(K.id) || 'lk' + i + '_' + j;
        const storedK = storedC && Array.isArray(storedC.keys) ? storedC.keys.find((x) => x && x.id === kid) : null;
        const rec = Object.assign({}, clone(storedK) || {}, strip(clone(K)));
        rec.id = kid;
        rec.name = text(K.name) || 'Key ' + (j + 1);
        rec.value = keep(K.value, storedK ? storedK.value : '', 'llm.providers.' + id + '.keys.' + kid + '.value',
          'LLM 渠道「' + (text(C.name) || id) + '」的 Key', true);
        return rec;
      });
      return keepAddresses(Object.assign({}, strip(clone(C)), {
        id, name,
        baseUrl: text(C.baseUrl).trim(),
        fallbacks: (Array.isArray(C.fallbacks) ? C.fallbacks : []).map((f) => text(f).trim()).filter(Boolean),
        keys,
        models: (Array.isArray(C.models) ? C.models : []).filter((m) => m && text(m.name).trim()).map((m) => ({ name: text(m.name).trim(), default: !!m.default })),
        defaultModel: text(C.defaultModel).trim(),
      }), storedC, 'llm.providers.' + id, 'LLM 渠道「' + (text(C.name) || id) + '」地址中的密钥');
    });
    llm = {
      providers: channels,
      defaultProviderId: text(pLlm.defaultProviderId) || (channels[0] ? channels[0].id : ''),
      defaultInstruction: Object.prototype.hasOwnProperty.call(pLlm, 'defaultInstruction') ? text(pLlm.defaultInstruction) : text(curLlm.defaultInstruction),
    };
  } else if (pLlm) {
    const channels = clone(curChannels) || [];
    if (!channels.length) channels.push({ id: 'l0', name: '默认渠道', baseUrl: '', fallbacks: [], keys: [], models: [], defaultModel: '' });
    const first = channels[0];
    if (pLlm.baseUrl != null) {
      first.baseUrl = keepUrl(text(pLlm.baseUrl).trim(), [first.baseUrl].concat(Array.isArray(first.fallbacks) ? first.fallbacks : []),
        'llm.baseUrl', 'LLM 地址中的密钥（旧格式）');
    }
    if (pLlm.model != null) first.defaultModel = text(pLlm.model).trim();
    if (Array.isArray(pLlm.models)) {
      first.models = pLlm.models.map((m) => text(m && typeof m === 'object' ? m.name : m).trim()).filter(Boolean)
        .map((name) => ({ name, default: name === text(pLlm.model).trim() }));
    }
    const storedKey = Array.isArray(first.keys) && first.keys[0] ? first.keys[0].value : '';
    const value = keep(pLlm.apiKey, storedKey, 'llm.apiKey', 'LLM Key（旧格式）', true);
    first.keys = value ? [{ id: 'lk0_0', name: '默认', value }] : [];
    llm = {
      providers: channels,
      defaultProviderId: text(curLlm.defaultProviderId) || first.id,
      defaultInstruction: Object.prototype.hasOwnProperty.call(pLlm, 'defaultInstruction') ? text(pLlm.defaultInstruction) : text(curLlm.defaultInstruction),
    };
  } else {
    llm = clone(curLlm);
  }

  // 5. canvas and webhook (clamped where they are used, not here)
  const canvas = Object.assign(defaultCanvas(), CUR.canvas, isPlainObject(payload.canvas) ? clone(payload.canvas) : {});
  const webhook = Object.assign(defaultWebhook(), CUR.webhook, isPlainObject(payload.webhook) ? clone(payload.webhook) : {});
  webhook.url = keepUrl(webhook.url, CUR.webhook && CUR.webhook.url, 'webhook.url', URL_SECRET_FIELDS[0].label);

  // 6. security
  let security = isPlainObject(STORED.security) ? clone(STORED.security) : undefined;
  if (isPlainObject(payload.security)) {
    const rec = Object.assign({}, clone(STORED.security) || {}, clone(payload.security));
    rec.password = keep(payload.security.password, STORED.security && STORED.security.password, 'security.password', '访问口令', false);
    delete rec.hasPassword;
    delete rec.masked;
    if (!rec.password) delete rec.password;
    security = Object.keys(rec).length ? rec : undefined;
  }

  // 7. result
  const result = Object.assign({}, clone(STORED), { providers, imageTransfer: it, outputsRetention, llm, canvas, webhook });
  if (security) result.security = security; else delete result.security;
  const skip = new Set(['providers', 'imageTransfer', 'outputsRetention', 'llm', 'canvas', 'webhook', 'security', 'imgbb', 'imgbbKey', 'ok', 'server']);
  for (const k of Object.keys(payload)) {
    if (skip.has(k) || k === '__proto__' || k === 'constructor' || k === 'prototype') continue;
    result[k] = clone(payload[k]);
  }
  // Last guard: a sentinel or a masked text never lands in a secret field.
  walkSecretPaths(result, (holder, field) => { if (isSentinel(holder[field])) holder[field] = ''; });
  walkHeaderSecrets(result, (holder, field) => { if (isSentinel(holder[field])) holder[field] = ''; });
  walkUrlSecrets(result, (holder, field) => {
    holder[field] = mapUrlSecrets(holder[field], (name, value) => (secretUrlValue(value) ? value : ''));
  });

  // 8. write
  let ok = false;
  try { ok = keyStore().set(CONFIG_KEY, result) !== false; } catch { ok = false; }
  if (!ok) return { ok: false, error: SAVE_FAILED, missingKeep: MISSING };
  registerSecrets(result);
  return { ok: true, missingKeep: MISSING };
}

// ------------------------------------------------------------------ backup
function wBackupConfig(includeKeys) {
  const stored = readStoredConfig();
  const out = readConfigFrom(stored);
  for (const k of Object.keys(stored)) if (!Object.prototype.hasOwnProperty.call(out, k)) out[k] = clone(stored[k]);
  if (!includeKeys) {
    const drop = (holder, field) => { if (holder[field] !== '' && holder[field] != null) holder[field] = KEEP; };
    walkSecretPaths(out, drop);
    walkHeaderSecrets(out, drop);
    walkUrlSecrets(out, (holder, field) => { holder[field] = mapUrlSecrets(holder[field], (name, value) => (secretUrlValue(value) ? KEEP : value)); });
  }
  return out;
}

function wCfgHasPlaintextKeys(cfg) {
  let found = false;
  const look = (holder, field) => {
    const v = holder[field];
    if (typeof v === 'string' && v !== '' && v !== KEEP && v !== CLEAR) found = true;
  };
  walkSecretPaths(cfg, look);
  walkHeaderSecrets(cfg, look);
  walkUrlSecrets(cfg, (holder, field) => { if (urlSecretsOf(holder[field]).some((v) => secretUrlValue(v.value))) found = true; });
  return found;
}

// ------------------------------------------------------------------ rules in force
function effectiveConcurrency(cfg) {
  const v = cfg && cfg.canvas ? cfg.canvas.generationConcurrency : undefined;
  if (typeof v !== 'number' || !Number.isFinite(v)) return GEN_CONCURRENCY_DEFAULT;
  return Math.min(GEN_CONCURRENCY_MAX, Math.max(GEN_CONCURRENCY_MIN, Math.round(v)));
}
function effectiveStallEndMs(cfg) {
  const v = cfg && cfg.canvas ? cfg.canvas.taskStallEndMs : undefined;
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return TASK_STALL_END_DEFAULT;
  return Math.min(3600000, Math.max(1000, Math.round(v)));
}

function hotkeyMatches(event, combination) {
  if (!event || typeof combination !== 'string') return false;
  const combo = combination.toLowerCase();
  let parts = combo.split('+').filter((p) => p !== '');
  let key;
  if (combo.endsWith('+')) { key = '+'; }
  else { key = parts.pop(); }
  if (!key) return false;
  const mods = new Set(parts.map((p) => p.trim()));
  const pressed = text(event.key).toLowerCase();
  if (key === 'space') {
    if (!(pressed === 'space' || pressed === ' ' || event.code === 'Space')) return false;
  } else if (key !== pressed) return false;
  const ctrl = !!event.ctrlKey;
  const meta = !!event.metaKey;
  if (mods.has('ctrl')) { if (!ctrl && !meta) return false; }
  else if (!mods.has('meta') && (ctrl || meta)) return false;
  if (mods.has('meta') && !meta) return false;
  if (mods.has('meta') && !mods.has('ctrl') && ctrl) return false;
  // A combination that is a modifier key alone ("Alt") is pressed with its
  // own flag set.
  if (key !== 'alt' && !!event.altKey !== mods.has('alt')) return false;
  // A printable key that is not a letter ("?", "+", a digit on some layouts)
  // may itself need Shift to be typed: unless the combination names Shift,
  // Shift is not looked at. Letters keep the strict rule, so "Ctrl+S" never
  // fires for Ctrl+Shift+S.
  const shiftTyped = key.length === 1 && key.toLowerCase() === key.toUpperCase() && key.trim() !== '';
  if (key !== 'shift' && !(shiftTyped && !mods.has('shift')) && !!event.shiftKey !== mods.has('shift')) return false;
  return true;
}

const QLMConfigModel = Object.freeze({
  CONFIG_KEY, GEN_CONCURRENCY_MIN, GEN_CONCURRENCY_DEFAULT, GEN_CONCURRENCY_MAX, TASK_STALL_END_MIN, TASK_STALL_END_MAX,
  HOTKEY_DEFAULTS, HOTKEY_LABELS, sensitivePaths, inject,
  readConfig, readStoredConfig, publicCfg, saveConfig, wBackupConfig, wCfgHasPlaintextKeys, walkSecretPaths, secretValues, urlTarget, maskUrl,
  effectiveConcurrency, effectiveStallEndMs, hotkeyMatches,
  defaults: () => ({ providers: defaultProviders(), imageTransfer: defaultImageTransfer(), outputsRetention: defaultRetention(), canvas: defaultCanvas(), webhook: defaultWebhook() }),
});
globalThis.QLMConfigModel = QLMConfigModel;
export { QLMConfigModel };
