// Layer decomposition: one request that asks an image service to split a
// picture into layer images, the texts a failure shows, and the helpers the
// layer card and the layer run share (its inputs, prompt, tier and price).
// Users pay per returned layer image: the request goes to the service's first
// address only (a fallback could bill the same picture twice) and is never
// repeated here.
//
// Global: QLMLayerRuns {decomposeLayers, layerUserText, layerInputsOf,
// layerImageValue, buildLayerPrompt, layerSizeParam, layerPriceOf,
// layerModelPool, layerEstimateText, formatYuan, LAYER_PRICES,
// LAYER_PROMPT_PREFIX, LAYER_HARD_TIMEOUT_MS, LAYER_SOFT_TIMEOUT_MS}.
// Reads: QLMGenerationClient (chooseService, requestWithTimeout, statusType,
// answerErrorText, hardTimeoutError), QLMGenerationEndpoint (joinEndpoint,
// buildAuthHeaders, applyAuthQuery), QLMLanguageModel.readJsonAnswer,
// QLMTaskGraphApp (nodeRefsOf, orderedUniqueRefNodes, refArgsOf,
// buildGenerationTasks), QLMImageServices, QLMStorageConfigShape,
// QLMConfigModel.

export const LAYER_PROMPT_PREFIX = '将图片进行精确图层分离：';
const LAYER_PROMPT_SEP = '，';
const LAYER_PROMPT_SUFFIX = '。';
export const LAYER_PRICES = Object.freeze({ '1K': 0.15, '2K': 0.30 });
export const LAYER_HARD_TIMEOUT_MS = 1500000;
export const LAYER_SOFT_TIMEOUT_MS = 240000;
const BUILTIN_LAYER_MODEL_FALLBACK = 'doubao-seedream-5-0-pro-260628';
const TEXT_FAILED = '分层请求失败';

function g(name) { return globalThis[name]; }
function text(v) { return v == null ? '' : String(v); }
function isObj(v) { return !!(v && typeof v === 'object' && !Array.isArray(v)); }

function need(name, fn) {
  const mod = g(name);
  if (!mod || typeof mod[fn] !== 'function') throw new Error('[qlm][layers] 模块未就绪: ' + name + '.' + fn);
  return mod[fn].bind(mod);
}

function typedError(message, qlmType, status = 0) {
  const e = new Error(message);
  e.qlmType = qlmType;
  e.status = status;
  return e;
}

export function builtinLayerModel() {
  const S = g('QLMImageServices');
  return S && typeof S.BUILTIN_LAYER_MODEL === 'string' ? S.BUILTIN_LAYER_MODEL : BUILTIN_LAYER_MODEL_FALLBACK;
}

// ------------------------------------------------------------------ helpers
export function layerSizeParam(tier) { return text(tier).trim().toUpperCase() === '2K' ? '2K' : '1K'; }
export function layerPriceOf(tier) { return LAYER_PRICES[layerSizeParam(tier)]; }
export function formatYuan(n) { return '¥' + (Math.round(Number(n) * 100) / 100).toFixed(2); }

function finiteBox(b) { return Array.isArray(b) && b.length === 4 && b.every((n) => typeof n === 'number' && Number.isFinite(n)); }

export function buildLayerPrompt(layers) {
  const parts = [];
  for (const l of Array.isArray(layers) ? layers : []) {
    const name = text(l && l.name).trim();
    if (!name) continue;
    parts.push(finiteBox(l.bbox) ? name + ' <bbox>' + l.bbox.map((n) => Math.round(n)).join(' ') + '</bbox>' : name);
  }
  return parts.length ? LAYER_PROMPT_PREFIX + parts.join(LAYER_PROMPT_SEP) + LAYER_PROMPT_SUFFIX : '';
}

// The estimate under the tier chips: named rows + 1 composite base image.
export function layerEstimateText(model, layers, tier) {
  const count = (Array.isArray(layers) ? layers : []).filter((l) => text(l && l.name).trim()).length + 1;
  if (text(model).trim().toLowerCase() === builtinLayerModel().toLowerCase()) {
    const price = layerPriceOf(tier);
    return '预计 ' + count + ' 张 × ' + formatYuan(price) + ' ≈ ' + formatYuan(count * price) + '（含 1 张底层合成图；按实际返回张数结算）';
  }
  return '预计 ' + count + ' 张（含 1 张底层合成图）；该模型的单价以服务商为准，未实测';
}

// The layer models a service offers (the built-in one always first).
export function layerModelPool(provider) {
  const S = g('QLMStorageConfigShape');
  const list = provider && Array.isArray(provider.layerModels) ? provider.layerModels : [];
  try {
    if (S && typeof S.create === 'function') {
      const shape = S.create({ W_SHAPE_KINDS: ['openai', 'gemini', 'doubao', 'custom'], BUILTIN_LAYER_MODEL: builtinLayerModel() });
      return shape.wNormalizeLayerModels(list);
    }
  } catch { /* fall back to the built-in model alone */ }
  return [{ name: builtinLayerModel(), visible: true, source: 'builtin' }];
}

function graphFn(name, given) {
  if (typeof given === 'function') return given;
  const T = g('QLMTaskGraphApp');
  const fn = T ? T[name] : null;
  if (typeof fn !== 'function') throw new Error('[qlm][layers] 模块未就绪: QLMTaskGraphApp.' + name);
  return fn;
}

// layerInputsOf(layer node, nodes, edges, helpers?) → {refs, refCount, text}
export function layerInputsOf(node, nodes, edges, helpers = {}) {
  if (!node) return { refs: [], refCount: 0, text: '' };
  const nodeList = Array.isArray(nodes) ? nodes : [];
  const edgeList = Array.isArray(edges) ? edges : [];
  const byId = new Map(nodeList.filter(Boolean).map((n) => [n.id, n]));
  const nodeRefsOf = graphFn('nodeRefsOf', helpers.nodeRefsOf);
  const ordered = graphFn('orderedUniqueRefNodes', helpers.orderedUniqueRefNodes);
  const refArgsOf = graphFn('refArgsOf', helpers.refArgsOf);
  const tasksOf = graphFn('buildGenerationTasks', helpers.buildGenerationTasks);
  let refNodes = [];
  for (const e of edgeList) {
    if (!e || e.to !== node.id) continue;
    const src = byId.get(e.from);
    if (!src || (src.data && src.data.enabled === false)) continue;
    if (src.type === 'ref') refNodes.push(src);
    else refNodes = refNodes.concat(nodeRefsOf(src, edgeList, nodeList) || []);
  }
  const refs = [];
  for (const n of ordered(refNodes)) {
    const arg = refArgsOf(n && n.data);
    if (arg && (arg.value || arg.name)) refs.push(arg);
  }
  let first = '';
  try {
    const tasks = tasksOf(node, nodeList, edgeList);
    first = Array.isArray(tasks) && tasks[0] ? text(tasks[0].text).trim() : '';
  } catch { first = ''; }
  return { refs, refCount: refs.length, text: first };
}

// The reference a layer run sends: an address first, then inline data, then
// anything with a value.
export function pickLayerRef(refs) {
  const list = (Array.isArray(refs) ? refs : []).filter((r) => r && r.value);
  return list.find((r) => r.type === 'url') || list.find((r) => r.type === 'data') || list[0] || null;
}
export function layerImageValue(inputs) {
  const r = pickLayerRef(inputs && inputs.refs);
  if (!r) return '';
  return typeof r.value === 'string' ? r.value : text(r.value);
}

// ------------------------------------------------------------------ texts
export function layerUserText(message, fallback = TEXT_FAILED) {
  const t = text(message);
  if (/sensitivecontent|sensitive/i.test(t)) return '图片被判定为敏感内容，未生成图层（未计费）；可更换图片后重试';
  if (/could not be processed for layer decomposition/i.test(t)) return '这张图片无法被分层处理；请换一张内容更清晰的图片，或改用本地图片上传（Base64）';
  if (/WIDTHxHEIGHT size is not supported/i.test(t)) return '分层只支持 1K / 2K 档位，不支持自定义尺寸';
  return t || fallback;
}

// ------------------------------------------------------------------ request
const DATA_IMAGE_RE = /^data:image\/[a-z0-9.+-]+;base64,/i;
const SIZE_RE = /^\s*(\d+)\s*[x×]\s*(\d+)\s*$/i;

function readConfigNow() {
  const M = g('QLMConfigModel');
  return M && typeof M.readConfig === 'function' ? M.readConfig() || {} : {};
}

function itemsOf(data) {
  const items = [];
  let sawInline = false;
  (Array.isArray(data) ? data : []).forEach((e, i) => {
    if (!isObj(e)) return;
    const url = typeof e.url === 'string' ? e.url.trim() : '';
    if (!/^https?:\/\//i.test(url)) {
      if (e.b64_json != null || e.data != null) sawInline = true;
      return;
    }
    const z = typeof e.z_index === 'number' && Number.isFinite(e.z_index) ? e.z_index : i;
    const bb = isObj(e.bounding_box) ? e.bounding_box : null;
    let bbox = null;
    if (bb && Array.isArray(bb.absolute) && bb.absolute.length === 4) {
      bbox = { absolute: bb.absolute.slice(), normalized: Array.isArray(bb.normalized) ? bb.normalized.map(Number) : null };
    }
    const sm = SIZE_RE.exec(text(e.size));
    const given = text(e.name).trim();
    items.push({
      ok: true, url, zIndex: z,
      name: given || (z === 0 ? '底层合成图' : '图层 ' + z),
      generated: !!given,
      size: text(e.size), width: sm ? Number(sm[1]) : 0, height: sm ? Number(sm[2]) : 0,
      bbox, description: text(e.description), outputFormat: text(e.output_format) || 'png',
    });
  });
  if (!items.length) {
    throw typedError(sawInline ? '上游返回了 Base64，而不是 URL；已拒绝保存' : '上游未返回有效图层 URL；已拒绝保存', 'param');
  }
  return items.sort((a, b) => a.zIndex - b.zIndex);
}

export async function decomposeLayers(payload = {}) {
  const p = isObj(payload) ? payload : {};
  const client = (fn) => need('QLMGenerationClient', fn);
  const endpoint = (fn) => need('QLMGenerationEndpoint', fn);
  const { key, addresses, path, auth } = client('chooseService')(p.providerId, p.keyGroupId, readConfigNow());
  const image = text(p.image).trim();
  if (!/^https?:\/\//i.test(image) && !DATA_IMAGE_RE.test(image)) {
    throw typedError('分层需要一张图片：仅允许公网 URL 或本地图片 Base64', 'param');
  }
  const prompt = text(p.prompt).trim();
  if (!prompt) throw typedError('分层说明为空：请至少填写一层（或在提示词节点里写明分层要求）', 'param');
  const model = text(p.model);
  const size = layerSizeParam(p.sizeParam);
  const body = {
    model, prompt, image, n: 1, size, response_format: 'url', output_format: 'png', layer_decomposition: true, watermark: false,
  };
  try {
    console.info('[qlm] layer submit', { endpoint: '/images/generations', model, size, imageKind: /^https?:\/\//i.test(image) ? 'url' : 'base64' });
  } catch { /* console missing */ }

  const ctrl = new AbortController();
  let hardFired = false;
  const hardTimer = setTimeout(() => { hardFired = true; ctrl.abort(); }, LAYER_HARD_TIMEOUT_MS);
  const callerSignal = p.signal;
  const onCallerAbort = () => ctrl.abort();
  if (callerSignal) {
    if (callerSignal.aborted) ctrl.abort();
    else callerSignal.addEventListener('abort', onCallerAbort);
  }
  let softCalled = false;
  const onSoft = typeof p.onSoftTimeout === 'function'
    ? (info) => { if (!softCalled) { softCalled = true; p.onSoftTimeout(info); } }
    : undefined;
  try {
    const url = endpoint('applyAuthQuery')(endpoint('joinEndpoint')(addresses[0] || '', path), auth, key.value);
    const headers = endpoint('buildAuthHeaders')(auth, key.value, { 'Content-Type': 'application/json' });
    const soft = p.softTimeout === true;
    const res = await client('requestWithTimeout')(url, {
      init: { method: 'POST', headers, body: JSON.stringify(body) },
      signal: ctrl.signal, softTimeout: soft, onSoftTimeout: onSoft, timeoutMs: LAYER_SOFT_TIMEOUT_MS,
    });
    const read = g('QLMLanguageModel') && g('QLMLanguageModel').readJsonAnswer;
    let json = null;
    if (typeof read === 'function') json = await read(res, { signal: ctrl.signal, timeoutMs: soft ? 0 : LAYER_SOFT_TIMEOUT_MS });
    else { try { json = JSON.parse(await res.text()); } catch { json = null; } }
    if (hardFired) throw client('hardTimeoutError')();
    if (!res.ok || !json) {
      throw typedError(layerUserText(json ? client('answerErrorText')(json) : ''), client('statusType')(res.status), res.status);
    }
    return itemsOf(json.data);
  } catch (e) {
    if (hardFired && !(callerSignal && callerSignal.aborted)) throw client('hardTimeoutError')();
    throw e;
  } finally {
    clearTimeout(hardTimer);
    if (callerSignal) callerSignal.removeEventListener('abort', onCallerAbort);
  }
}

const QLMLayerRuns = Object.freeze({
  decomposeLayers, layerUserText, layerInputsOf, layerImageValue, pickLayerRef, buildLayerPrompt, layerSizeParam, layerPriceOf,
  layerModelPool, layerEstimateText, formatYuan, builtinLayerModel,
  LAYER_PRICES, LAYER_PROMPT_PREFIX, LAYER_HARD_TIMEOUT_MS, LAYER_SOFT_TIMEOUT_MS,
});
globalThis.QLMLayerRuns = QLMLayerRuns;
export { QLMLayerRuns };
