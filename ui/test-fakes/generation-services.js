// A small stand-in for the image-service modules (request shapes, endpoints,
// endpoint-base normalising) for tests of the generation engine while the
// real modules are not loaded. It only sets globals that are absent.
const KINDS = ['openai', 'gemini', 'doubao', 'custom'];
const DEFAULT_RULES = [{ match: '^gemini.*image|nano-?banana', kind: 'gemini' }, { match: '^doubao|seedream|即梦', kind: 'doubao' }];

function normalizeEndpointBase(text) {
  let t = String(text || '').trim().replace(/\/+$/, '');
  const suffixes = ['/chat/completions', '/chat/completion', '/completions', '/models', '/images/generations', '/images/edits', '/images/edit', '/images/generation'];
  let changed = true;
  while (changed) {
    changed = false;
    for (const s of suffixes) {
      if (t.toLowerCase().endsWith(s)) { t = t.slice(0, -s.length).replace(/\/+$/, ''); changed = true; }
    }
  }
  return t;
}

function resolveKind(model, serviceKind, rules, entryKind) {
  if (KINDS.includes(entryKind)) return entryKind;
  if (KINDS.includes(serviceKind)) return serviceKind;
  const list = Array.isArray(rules) && rules.length ? rules : DEFAULT_RULES;
  for (const r of list) {
    let re;
    try { re = new RegExp(r.match, 'i'); } catch { continue; }
    if (re.test(String(model || ''))) return KINDS.includes(r.kind) ? r.kind : 'openai';
  }
  return 'openai';
}

function ratioToken(ratio) {
  const m = /^(\d{1,4})\s*[:x×/]\s*(\d{1,4})$/.exec(String(ratio || '').trim());
  return m ? Number(m[1]) + 'x' + Number(m[2]) : '';
}
function kTier(res) {
  const t = String(res || '').trim().toUpperCase();
  return ['1K', '2K', '3K', '4K'].includes(t) ? t : '';
}

function renderTemplate(t, vars) {
  if (typeof t === 'string') return t.replace(/\$([A-Za-z_][A-Za-z0-9_]*)/g, (m, k) => (Object.prototype.hasOwnProperty.call(vars, k) ? (vars[k] == null ? '' : String(vars[k])) : m));
  if (Array.isArray(t)) return t.map((x) => renderTemplate(x, vars));
  if (t && typeof t === 'object') { const o = {}; for (const k of Object.keys(t)) o[k] = renderTemplate(t[k], vars); return o; }
  return t;
}

function buildGenerationBody(input = {}) {
  const kind = KINDS.includes(input.kind) ? input.kind : 'openai';
  const n = Math.max(1, Number(input.n) || 1);
  const rf = input.responseFormat || 'url';
  const size = String(input.size || '').trim();
  const aspect = ratioToken(input.ratio);
  const tier = kTier(input.res);
  const sizeMode = ['auto', 'pixel', 'k'].includes(input.sizeMode) ? input.sizeMode : 'auto';
  let body;
  if (kind === 'openai') {
    body = { model: input.model, prompt: input.prompt, n, response_format: rf };
    if (size) body.size = size;
  } else if (kind === 'gemini') {
    body = { model: input.model, prompt: input.prompt, n, response_format: rf };
    if (aspect) body.size = aspect;
    if (sizeMode !== 'pixel' && tier) body.quality = tier.toLowerCase();
  } else if (kind === 'doubao') {
    body = { model: input.model, prompt: input.prompt, n, response_format: rf, watermark: input.watermark === true };
    const pixel = sizeMode === 'pixel' || (sizeMode === 'auto' && aspect && size);
    if (pixel && size) body.size = size; else if (tier) body.size = tier;
  } else {
    const m = /^(\d+)x(\d+)$/.exec(size);
    const vars = { model: input.model, prompt: input.prompt, n, size, ratio: input.ratio, ratio_x: aspect, res: tier, res_k: tier.toLowerCase(), width: m ? m[1] : '', height: m ? m[2] : '' };
    body = renderTemplate(input.template || {}, vars);
    if (!body || typeof body !== 'object' || Array.isArray(body)) body = {};
    if (!('model' in body)) body.model = input.model;
    if (!('prompt' in body)) body.prompt = input.prompt;
  }
  return { body, kind, capped: false, sizeMode, kTier: tier, aspect };
}

function joinEndpoint(base, path) {
  const p = path || '/images/generations';
  if (/^https?:\/\//i.test(p)) return p;
  return String(base || '').replace(/\/+$/, '') + (p.startsWith('/') ? '' : '/') + p;
}
function normalizeAuth(a) {
  const type = String(a && a.type || '').toLowerCase();
  if (type === 'header') return { type, headerName: String(a.headerName || '').trim() || 'x-api-key' };
  if (type === 'query') return { type, queryName: String(a.queryName || '').trim() || 'key' };
  if (type === 'none') return { type };
  return { type: 'bearer' };
}
function buildAuthHeaders(auth, key, extra = {}) {
  const a = normalizeAuth(auth);
  const h = { ...extra };
  if (a.type === 'none' || !key) return h;
  if (a.type === 'header') h[a.headerName] = key; else h.Authorization = 'Bearer ' + key;
  return h;
}
function applyAuthQuery(address, auth, key) {
  const a = normalizeAuth(auth);
  if (a.type !== 'query' || !key) return address;
  return address + (address.includes('?') ? '&' : '?') + a.queryName + '=' + encodeURIComponent(key);
}
function shouldRetryNextAddress(e) { return !!e && ['server', 'limit', 'network'].includes(e.qlmType); }
async function runWithAddresses(addresses, attempt, onAddress) {
  const list = Array.isArray(addresses) && addresses.length ? addresses : [''];
  let last = null;
  for (let i = 0; i < list.length; i++) {
    if (onAddress) onAddress(list[i]);
    try { return await attempt(list[i]); } catch (e) {
      last = e;
      if (!shouldRetryNextAddress(e) || i === list.length - 1) throw e;
    }
  }
  throw last || new Error('请求失败');
}

if (!globalThis.QLMGenerationRequestShape) globalThis.QLMGenerationRequestShape = { KINDS, DEFAULT_RULES, resolveKind, buildGenerationBody, renderTemplate, ratioToken };
if (!globalThis.QLMGenerationEndpoint) globalThis.QLMGenerationEndpoint = { joinEndpoint, normalizeAuth, buildAuthHeaders, applyAuthQuery, shouldRetryNextAddress, runWithAddresses, DEFAULT_PATH: '/images/generations' };
if (!globalThis.QLMStorageConfigShape) globalThis.QLMStorageConfigShape = { normalizeEndpointBase };
