// The remote operations of the service API besides image generation and
// layers: "llm" rewrites a prompt through the user's chat-completion channels,
// "llmTest" checks a channel for the settings page, "models" lists an image
// service's models, "ping" measures how fast addresses answer.
//
// Keys are read through the configuration's readConfig at the moment of each
// call and never leave the request headers (or the query, for services that
// authenticate that way); they are handed to the redaction module before any
// request so no log line can carry them.
//
// Global: QLMLanguageModel {llm, llmTest, models, ping, readJsonAnswer,
// channelAddresses, configure, LLM_TIMEOUT_MS, LLM_TEST_TIMEOUT_MS,
// LLM_MODEL_TEST_TIMEOUT_MS, MODELS_TIMEOUT_MS}.
// Reads: QLMConfigModel (readConfig, maskUrl), QLMRedact, QLMGenerationClient (requestWithTimeout,
// chooseService, statusType, answerErrorText), QLMGenerationEndpoint
// (buildAuthHeaders, applyAuthQuery), QLMStorageConfigShape
// (normalizeEndpointBase), QLMProviderPing, QLMRuntimeFetch.readBody.

export const LLM_TIMEOUT_MS = 60000;
export const LLM_TEST_TIMEOUT_MS = 20000;
export const LLM_MODEL_TEST_TIMEOUT_MS = 30000;
export const MODELS_TIMEOUT_MS = 20000;
export const LLM_FALLBACK_MODEL = 'gpt-4o-mini';

// readConfig, fetch, and the request timers (tests compress time with them).
const deps = { readConfig: null, fetch: null, setTimeout: null, clearTimeout: null };
export function configure(patch) {
  if (patch && typeof patch === 'object') Object.assign(deps, patch);
  return deps;
}

function g(name) { return globalThis[name]; }
function text(v) { return v == null ? '' : String(v); }
function isObj(v) { return !!(v && typeof v === 'object' && !Array.isArray(v)); }

function need(name, fn) {
  const mod = g(name);
  if (!mod || typeof mod[fn] !== 'function') throw new Error('[qlm][llm] 模块未就绪: ' + name + '.' + fn);
  return mod[fn].bind(mod);
}

// Texts leaving this module (errors, test results) go through the shared
// redactor: an answer or a failure may quote an address with its
// credentials.
function redact(v) {
  const R = g('QLMRedact');
  try { if (R && typeof R.text === 'function') return R.text(text(v)); } catch { /* as it is */ }
  return text(v);
}
// An address as the settings page shows it: the credentials of its
// user-info and query masked, as the configuration's masked view has them.
function shownAddress(url) {
  const M = g('QLMConfigModel');
  try { if (M && typeof M.maskUrl === 'function') return M.maskUrl(url); } catch { /* redacted instead */ }
  return redact(url);
}

function typedError(message, qlmType, status = 0) {
  const e = new Error(redact(message));
  e.qlmType = qlmType;
  e.status = status;
  return e;
}

function readCfg() {
  if (typeof deps.readConfig === 'function') return deps.readConfig() || {};
  return need('QLMConfigModel', 'readConfig')() || {};
}

function normalizeBase(v) {
  const shape = g('QLMStorageConfigShape');
  if (shape && typeof shape.normalizeEndpointBase === 'function') return shape.normalizeEndpointBase(v);
  return text(v).trim().replace(/\/+$/, '');
}

// The normalised base address followed by the normalised non-empty fallbacks.
export function channelAddresses(channel) {
  const out = [];
  const c = isObj(channel) ? channel : {};
  for (const a of [c.baseUrl].concat(Array.isArray(c.fallbacks) ? c.fallbacks : [])) {
    const n = normalizeBase(a);
    if (n) out.push(n);
  }
  return out;
}

function keysOf(channel) { return Array.isArray(channel && channel.keys) ? channel.keys.filter(isObj) : []; }
function workingKey(channel) {
  const keys = keysOf(channel);
  return keys.find((k) => text(k.value)) || keys[0] || null;
}
function channelModel(channel) {
  const c = isObj(channel) ? channel : {};
  const models = Array.isArray(c.models) ? c.models : [];
  const nameOf = (m) => text(isObj(m) ? m.name : m).trim();
  return text(c.defaultModel).trim() || nameOf(models.find((m) => isObj(m) && m.default) || '') || nameOf(models[0] || '');
}

function bearer(key, extra) {
  return need('QLMGenerationEndpoint', 'buildAuthHeaders')({ type: 'bearer' }, key, extra);
}

// Sends one request through the shared request wrapper and reads its answer
// under the same deadline and signal, so a service that sends its headers
// and then stalls cannot hold the call.
async function send(url, { init, timeoutMs, signal }) {
  const request = need('QLMGenerationClient', 'requestWithTimeout');
  const t0 = Date.now();
  const res = await request(url, {
    init, timeoutMs, signal, softTimeout: false, fetch: deps.fetch || undefined,
    setTimeout: deps.setTimeout || undefined, clearTimeout: deps.clearTimeout || undefined,
  });
  const json = await readJsonAnswer(res, { signal, timeoutMs: Math.max(1, timeoutMs - (Date.now() - t0)) });
  return { res, json };
}

// readJsonAnswer(response, {signal, timeoutMs}) → parsed JSON, or null when
// the answer is empty or not JSON. The body is read through the shared
// request module under the same signal and deadline (a response of the
// request wrapper is already read and answers at once).
export async function readJsonAnswer(res, { signal, timeoutMs } = {}) {
  const raw = await need('QLMRuntimeFetch', 'readBody')(res, { signal, timeoutMs });
  if (!raw) return null;
  try { return JSON.parse(raw); } catch { return null; }
}

function answerError(json) { return need('QLMGenerationClient', 'answerErrorText')(json); }
function statusType(status) { return need('QLMGenerationClient', 'statusType')(status); }

// ------------------------------------------------------------------ llm
export async function llm(payload = {}) {
  const p = isObj(payload) ? payload : {};
  const cfg = readCfg();
  const conf = isObj(cfg.llm) ? cfg.llm : {};
  const channels = (Array.isArray(conf.providers) ? conf.providers : []).filter(isObj);
  if (!channels.length) throw new Error('未配置 LLM 渠道（设置 → LLM 服务）');
  const instruction = text(p.instruction).trim() || text(conf.defaultInstruction).trim();
  const prompt = text(p.prompt).trim();
  const given = text(p.model).trim();
  const first = channels.find((c) => c.id === conf.defaultProviderId) || channels[0];
  const order = [first].concat(channels.filter((c) => c !== first));
  let remembered = null;
  for (let ci = 0; ci < order.length; ci += 1) {
    const ch = order[ci];
    const name = text(ch.name);
    const addresses = channelAddresses(ch);
    if (!addresses.length) { if (!remembered) remembered = new Error('渠道「' + name + '」未配置地址'); continue; }
    const key = workingKey(ch);
    const keyValue = text(key && key.value);
    if (!keyValue) { if (!remembered) remembered = new Error('渠道「' + name + '」未配置 Key'); continue; }
    const model = (ci === 0 && given) ? given : (channelModel(ch) || LLM_FALLBACK_MODEL);
    const body = JSON.stringify({
      model,
      messages: [{ role: 'system', content: instruction }, { role: 'user', content: prompt }],
      max_tokens: 1024,
    });
    const headers = bearer(keyValue, { 'Content-Type': 'application/json' });
    for (const address of addresses) {
      try {
        const { res, json } = await send(address + '/chat/completions', {
          init: { method: 'POST', headers, body }, timeoutMs: LLM_TIMEOUT_MS,
        });
        if (!res.ok) throw typedError(answerError(json), statusType(res.status), res.status);
        const choice = json && Array.isArray(json.choices) ? json.choices[0] : null;
        const content = choice && choice.message ? choice.message.content : '';
        return { text: typeof content === 'string' ? content : '' };
      } catch (err) {
        remembered = err;
        const t = err && err.qlmType;
        if (t === 'param' || t === 'auth' || t === 'limit') throw err;
      }
    }
  }
  throw remembered || new Error('润色失败：所有渠道/地址均不可用');
}

// ------------------------------------------------------------------ llmTest
function listFailureText(json, status) {
  const err = json && json.error;
  if (isObj(err) && text(err.message)) return text(err.message);
  if (isObj(err) && text(err.type)) return text(err.type);
  if (json && typeof json.message === 'string' && json.message) return json.message;
  if (typeof err === 'string' && err) return err;
  return 'HTTP ' + status + '（' + statusType(status) + '）';
}

export async function llmTest(payload = {}) {
  const p = isObj(payload) ? payload : {};
  const cfg = readCfg();
  const conf = isObj(cfg.llm) ? cfg.llm : {};
  const channels = (Array.isArray(conf.providers) ? conf.providers : []).filter(isObj);
  const ch = channels.find((c) => c.id === p.providerId) || channels[0];
  if (!ch) throw new Error('渠道不存在');
  const keys = keysOf(ch);
  const key = keys.find((k) => k.id === p.keyId) || workingKey(ch);
  const keyValue = text(key && key.value);
  if (!keyValue) throw new Error('该渠道未配置 Key');
  const addresses = channelAddresses(ch);
  if (!addresses.length) throw new Error('该渠道未填 Base URL / 备用地址');
  const model = text(p.model).trim() || channelModel(ch);
  const all = p.mode === 'all';
  const headers = bearer(keyValue);
  const checks = (all ? addresses : addresses.slice(0, 1)).map(async (url) => {
    const t0 = Date.now();
    try {
      const { res, json } = await send(url + '/models', { init: { method: 'GET', headers }, timeoutMs: LLM_TEST_TIMEOUT_MS });
      const ms = Date.now() - t0;
      if (res.ok && json && Array.isArray(json.data)) return { url: shownAddress(url), ok: true, ms, models: json.data.length };
      return { url: shownAddress(url), ok: false, ms, error: redact(listFailureText(json, res.status)) };
    } catch (err) {
      return { url: shownAddress(url), ok: false, ms: Date.now() - t0, error: redact(err && err.message ? err.message : err) };
    }
  });
  const results = await Promise.all(checks);
  let modelTest = null;
  if (model && !all && addresses[0]) {
    try {
      const { res, json } = await send(addresses[0] + '/chat/completions', {
        init: {
          method: 'POST',
          headers: bearer(keyValue, { 'Content-Type': 'application/json' }),
          body: JSON.stringify({ model, messages: [{ role: 'user', content: 'ping' }], max_tokens: 1 }),
        },
        timeoutMs: LLM_MODEL_TEST_TIMEOUT_MS,
      });
      modelTest = res.ok ? { tested: true } : { tested: false, error: redact(listFailureText(json, res.status)) };
    } catch (err) {
      modelTest = { tested: false, error: redact(err && err.message ? err.message : err) };
    }
  }
  return { ok: results.some((r) => r.ok), results, model, modelTest };
}

// ------------------------------------------------------------------ models
// The model list authenticates the way image requests to that service do:
// its header, its query parameter (with the bearer header), or nothing.
export async function models(payload = {}) {
  const p = isObj(payload) ? payload : {};
  const choose = need('QLMGenerationClient', 'chooseService');
  const { addresses, auth, key } = choose(p.providerId, p.keyGroupId, readCfg());
  const base = addresses[0] || '';
  if (!base) throw typedError('获取模型失败：该服务未填写服务器地址', 'param');
  const headers = need('QLMGenerationEndpoint', 'buildAuthHeaders')(auth, key.value, {});
  const url = need('QLMGenerationEndpoint', 'applyAuthQuery')(base + '/models', auth, key.value);
  const { res, json } = await send(url, { init: { method: 'GET', headers }, timeoutMs: MODELS_TIMEOUT_MS });
  if (!res.ok || !json || !Array.isArray(json.data)) {
    throw typedError('获取模型失败：' + answerError(json), statusType(res.status), res.status);
  }
  const names = [];
  for (const e of json.data) {
    const n = isObj(e) ? text(e.id || e.name).trim() : '';
    if (n) names.push(n);
  }
  return { models: names };
}

// ------------------------------------------------------------------ ping
export async function ping(payload = {}) {
  const urls = (isObj(payload) && Array.isArray(payload.urls) ? payload.urls : []).slice(0, 10);
  const P = g('QLMProviderPing');
  if (!P || typeof P.pingAll !== 'function') {
    return { results: urls.map((u) => ({ url: text(u).trim(), ok: false, ms: 0, error: '测速模块未加载' })) };
  }
  return P.pingAll(urls, { normalizeEndpointBase: normalizeBase, fetch: deps.fetch || undefined });
}

const QLMLanguageModel = Object.freeze({
  llm, llmTest, models, ping, readJsonAnswer, channelAddresses, configure,
  LLM_TIMEOUT_MS, LLM_TEST_TIMEOUT_MS, LLM_MODEL_TEST_TIMEOUT_MS, MODELS_TIMEOUT_MS,
});
globalThis.QLMLanguageModel = QLMLanguageModel;
export { QLMLanguageModel };
