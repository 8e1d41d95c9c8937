// Generation client: one request for one image to one configured image
// service, plus the request primitive and the typed request errors that the
// language-model, model-list and layer operations share.
//
// Globals: QLMRuntimeFetch {request, readBody, abortError};
// QLMGenerationClient {generate, requestWithTimeout, chooseService,
// httpError, statusType, answerErrorText, isQualityRefused, configure, …}.
//
// Users pay per request: nothing here resends a request except the address
// fallback on server/limit/network failures and the bounded quality retry.
//
// A request is not over when the headers arrive: a service may send them and
// then stall. The primitive keeps the caller's signal and its deadline linked
// to the response until its body has been read, so a cancel, the time-out or
// the hard time-out also ends a body that never comes (and with it the job's
// application-wide slot).

export const GEN_TIMEOUT_MS = 240000;
export const GEN_HARD_TIMEOUT_MS = 1500000;
export const GEN_HARD_TIMEOUT_MIN = 25;

const QUALITY_LEVELS = ['auto', 'low', 'medium', 'high', 'xhigh', 'max'];
const QUALITY_DOWNGRADE = { max: 'xhigh', xhigh: 'high' };

// Injected by the main script at start-up (configure); each falls back to a
// neutral answer so the module degrades when a neighbour is missing.
const deps = {
  readConfig: null, // () → Config with real key values
  pluginServices: null, // () → plugin-registered image services
  generationHooks: null, // () → [{beforeRequest, afterResult, pluginId}]
  fetch: null,
  appVersion: null,
  // timers of the hard time-out (replaceable so tests need not wait 25 minutes)
  setTimeout: null,
  clearTimeout: null,
};

export function configure(patch) {
  if (patch && typeof patch === 'object') Object.assign(deps, patch);
  return deps;
}

function g(name) { return globalThis[name]; }

function metric(name, n = 1) {
  try { const m = g('QLMRuntimeMetrics'); if (m && typeof m.add === 'function') m.add(name, n); } catch { /* metrics never break a request */ }
}
function observe(ms) {
  try { const m = g('QLMRuntimeMetrics'); if (m && typeof m.observeRequest === 'function') m.observeRequest(ms); } catch { /* ignore */ }
}
function crashRecord(kind, rec) {
  try { const c = g('QLMCrashLog'); if (c && typeof c.record === 'function') { c.record(kind, rec); return true; } } catch { /* ignore */ }
  return false;
}
function breadcrumb(kind, detail) {
  try { const c = g('QLMCrashLog'); if (c && typeof c.breadcrumb === 'function') c.breadcrumb(kind, detail); } catch { /* ignore */ }
}

export function abortError(message) {
  const e = new Error(message || '操作已取消');
  e.name = 'AbortError';
  e.qlmType = 'cancelled';
  return e;
}

function typedError(message, qlmType, status = 0, name) {
  const e = new Error(message);
  e.qlmType = qlmType;
  e.status = status;
  if (name) e.name = name;
  return e;
}

const BODY_READERS = ['text', 'json', 'arrayBuffer', 'blob', 'formData'];

// request(address, options) → Response of any HTTP status; typed failures.
// The response's body readers (text, json, arrayBuffer, blob, formData) stay
// under the same signal and deadline: the timer and the abort link are
// released when the body has been read, or at the deadline when the caller
// never starts reading.
export async function request(address, options = {}) {
  const {
    init = {}, signal, timeoutMs = GEN_TIMEOUT_MS, abortOnTimeout = true, onSoftTimeout,
  } = options;
  const doFetch = options.fetch || deps.fetch || globalThis.fetch;
  const setT = options.setTimeout || globalThis.setTimeout;
  const clearT = options.clearTimeout || globalThis.clearTimeout;
  const m = options.metrics;
  const add = (name) => { if (m && typeof m.add === 'function') { try { m.add(name, 1); } catch { /* ignore */ } } else metric(name); };
  add('requestCount');
  if (signal && signal.aborted) { add('cancelCount'); throw abortError(); }
  const controller = options.controller || new AbortController();
  const t0 = Date.now();
  let notified = false;
  let headers = false; // the response is out; its body may still be coming
  let reading = 0;
  let released = false;
  const onAbort = () => { try { controller.abort(); } catch { /* ignore */ } };
  function release() {
    if (released) return;
    released = true;
    clearT(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
  }
  const timer = setT(() => {
    if (headers && !reading) {
      // the caller has the response and is not reading it: the deadline ends
      // the link (and an unread body) without a time-out notice
      if (abortOnTimeout) onAbort();
      release();
      return;
    }
    if (!notified && typeof onSoftTimeout === 'function') {
      notified = true;
      try { onSoftTimeout({ timeoutMs }); } catch (e) {
        crashRecord('soft-timeout-notify-error', { scope: 'runtime-fetch', message: String(e && e.message || e) });
      }
    }
    if (abortOnTimeout) onAbort();
  }, timeoutMs);
  if (signal) signal.addEventListener('abort', onAbort);
  // Only an abort is a time-out: a connection that fails after the soft
  // time-out (which does not abort) is the network failure it is.
  const failure = () => {
    if (signal && signal.aborted) { add('cancelCount'); return abortError(); }
    if (controller.signal.aborted) { add('timeoutCount'); return typedError('请求超时', 'timeout', 0, 'TimeoutError'); }
    return typedError('网络连接中断', 'network', 0);
  };
  let res;
  try {
    res = await doFetch(address, { ...init, signal: controller.signal });
    add(res && res.ok ? 'requestSuccessCount' : 'requestFailureCount');
  } catch (e) {
    add('requestFailureCount');
    release();
    throw failure();
  } finally {
    if (m && typeof m.observeRequest === 'function') { try { m.observeRequest(Date.now() - t0); } catch { /* ignore */ } } else observe(Date.now() - t0);
  }
  headers = true;
  if (!res || typeof res !== 'object') { release(); return res; }
  let guarded = false;
  for (const name of BODY_READERS) {
    const read = res[name];
    if (typeof read !== 'function') continue;
    const guardedRead = function (...args) {
      if (released) return read.apply(res, args);
      if (controller.signal.aborted) { release(); return Promise.reject(failure()); }
      reading++;
      return new Promise((resolve, reject) => {
        let done = false;
        const finish = () => {
          done = true;
          controller.signal.removeEventListener('abort', onStop);
          reading--;
          if (!reading) release();
        };
        // The fetch stops the body on the abort too, but the caller must not
        // depend on that: the read ends here at once.
        function onStop() {
          if (done) return;
          finish();
          try { if (res.body && !res.body.locked && typeof res.body.cancel === 'function') res.body.cancel().catch(() => {}); } catch { /* already closed */ }
          reject(failure());
        }
        controller.signal.addEventListener('abort', onStop);
        let p;
        try { p = Promise.resolve(read.apply(res, args)); } catch (e) { p = Promise.reject(e); }
        p.then((v) => { if (!done) { finish(); resolve(v); } }, (e) => {
          if (done) return;
          finish();
          // a body that arrived but does not parse is not a transport failure
          reject(e && e.name === 'SyntaxError' && !controller.signal.aborted ? e : failure());
        });
      });
    };
    try {
      Object.defineProperty(res, name, { configurable: true, writable: true, value: guardedRead });
      guarded = true;
    } catch { /* a response that cannot take the guard is read as it is */ }
  }
  if (!guarded) release();
  return res;
}

// readBody(response, {signal, timeoutMs}) → the body as text, under the given
// signal and time-out, failing with the texts of the request wrapper (below).
// A response of `request` is guarded by its own deadline as well; one of
// `requestWithTimeout` is already read and answers at once.
export function readBody(res, { signal, timeoutMs } = {}) {
  if (!res || typeof res.text !== 'function') return Promise.resolve('');
  if (signal && signal.aborted) return Promise.reject(userFailure(abortError()));
  return new Promise((resolve, reject) => {
    let done = false;
    const stop = (err) => {
      if (done) return;
      done = true;
      cleanup();
      try { if (res.body && !res.body.locked && typeof res.body.cancel === 'function') res.body.cancel().catch(() => {}); } catch { /* already closed */ }
      reject(userFailure(err));
    };
    const onAbort = () => stop(abortError());
    const timer = Number(timeoutMs) > 0
      ? setTimeout(() => stop(typedError('请求超时', 'timeout', 0, 'TimeoutError')), Number(timeoutMs))
      : null;
    function cleanup() {
      if (timer) clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', onAbort);
    }
    if (signal) signal.addEventListener('abort', onAbort);
    Promise.resolve().then(() => res.text()).then((t) => {
      if (done) return;
      done = true;
      cleanup();
      resolve(t == null ? '' : String(t));
    }, (e) => stop(e));
  });
}

// The primitive's failures as the user sees them.
function userFailure(e) {
  if (e && e.qlmType === 'cancelled') return typedError('生成已取消', 'cancel');
  if (e && e.qlmType === 'timeout') return typedError('请求超时：浏览器已停止等待，服务商结果未知', 'timeout');
  return typedError('网络连接中断', 'network');
}

// A response whose body has been read: text() and json() answer from memory.
function buffered(res, text) {
  const fromMemory = {
    text: async () => text,
    json: async () => JSON.parse(text),
  };
  try {
    for (const [k, v] of Object.entries(fromMemory)) Object.defineProperty(res, k, { configurable: true, writable: true, value: v });
    return res;
  } catch {
    return { ok: res.ok, status: res.status, statusText: res.statusText, headers: res.headers, url: res.url, ...fromMemory };
  }
}

// The wrapper every remote operation uses: sends, reads the answer's body
// under the same signal and deadline, and maps the primitive's failures to
// the texts the user sees. The response it answers has been read: text()
// and json() answer from memory.
export async function requestWithTimeout(address, options = {}) {
  const { signal, softTimeout = false, onSoftTimeout, timeoutMs = GEN_TIMEOUT_MS, init, fetch } = options;
  try {
    const res = await request(address, {
      init, signal, timeoutMs, abortOnTimeout: !softTimeout, onSoftTimeout, fetch,
      setTimeout: options.setTimeout, clearTimeout: options.clearTimeout,
    });
    if (!res || typeof res.text !== 'function') return res;
    const text = await res.text();
    return buffered(res, text == null ? '' : String(text));
  } catch (e) {
    throw userFailure(e);
  }
}

export function statusType(status) {
  const s = Number(status) || 0;
  if (s === 401) return 'auth';
  if (s === 403) return 'permission';
  if (s === 400 || s === 422) return 'param';
  if (s === 408 || s === 499) return 'unknown';
  if (s === 429) return 'limit';
  if (s >= 500) return 'server';
  return 'unknown';
}

export function answerErrorText(answer) {
  let v = answer && typeof answer === 'object' ? (answer.error != null ? answer.error : answer.message) : undefined;
  if (v == null || v === '') return 'HTTP 请求失败';
  if (typeof v === 'string') return v;
  try { return JSON.stringify(v).slice(0, 200); } catch { return 'HTTP 请求失败'; }
}

export function httpError(message, status) {
  return typedError(message, statusType(status), Number(status) || 0);
}

export function hardTimeoutError(reason) {
  const why = reason || ('超过' + GEN_HARD_TIMEOUT_MIN + '分钟');
  return typedError('已停止等待（' + why + '）：结果未知，服务商可能已生成；是否重试由你决定（重试有重复计费风险）', 'hard-timeout');
}

// Quality refusals for the page's lifetime: "serviceId|model".
const qualityRefusals = new Set();
export function isQualityRefused(providerId, model) { return qualityRefusals.has(String(providerId) + '|' + String(model)); }
export function clearQualityRefusals() { qualityRefusals.clear(); }

function normalizeBase(text) {
  const shape = g('QLMStorageConfigShape');
  if (shape && typeof shape.normalizeEndpointBase === 'function') return shape.normalizeEndpointBase(text);
  return String(text || '').trim().replace(/\/+$/, '');
}

function readCfg() {
  try {
    if (typeof deps.readConfig === 'function') return deps.readConfig() || {};
    const M = g('QLMConfigModel');
    if (M && typeof M.readConfig === 'function') return M.readConfig() || {};
  } catch { /* fall through */ }
  return {};
}
function listPluginServices() {
  try { if (typeof deps.pluginServices === 'function') return deps.pluginServices() || []; } catch { /* ignore */ }
  return [];
}
function listHooks() {
  try { if (typeof deps.generationHooks === 'function') return deps.generationHooks() || []; } catch { /* ignore */ }
  return [];
}

// Service and key choice, shared with the model list.
export function chooseService(providerId, keyGroupId, cfg = readCfg()) {
  const providers = Array.isArray(cfg && cfg.providers) ? cfg.providers : [];
  let provider = providers.find((p) => p && p.id === providerId);
  let isPlugin = false;
  if (!provider) {
    const ps = listPluginServices().find((p) => p && p.id === providerId);
    if (ps) { provider = ps; isPlugin = true; } else provider = providers[0];
  }
  if (!provider) throw new Error('未配置服务（左侧栏 → 设置）');
  let key;
  if (isPlugin) {
    const k = Array.isArray(provider.keys) ? provider.keys[0] : null;
    key = { id: 'plugin-key', value: k && typeof k.value === 'string' ? k.value : '' };
  } else {
    const keys = Array.isArray(provider.keys) ? provider.keys : [];
    const k = keys.find((x) => x && x.id === keyGroupId) || keys[0];
    if (!k || typeof k.value !== 'string' || !k.value) throw new Error('未配置该 Key 分组（设置 → 生图服务）');
    key = { id: k.id, value: k.value };
  }
  const addresses = [];
  for (const a of [provider.baseUrl, ...(isPlugin ? [] : (Array.isArray(provider.fallbacks) ? provider.fallbacks : []))]) {
    const n = normalizeBase(a);
    if (n && !addresses.includes(n)) addresses.push(n);
  }
  return {
    provider, key, addresses, isPlugin,
    path: provider.genPath || '/images/generations',
    auth: isPlugin ? { type: 'bearer' } : (provider.auth || { type: 'bearer' }),
  };
}

function modelEntryOf(provider, model) {
  const list = Array.isArray(provider && provider.models) ? provider.models : [];
  for (const e of list) {
    if (typeof e === 'string' ? e === model : (e && e.name === model)) return typeof e === 'string' ? { name: e } : e;
  }
  return null;
}

const REF_DATA_RE = /^data:image\/[a-z0-9.+-]+;base64,/i;
export function isSendableRef(value) {
  const t = String(value == null ? '' : value).trim();
  return /^https?:\/\//i.test(t) || REF_DATA_RE.test(t);
}

function need(name, fn) {
  const mod = g(name);
  if (!mod || typeof mod[fn] !== 'function') throw new Error('[qlm][generate] 模块未就绪: ' + name + '.' + fn);
  return mod[fn].bind(mod);
}

async function readJson(res) {
  try {
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  } catch { return null; }
}

const SIZE_RE = /^\s*(\d+)\s*[x×]\s*(\d+)\s*$/i;

// generate(input) → [{ok: true, url, width, height}]; typed failures.
export async function generate(input = {}) {
  const joinEndpoint = need('QLMGenerationEndpoint', 'joinEndpoint');
  const buildAuthHeaders = need('QLMGenerationEndpoint', 'buildAuthHeaders');
  const applyAuthQuery = need('QLMGenerationEndpoint', 'applyAuthQuery');
  const runWithAddresses = need('QLMGenerationEndpoint', 'runWithAddresses');
  const resolveKind = need('QLMGenerationRequestShape', 'resolveKind');
  const buildGenerationBody = need('QLMGenerationRequestShape', 'buildGenerationBody');

  const { provider, key, addresses, path, auth } = chooseService(input.providerId, input.keyGroupId);
  const model = String(input.model || '');
  const headers = buildAuthHeaders(auth, key.value, { 'Content-Type': 'application/json' });

  const refs = (Array.isArray(input.refs) ? input.refs : []).filter((r) => r && r.value);
  for (const r of refs) {
    if (!isSendableRef(r.value)) throw typedError('参考图格式不支持；仅允许公网 URL 或本地图片 Base64', 'param');
  }

  const entry = modelEntryOf(provider, model);
  const kind = resolveKind(model, provider.kind, provider.modelRules, entry && entry.kind);
  const built = buildGenerationBody({
    kind, model, prompt: input.prompt == null ? '' : String(input.prompt), n: 1, size: input.size || '',
    ratio: input.ratio, res: input.res, sizeMode: input.sizeMode, responseFormat: 'url',
    template: provider.requestShape && provider.requestShape.body, watermark: input.watermark === true,
  });
  let body = { ...(built && built.body ? built.body : {}) };
  const level = QUALITY_LEVELS.includes(input.quality) ? input.quality : 'auto';
  const pair = String(provider.id) + '|' + model;
  if (kind === 'openai' && level !== 'auto' && entry && entry.supportsQuality === true && !qualityRefusals.has(pair)) {
    body.quality = level;
  }
  if (refs.length === 1) body.image = String(refs[0].value).trim();
  else if (refs.length > 1) body.image = refs.map((r) => String(r.value).trim());

  for (const hook of listHooks()) {
    if (!hook || typeof hook.beforeRequest !== 'function') continue;
    try {
      const patch = hook.beforeRequest(body, { model, providerId: provider.id, imageCount: refs.length });
      if (patch && typeof patch === 'object' && !Array.isArray(patch)) body = { ...body, ...patch };
    } catch { /* a broken plugin hook never stops a request */ }
  }

  try {
    console.info('[qlm] generation submit', { endpoint: '/images/generations', model, size: input.size || '', imageCount: refs.length, responseFormat: 'url' });
  } catch { /* ignore */ }
  breadcrumb('gen-submit', [model, input.size || '', 'q=' + level, 'imgs=' + refs.length].join(' '));

  const ctrl = new AbortController();
  let hardFired = false;
  const setT = deps.setTimeout || globalThis.setTimeout;
  const clearT = deps.clearTimeout || globalThis.clearTimeout;
  const hardTimer = setT(() => { hardFired = true; ctrl.abort(); }, GEN_HARD_TIMEOUT_MS);
  const callerSignal = input.signal;
  const onCallerAbort = () => ctrl.abort();
  if (callerSignal) {
    if (callerSignal.aborted) ctrl.abort();
    else callerSignal.addEventListener('abort', onCallerAbort);
  }
  let softCalled = false;
  const onSoft = typeof input.onSoftTimeout === 'function'
    ? (info) => { if (!softCalled) { softCalled = true; input.onSoftTimeout(info); } }
    : undefined;

  let address = addresses[0] || '';
  const post = async (b) => {
    const url = applyAuthQuery(joinEndpoint(address, path), auth, key.value);
    const res = await requestWithTimeout(url, {
      init: { method: 'POST', headers, body: JSON.stringify(b) },
      signal: ctrl.signal, softTimeout: input.softTimeout === true, onSoftTimeout: onSoft, timeoutMs: GEN_TIMEOUT_MS,
      setTimeout: deps.setTimeout || undefined, clearTimeout: deps.clearTimeout || undefined,
    });
    const json = await readJson(res);
    if (hardFired) throw hardTimeoutError();
    return { res, json };
  };

  try {
    const item = await runWithAddresses(addresses, async () => {
      let b = { ...body };
      if (b.quality !== undefined && qualityRefusals.has(pair)) delete b.quality;
      let { res, json } = await post(b);
      const refused = () => res.status === 400 || res.status === 422;
      if (refused() && b.quality !== undefined) {
        const down = QUALITY_DOWNGRADE[b.quality];
        if (down) {
          b = { ...b, quality: down };
          ({ res, json } = await post(b));
        }
        if (refused() && b.quality !== undefined) {
          qualityRefusals.add(pair);
          b = { ...b };
          delete b.quality;
          ({ res, json } = await post(b));
        }
      }
      const first = json && Array.isArray(json.data) ? json.data[0] : undefined;
      if (!res.ok || !json || !first) throw httpError(answerErrorText(json), res.status);
      const url = typeof first.url === 'string' ? first.url.trim() : '';
      if (!/^https?:\/\//i.test(url)) {
        if (first.b64_json != null || first.data != null) {
          throw typedError('上游返回了 Base64，而不是 URL；已拒绝保存，请检查模型或渠道是否支持 response_format=url', 'param', res.status);
        }
        throw typedError('上游未返回有效图片 URL；已拒绝保存', 'param', res.status);
      }
      const width = Number(first.width) > 0 ? Number(first.width) : 0;
      const height = Number(first.height) > 0 ? Number(first.height) : 0;
      const sm = SIZE_RE.exec(String(input.size || ''));
      if (sm && width > 0 && height > 0) {
        const W = Number(sm[1]); const H = Number(sm[2]);
        if (width < W * 0.9 || height < H * 0.9) {
          const msg = '上游返回尺寸小于请求：' + model + ' 请求 ' + W + 'x' + H + ' → 实际 ' + width + 'x' + height;
          const ok = crashRecord('size-smaller', { scope: 'generate', message: msg, version: deps.appVersion || globalThis.__QLM_BUILD__ || '', extra: { requested: W + 'x' + H, got: width + 'x' + height } });
          if (!ok) breadcrumb('size-smaller', msg);
        }
      }
      return { ok: true, url, width, height };
    }, (a) => { address = a || ''; });
    return [item];
  } catch (e) {
    if (hardFired && !(callerSignal && callerSignal.aborted)) throw hardTimeoutError();
    throw e;
  } finally {
    clearT(hardTimer);
    if (callerSignal) callerSignal.removeEventListener('abort', onCallerAbort);
  }
}

const QLMRuntimeFetch = { request, readBody, abortError };
const QLMGenerationClient = {
  GEN_TIMEOUT_MS, GEN_HARD_TIMEOUT_MS, GEN_HARD_TIMEOUT_MIN, QUALITY_DOWNGRADE,
  generate, requestWithTimeout, chooseService, httpError, statusType, answerErrorText, hardTimeoutError,
  isQualityRefused, clearQualityRefusals, isSendableRef, configure,
};
globalThis.QLMRuntimeFetch = QLMRuntimeFetch;
globalThis.QLMGenerationClient = QLMGenerationClient;
