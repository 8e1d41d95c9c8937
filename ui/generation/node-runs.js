// The two node runs besides the gen node's: a language-model node polishes the
// prompt wired into it and writes the answer into the text nodes it feeds; a
// layer node sends its picture for decomposition and keeps the returned layer
// images as its result. Both belong to the main screen's board logic and take
// the run driver's record of state accessors as their first argument; both
// write through runWorkspaceNodes/commitRunNodes of the board they started on,
// so a user who switches boards while a request is open still gets the
// answer on the right board.
//
// Global: QLMNodeRuns {runLLM, runLayerNode, inject, LLM_KEY_SUFFIX,
// LAYER_KEY_SUFFIX}.
// Reads (injected first, else the module): api (QLMServiceApi),
// apiErrorMessage (QLMRuntimeErrors), archiveGenerationResults, CrashLog
// (QLMCrashLog), wImgRefDataUrl (QLMImageRefs), the layer helpers
// (QLMLayerRuns), compareCanvasTextOrder (QLMCanvasText), writeResultFirst
// (QLMRunDriver: layer images on disk before they are shown).

export const LLM_KEY_SUFFIX = '::llm';
export const LAYER_KEY_SUFFIX = '::layer';

const injected = {};
export function inject(record) {
  if (record && typeof record === 'object') Object.assign(injected, record);
  return injected;
}

function g(name) { return globalThis[name]; }
function text(v) { return v == null ? '' : String(v); }

// A dependency from the per-call record, the injected record, then the module
// that owns it.
function dep(deps, name, globalName, member) {
  if (deps && typeof deps[name] === 'function') return deps[name];
  if (typeof injected[name] === 'function') return injected[name];
  const M = globalName ? g(globalName) : null;
  const fn = M ? M[member || name] : null;
  return typeof fn === 'function' ? fn.bind(M) : null;
}

function apiOf(deps) {
  const api = dep(deps, 'api', 'QLMServiceApi', 'api');
  if (!api) throw new Error('[qlm][node-runs] 依赖未注入: api');
  return api;
}
function errorText(deps, err) {
  const fn = dep(deps, 'apiErrorMessage', 'QLMRuntimeErrors', 'apiErrorMessage');
  if (fn) { try { return fn(err); } catch { /* fall through */ } }
  return text(err && err.message ? err.message : err) || '生成失败';
}
function notice(deps, type, msg) {
  try { if (typeof deps.setNotice === 'function') deps.setNotice({ type, text: msg }); } catch { /* the screen may be gone */ }
}
function crashLog() {
  return injected.CrashLog || g('QLMCrashLog') || null;
}
function layerHelper(deps, name) {
  return dep(deps, name, 'QLMLayerRuns', name);
}

function boardIdOf(deps) {
  const ref = deps.activeWsIdRef;
  return ref && typeof ref === 'object' && 'current' in ref && ref.current != null ? ref.current : null;
}
function isOnScreen(deps, boardId) { return boardIdOf(deps) === boardId; }

function nodesOf(deps, boardId) {
  if (typeof deps.runWorkspaceNodes === 'function') {
    const list = deps.runWorkspaceNodes(boardId);
    if (Array.isArray(list)) return list;
  }
  return Array.isArray(deps.refs && deps.refs.nodes) ? deps.refs.nodes : [];
}
function edgesOf(deps, boardId) {
  if (typeof deps.runWorkspaceEdges === 'function') {
    const list = deps.runWorkspaceEdges(boardId);
    if (Array.isArray(list)) return list;
  }
  const refs = deps.refs || {};
  if (isOnScreen(deps, boardId) || boardId == null) return Array.isArray(refs.edges) ? refs.edges : [];
  const ws = (Array.isArray(refs.workspaces) ? refs.workspaces : []).find((w) => w && w.id === boardId);
  return ws && Array.isArray(ws.edges) ? ws.edges : [];
}

// Lays the given data patches (node id → patch) over the board's current
// nodes and commits them; answers the new list, or null when nothing applied.
function writeNodes(deps, boardId, patches) {
  const current = nodesOf(deps, boardId);
  let touched = false;
  const next = current.map((n) => {
    const patch = n && patches.get(n.id);
    if (!patch) return n;
    touched = true;
    return { ...n, data: { ...(n.data || {}), ...patch } };
  });
  if (!touched) return null;
  if (typeof deps.commitRunNodes === 'function') {
    const out = deps.commitRunNodes(boardId, next);
    return Array.isArray(out) ? out : next;
  }
  if (typeof deps.updateNode === 'function') {
    for (const [id, patch] of patches) deps.updateNode(id, patch);
  }
  return next;
}

function setMapKey(setter, key, value) {
  if (typeof setter !== 'function') return;
  setter((prev) => {
    const out = { ...(prev || {}) };
    if (value === undefined) delete out[key]; else out[key] = value;
    return out;
  });
}

// ------------------------------------------------------------------ language model
const llmRuns = new Map();

function firstPromptText(deps, node, nodes, edges) {
  const byId = new Map(nodes.filter(Boolean).map((n) => [n.id, n]));
  const sources = [];
  for (const e of edges) {
    if (!e || e.to !== node.id) continue;
    const s = byId.get(e.from);
    if (s && s.type === 'prompt' && !(s.data && s.data.enabled === false) && !sources.includes(s)) sources.push(s);
  }
  const order = dep(deps, 'compareCanvasTextOrder', 'QLMCanvasText', 'compareCanvasTextOrder');
  if (order && sources.length > 1) { try { sources.sort(order); } catch { /* keep wiring order */ } }
  return sources.length ? text(sources[0].data && sources[0].data.text).trim() : '';
}

export function runLLM(deps, nodeId) {
  if (llmRuns.has(nodeId)) return llmRuns.get(nodeId);
  const run = runLLMOnce(deps || {}, nodeId).finally(() => { llmRuns.delete(nodeId); });
  llmRuns.set(nodeId, run);
  return run;
}

async function runLLMOnce(deps, nodeId) {
  const boardId = boardIdOf(deps);
  const nodes = nodesOf(deps, boardId);
  const node = nodes.find((n) => n && n.id === nodeId);
  if (!node || node.type !== 'llm') return null;
  const d = node.data || {};
  if (d.enabled === false) { notice(deps, 'err', '该润色节点已停用（选中按 M 启用）'); return null; }
  const prompt = firstPromptText(deps, node, nodes, edgesOf(deps, boardId));
  if (!prompt) { notice(deps, 'err', 'LLM 节点请先连接 Prompt 节点'); return null; }
  const key = nodeId + LLM_KEY_SUFFIX;
  setMapKey(deps.setBusy, key, true);
  let answerText = null;
  try {
    const answer = await apiOf(deps)('llm', { prompt, instruction: text(d.instruction).trim(), model: text(d.model).trim() });
    const got = answer && typeof answer.text === 'string' ? answer.text : '';
    if (!got) {
      notice(deps, 'err', '润色失败：' + (text(answer && answer.error) || '返回空内容'));
    } else {
      const patches = new Map([[nodeId, { result: { text: got, at: Date.now() } }]]);
      const all = nodesOf(deps, boardId);
      const byId = new Map(all.filter(Boolean).map((n) => [n.id, n]));
      for (const e of edgesOf(deps, boardId)) {
        const t = e && e.from === nodeId ? byId.get(e.to) : null;
        if (t && t.type === 'textout') patches.set(t.id, { text: got });
      }
      writeNodes(deps, boardId, patches);
      answerText = got;
      notice(deps, 'ok', '润色完成（' + Array.from(got).length + ' 字），已写入文本节点');
    }
  } catch (err) {
    notice(deps, 'err', '润色失败：' + errorText(deps, err));
  } finally {
    setMapKey(deps.setBusy, key, undefined);
    await saveAfter(deps, boardId);
  }
  return answerText;
}

// Saves the board the run started on, whichever board is on screen now.
async function saveAfter(deps, boardId) {
  try {
    if (typeof deps.saveNow === 'function') await deps.saveNow(undefined, boardId == null ? undefined : boardId);
  } catch { /* a failed save is reported by the saving code itself */ }
}

// ------------------------------------------------------------------ layers
const layerRuns = new Set();

function controllersOf(refs) {
  if (!refs) return null;
  if (!(refs.runControllers instanceof Map)) refs.runControllers = new Map();
  return refs.runControllers;
}

export async function runLayerNode(deps = {}, nodeId) {
  const boardId = boardIdOf(deps);
  const nodes = nodesOf(deps, boardId);
  const node = nodes.find((n) => n && n.id === nodeId);
  if (!node || node.type !== 'layer') return null;
  const d = node.data || {};
  const layers = Array.isArray(d.layers) ? d.layers : [];
  const builtin = layerHelper(deps, 'builtinLayerModel');
  const model = text(d.model) || (builtin ? builtin() : '');
  const CL = crashLog();
  try { if (CL && typeof CL.breadcrumb === 'function') CL.breadcrumb('layer-run', model + ' layers=' + layers.length); } catch { /* never blocks a run */ }
  const key = nodeId + LAYER_KEY_SUFFIX;
  const refs = deps.refs || {};
  const running = refs.runningRuns instanceof Set ? refs.runningRuns : null;
  if (layerRuns.has(key) || (running && running.has(key))) { notice(deps, 'err', '该分层任务正在运行中'); return null; }
  // Held from here on, before anything is awaited: a second click while the
  // picture is read must not send a second paid request.
  layerRuns.add(key);
  let locked = false;
  const ctrl = new AbortController();
  try {
    const inputsOf = layerHelper(deps, 'layerInputsOf');
    const inputs = inputsOf(node, nodes, edgesOf(deps, boardId));
    const pick = layerHelper(deps, 'pickLayerRef');
    const ref = pick(inputs.refs);
    let image = '';
    if (ref) {
      if (typeof ref.value === 'string') image = ref.value;
      else {
        const read = dep(deps, 'wImgRefDataUrl', 'QLMImageRefs', 'wImgRefDataUrl');
        try { image = read ? text(await read(ref.value)) : ''; } catch { image = ''; }
      }
    }
    if (!image) { notice(deps, 'err', '请连接「图片」节点：分层需要 1 张图'); return null; }
    const prompt = text(inputs.text).trim() || layerHelper(deps, 'buildLayerPrompt')(layers);
    if (!prompt) { notice(deps, 'err', '请至少填写一层分层说明'); return null; }
    if (inputs.refCount > 1) notice(deps, 'ok', '已连接 ' + inputs.refCount + ' 张图，本次只使用第 1 张');

    const tier = layerHelper(deps, 'layerSizeParam')(d.sizeParam);
    const price = layerHelper(deps, 'layerPriceOf')(tier);
    const t0 = Date.now();
    if (running) running.add(key);
    locked = true;
    const ctrls = controllersOf(refs);
    if (ctrls) ctrls.set(key, ctrl);
    if (refs.runWorkspaces instanceof Map) refs.runWorkspaces.set(key, boardId);
    setMapKey(deps.setBusy, key, t0);
    setMapKey(deps.setProgress, key, { done: 0, total: 1, groups: 1, cur: 0, waitMs: 0, t0 });

    let answer;
    try {
      answer = await apiOf(deps)('decomposeLayers', {
        model, providerId: d.provider, keyGroupId: d.keyGroup, sizeParam: tier, prompt, image,
        signal: ctrl.signal, softTimeout: true,
        onSoftTimeout: () => notice(deps, 'ok', '服务商仍在处理，正在等待图层（不会重复提交）…'),
      });
    } catch (err) {
      notice(deps, 'err', errorText(deps, err));
      return null;
    }
    const list = Array.isArray(answer) ? answer : [];
    const items = list.filter((it) => it && it.ok === true && typeof it.url === 'string' && it.url);
    if (!items.length) {
      const entry = { promptId: 'layers', vi: 0, label: '图层（失败）', at: Date.now(), items: [] };
      writeNodes(deps, boardId, new Map([[nodeId, { result: [entry] }]]));
      const first = list.find((it) => it && it.ok === false);
      notice(deps, 'err', text(first && first.error) || '分层请求失败');
      return entry;
    }
    const entry = {
      promptId: 'layers', vi: 0, label: '图层（' + items.length + ' 张）', at: Date.now(),
      items: items.map((it) => ({ ...it, label: it.name })),
    };
    // paid images: on disk with their board before they are shown
    let release = null;
    const D = g('QLMRunDriver');
    if (D && typeof D.writeResultFirst === 'function') {
      try { release = await D.writeResultFirst(deps, boardId, nodeId, entry); } catch { release = null; }
    }
    writeNodes(deps, boardId, new Map([[nodeId, { result: [entry] }]]));
    if (typeof release === 'function') release();
    const archive = dep(deps, 'archiveGenerationResults', null);
    if (archive) {
      try {
        const p = archive([entry], deps.refreshOutputs);
        if (p && typeof p.then === 'function') p.then(null, () => {});
      } catch { /* the gallery never fails a run */ }
    }
    const fmt = layerHelper(deps, 'formatYuan');
    notice(deps, 'ok', '已生成 ' + items.length + ' 张图层 ≈ ' + fmt(items.length * price));
    return entry;
  } catch (err) {
    notice(deps, 'err', errorText(deps, err));
    return null;
  } finally {
    layerRuns.delete(key);
    if (locked) {
      if (running) running.delete(key);
      const ctrls = refs.runControllers;
      if (ctrls instanceof Map && ctrls.get(key) === ctrl) ctrls.delete(key);
      if (refs.runWorkspaces instanceof Map) refs.runWorkspaces.delete(key);
      setMapKey(deps.setBusy, key, undefined);
      setMapKey(deps.setProgress, key, undefined);
    }
  }
}

const QLMNodeRuns = Object.freeze({ runLLM, runLayerNode, inject, LLM_KEY_SUFFIX, LAYER_KEY_SUFFIX });
globalThis.QLMNodeRuns = QLMNodeRuns;
export { QLMNodeRuns };
