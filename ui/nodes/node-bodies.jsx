// The bodies of the node cards: what each node holds and will do, drawn
// inside the card the canvas builds. Text nodes (prompt, text, polish,
// combine, link, relay, plugin) show and edit their text and what they
// inherit from upstream; a reference node shows and replaces its image; an
// output node gathers the results of the producers wired into it; a gen node
// lists its tasks with switches, image counts, timers, wait and end buttons
// and errors; a layer node plans and prices a decomposition. What a card shows
// (counts, states) is derived with the same rules the runs use.
//
// Globals: QLMNodeBodies {inject, relay, prompt, plugin, textout, combine,
// llm, batch, ref, out, gen, layer, outGroupsOf, outThumbUrlsOf,
// openPromptExpand, md} (merged into the record, which also carries the
// canvas's reduced bodies).
// Reads (injected, else at call time): React, QLMUIIcons, QLMCanvasText,
// QLMTaskGraphApp, QLMRuntimeErrors, QLMTextField, QLMNodeBodyLogic,
// QLMPromptEditor, QLMPromptMarkdown, QLMImageDownload, QLMImageRefs,
// QLMGallery, QLMImageAdmission, QLMImageThumbs, QLMNodeTypes, QLMConfigModel,
// QLMUIGenConfigPanel, QLMUIConfirm, QLMLayerRuns, QLMPluginHost,
// QLMImageServices, QLMResultImg, QLMResultDownloadOverlay, QLMDragToken.

const g = globalThis;
let deps = null;

const pick = (obj, name) => (obj && obj[name] !== undefined ? obj[name] : undefined);
const taskGraph = (name) => () => { try { return pick(g.QLMTaskGraphApp, name); } catch { return undefined; } };
const gallery = () => { const G = g.QLMGallery; try { return G && typeof G.instance === 'function' ? G.instance() : null; } catch { return null; } };

// Where each dependency comes from when the main screen did not inject it.
const FALLBACKS = {
  React: () => g.React,
  ReactDOM: () => g.ReactDOM,
  el: () => g.React && g.React.createElement,
  I: () => pick(g.QLMUIIcons, 'I'),
  // the plugin node variants and their stored descriptions, as the plugin
  // providers publish them for the page
  wPluginNodeVariants: () => g.wPluginNodeVariants,
  wPluginVariantMeta: () => g.wPluginVariantMeta,
  isBatchSrc: () => pick(g.QLMCanvasText, 'isBatchSrc'),
  batchSrcText: () => pick(g.QLMCanvasText, 'batchSrcText'),
  batchSourcesOf: () => pick(g.QLMCanvasText, 'batchSourcesOf'),
  loopEdgeTest: () => pick(g.QLMCanvasText, 'loopEdgeTest'),
  compareCanvasTextOrder: () => pick(g.QLMCanvasText, 'compareCanvasTextOrder'),
  cachedGenerationTasks: taskGraph('cachedGenerationTasks'),
  nodeInheritOf: taskGraph('nodeInheritOf'),
  nodePreviewRefsV2: taskGraph('nodePreviewRefsV2'),
  combineSourcePairs: taskGraph('combineSourcePairs'),
  orderedUniqueRefNodes: taskGraph('orderedUniqueRefNodes'),
  wDedupeTaskIds: taskGraph('wDedupeTaskIds'),
  classifyErr: () => pick(g.QLMRuntimeErrors, 'classifyErr'),
  LocalTextField: () => pick(g.QLMTextField, 'LocalTextField'),
  autoGrow: () => pick(g.QLMTextField, 'autoGrow'),
  scheduleAutoGrow: () => pick(g.QLMTextField, 'scheduleAutoGrow'),
  fmtDur: () => pick(g.QLMNodeBodyLogic, 'fmtDur'),
  taskStallEndMs: () => pick(g.QLMConfigModel, 'effectiveStallEndMs'),
  isImageProducer: () => pick(g.QLMNodeTypes, 'isImageProducer'),
  downloadUrl: () => pick(g.QLMImageDownload, 'downloadUrl'),
  uploadRefToImageHost: () => pick(g.QLMImageHosts, 'uploadRefToImageHost'),
  wResolveOutputSrc: () => pick(gallery(), 'wResolveOutputSrc'),
  outThumbCache: () => pick(gallery(), 'outThumbCache'),
  outDisplayCopy: () => pick(gallery(), 'displayCopyOf'),
  wResolveImg: () => pick(g.QLMImageRefs, 'wResolveImg'),
  wThumbSrc: () => pick(g.QLMImageRefs, 'wThumbSrc'),
  // the image pipeline: a picked file is shrunk and stored, a card shows a
  // display thumbnail of its width instead of the full picture
  wImportImage: () => pick(g.QLMImageAdmission, 'wImportImage'),
  wImgSrcForNode: () => pick(g.QLMImageThumbs, 'wImgSrcForNode'),
  wRawCfg: () => pick(g.QLMConfigModel, 'readConfig'),
  GenParams: () => pick(g.QLMUIGenConfigPanel, 'GenParams'),
};

function dep(name) {
  const v = deps ? deps[name] : undefined;
  if (v !== undefined && v !== null) return v;
  const f = FALLBACKS[name];
  try { return f ? f() : undefined; } catch { return undefined; }
}

// Calls a dependency; a missing or failing one answers the fallback.
function call(name, fallback, ...args) {
  const f = dep(name);
  if (typeof f !== 'function') return fallback;
  try { const v = f(...args); return v === undefined ? fallback : v; } catch { return fallback; }
}

// A text area drawn with new text grows to it together with every other one
// of the same render (one layout for all), else at once.
function growSoon(el) {
  if (!el) return;
  const later = dep('scheduleAutoGrow');
  if (typeof later === 'function') later(el);
  else call('autoGrow', undefined, el);
}

const L = () => g.QLMNodeBodyLogic;
const R = () => g.React;
const isRec = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
// Something React can draw as a component: a function, or a memo or
// forwardRef wrapper (an object, not a function; the generation parameter
// strip is a memo).
const isComponent = (c) => typeof c === 'function' || (isRec(c) && c.$$typeof !== undefined);
const trim = (v) => (typeof v === 'string' ? v.trim() : '');
const OFF = (n) => !!(n && n.data && n.data.enabled === false);
const cut = (s, n) => (s.length > n ? s.slice(0, n) + '…' : s);
const nameOf = (n) => (n && n.data ? trim(n.data.title) || trim(n.data.name) || trim(n.data.styleId) : '');

function ensureInjected() {
  if (!deps) throw new Error('[qlm][QLMNodeBodies] 依赖未注入');
}

export function inject(record) {
  deps = isRec(record) ? { ...record } : {};
  return true;
}

// ------------------------------------------------------------------ shared bits

function updater(node, props, ctx) {
  const f = (ctx && ctx.onUpdate) || (props && props.onUpdate);
  return (patch) => { if (typeof f === 'function') f(node.id, patch); };
}

function stopper(ctx) {
  return (e) => {
    if (ctx && typeof ctx.stop === 'function') ctx.stop(e);
    else if (e && typeof e.stopPropagation === 'function') e.stopPropagation();
  };
}

function notice(props, text, kind) {
  if (props && typeof props.onNotice === 'function') props.onNotice(text, kind);
}

function records(props, ctx) {
  return {
    busy: (ctx && isRec(ctx.busy) ? ctx.busy : null) || (isRec(props.busy) ? props.busy : {}),
    progress: (ctx && isRec(ctx.progress) ? ctx.progress : null) || (isRec(props.progress) ? props.progress : {}),
  };
}

const incoming = (id, edges) => (Array.isArray(edges) ? edges : []).filter((e) => e && e.to === id);
const outgoing = (id, edges) => (Array.isArray(edges) ? edges : []).filter((e) => e && e.from === id);
// One map per board list, shared by every card drawn with that list (each
// card made its own: a commit of a 2,000-node board built 2,000-entry maps
// once per card in view). A list changed in place (the same array holding
// other objects) is noticed and its map made again.
const nodeMaps = new WeakMap();
function nodeMapOf(nodes) {
  const list = Array.isArray(nodes) ? nodes : [];
  const hit = Array.isArray(nodes) ? nodeMaps.get(nodes) : null;
  if (hit && hit.items.length === list.length && hit.items.every((n, i) => n === list[i])) return hit.map;
  const m = new Map();
  for (const n of list) if (n) m.set(n.id, n);
  if (Array.isArray(nodes)) nodeMaps.set(nodes, { map: m, items: list.slice() });
  return m;
}
const byYX = (a, b) => ((Number(a.y) || 0) - (Number(b.y) || 0)) || ((Number(a.x) || 0) - (Number(b.x) || 0));

// Text areas of bodies: read-only outside the card's edit mode, where a press
// is left to the card (it drags the node) and never places the caret.
function editProps(props, ctx) {
  const editing = !!props.editingBody;
  const stop = stopper(ctx);
  return {
    readOnly: !editing,
    onMouseDown: (e) => { if (!editing) e.preventDefault(); },
    onPointerDown: (e) => { if (editing) stop(e); },
    onFocus: () => { if (typeof props.setEditingBody === 'function') props.setEditingBody(true); },
    onBlur: () => { if (typeof props.setEditingBody === 'function') props.setEditingBody(false); },
    // A double click on the read-only text enters edit mode with the caret in it.
    onDoubleClick: (e) => {
      if (editing) return;
      e.stopPropagation();
      const el = e.currentTarget;
      if (typeof props.setEditingBody === 'function') props.setEditingBody(true);
      try { el.readOnly = false; el.focus(); } catch { /* gone */ }
    },
  };
}

function Icon({ name }) {
  const I = dep('I');
  return typeof I === 'function' ? I(name) : null;
}

function RefThumbs({ refs, ctx }) {
  if (!refs || !refs.length) return null;
  return (
    <div className="qlm-task-refs">
      {refs.map((r, i) => (typeof ctx.refMini === 'function'
        ? <g.React.Fragment key={r.id || i}>{ctx.refMini(r, i)}</g.React.Fragment>
        : <span key={r.id || i} className="qlm-refmini">{i + 1}</span>))}
    </div>
  );
}

// Every select on a card. Until the pointer comes over it, presses it or the
// focus reaches it, it holds no option that can be chosen: the engine's form
// filling looks over every control of the page again for each select whose
// option gets selected, and with a large board's cards mounting that was
// some 450 ms of tasks in the two seconds after an open, in the middle of
// pans. Meanwhile a label laid over it (the pointer goes through) shows the
// chosen option's text where the select draws it, and disabled, hidden
// options keep its width (a select is as wide as its widest option, hidden
// or disabled or not): the one with the widest text, `widest`, else every
// one. Being reached brings the whole list, for good, before the press opens
// it or a key moves through it (the pointer's entry comes first for a mouse
// and a touch; the desktop engine cannot open the list from a script).
// choices: [[value, label], …]; onPick(the value as the engine gives it, a
// string). A value out of the list shows the first choice, as the select
// does once it holds them.
// Every control of a card carries autocomplete off: the engine otherwise
// keeps the state of every control of the page for the session history, in
// a task a second after any of them changed (a card mounted sets its
// controls' values), and with a large board's cards mounted that task took
// 13–33 ms in the middle of pans (some 300 ms with 2,000 cards of texts).
function LeanSelect({ className, title, value, choices, widest, onPick }) {
  const React = R();
  const [whole, setWhole] = React.useState(false);
  const reached = () => { if (!whole) setWhole(true); };
  const same = (c) => String(c) === String(value);
  let body;
  let label = null;
  if (whole) {
    body = choices.map(([c, text]) => <option key={String(c) + '\u0001' + text} value={c}>{text}</option>);
  } else {
    const wide = widest !== undefined ? choices.filter(([c]) => c === widest) : [];
    // no value: an option that matched it would be selected
    body = (wide.length ? wide : choices).map(([, text], i) => <option key={i} disabled hidden>{text}</option>);
    const shown = choices.find(([c]) => same(c)) || choices[0];
    label = <span className="qlm-card-select-label">{shown ? shown[1] : ''}</span>;
  }
  return (
    <span className="qlm-card-select">
      <select className={className} title={title} value={whole ? value : undefined} autoComplete="off"
        onChange={(e) => onPick(e.target.value)} onPointerEnter={reached} onPointerDown={reached} onFocus={reached}>
        {body}
      </select>
      {label}
    </span>
  );
}

// '连字符' has one character more than the other labels.
const SEPARATORS = [['\n', '换行'], [' ', '空格'], [', ', '逗号'], ['、', '顿号'], [' - ', '连字符']];

function Separator({ value, onChange, title, emptyAs }) {
  const v = value === undefined || value === null || value === '' ? emptyAs : value;
  const known = SEPARATORS.some(([c]) => c === v);
  return (
    <LeanSelect className="qlm-sep-select" title={title} value={v} onPick={onChange}
      choices={known ? SEPARATORS : [[v, JSON.stringify(v)], ...SEPARATORS]} widest={known ? ' - ' : undefined} />
  );
}

function useTick(active, ms = 1000) {
  const React = R();
  const [now, setNow] = React.useState(() => Date.now());
  React.useEffect(() => {
    if (!active) return undefined;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [active, ms]);
  return active ? now : Date.now();
}

// Inheritance and previewed references are graph walks; every card asks on
// every render (and a commit re-renders them all), so answers are kept per
// pair of node and edge lists (both replaced on every change) and node.
function graphMemo(compute) {
  const cache = new WeakMap();
  return (node, nodes, edges) => {
    let slot = nodes && typeof nodes === 'object' ? cache.get(nodes) : null;
    if (!slot || slot.edges !== edges) {
      slot = { edges, map: new Map() };
      if (nodes && typeof nodes === 'object') cache.set(nodes, slot);
    }
    const hit = slot.map.get(node.id);
    if (hit && hit.node === node) return hit.value;
    const value = compute(node, nodes, edges);
    slot.map.set(node.id, { node, value });
    return value;
  };
}

// The lists are the board store's (never changed in place): the task graph
// compares them with its index once per run of the page's code, not once
// per card.
const STORE_LISTS = Object.freeze({ sameTurn: true });
const inheritOf = graphMemo((node, nodes, edges) => {
  const own = trim(node.data && node.data.text);
  return call('nodeInheritOf', { text: '', own: !!own, sourceNodeId: '', more: 0, hasUpstream: false }, node, nodes, edges, STORE_LISTS);
});

const previewRefs = graphMemo((node, nodes, edges) => call('nodePreviewRefsV2', [], node, nodes, edges, STORE_LISTS) || []);

// ------------------------------------------------------------------ inherited-text bar

function InheritBar({ inh, nodes, update }) {
  if (!inh || !inh.hasUpstream || !(inh.own || inh.text)) return null;
  const src = inh.sourceNodeId ? nodeMapOf(nodes).get(inh.sourceNodeId) : null;
  const name = nameOf(src);
  const own = !!inh.own;
  return (
    <div className={'qlm-inherit-bar' + (own ? ' is-taken' : '')}>
      <span className={'qlm-inherit-tag' + (own ? ' is-taken' : '')}>{own ? '已固定' : '继承'}</span>
      {own
        ? <span className="qlm-inherit-src" title="这段文案是你在本节点上改定的，不再跟随上游；点右侧「恢复跟随」可清空">当前用你改的文案</span>
        : <span className="qlm-inherit-src" title={'来自 ' + (name || '上一级节点') + '。直接改字就会固定成本节点自己的文案'}>{'来自 ' + (name || '上一级')}</span>}
      {!own && inh.more > 0
        ? <span className="qlm-inherit-more" title="多路上游只取画布上最靠上的那一路；要把几路合并成一段，请用「组合」节点">{'另有 ' + inh.more + ' 路未用'}</span>
        : null}
      {own
        ? <button type="button" className="qlm-inherit-follow" title="清空本节点文案，回到跟随上游" onClick={() => update({ text: '' })}>恢复跟随</button>
        : null}
    </div>
  );
}

// ------------------------------------------------------------------ prompt

function PromptBody({ node, props, ctx }) {
  const React = R();
  const nodes = props.nodes || [];
  const edges = props.edges || [];
  const update = updater(node, props, ctx);
  const area = React.useRef(null);
  const inh = inheritOf(node, nodes, edges);
  const ownText = typeof (node.data && node.data.text) === 'string' ? node.data.text : '';
  const inherited = !trim(ownText) && !!inh.text;
  const shown = inherited ? inh.text : ownText;
  const grow = () => call('autoGrow', undefined, area.current);
  React.useLayoutEffect(() => growSoon(area.current), [shown]);
  const Field = dep('LocalTextField');
  return (
    <div className="qlm-node-body qlm-prompt-body">
      <InheritBar inh={inh} nodes={nodes} update={update} />
      {Field ? (
        <Field textarea refEl={area} value={shown} spellCheck={false}
          className={'qlm-textarea qlm-textarea-plain' + (inherited ? ' is-inherited' : '')}
          placeholder="输入画面描述（提示词）…" onInput={grow}
          onCommit={(text) => update({ text })} {...editProps(props, ctx)} />
      ) : null}
      <RefThumbs refs={previewRefs(node, nodes, edges)} ctx={ctx} />
    </div>
  );
}

// ------------------------------------------------------------------ textout

// The text a link node pushes into this text node, as the push computes it
// (a wire that closes a loop carries nothing).
function batchFeedText(node, nodes, edges) {
  const map = nodeMapOf(nodes);
  const inLoop = call('loopEdgeTest', null, nodes, edges);
  for (const e of incoming(node.id, edges)) {
    const b = map.get(e.from);
    if (!b || b.type !== 'batch' || (inLoop && inLoop(e))) continue;
    const sources = call('batchSourcesOf', null, b, edges, nodes) || incoming(b.id, edges).map((x) => map.get(x.from))
      .filter((s) => s && !OFF(s) && call('isBatchSrc', false, s, edges, nodes)).sort(byYX);
    const src = (e.batchSrcId ? sources.find((s) => s.id === e.batchSrcId) : null) || sources[0];
    return { fed: true, text: src ? String(call('batchSrcText', '', src, edges, nodes) || '') : '' };
  }
  return { fed: false, text: '' };
}

function TextoutBody({ node, props, ctx }) {
  const React = R();
  const nodes = props.nodes || [];
  const edges = props.edges || [];
  const update = updater(node, props, ctx);
  const area = React.useRef(null);
  const inh = inheritOf(node, nodes, edges);
  const ownText = typeof (node.data && node.data.text) === 'string' ? node.data.text : '';
  const inherited = !trim(ownText) && !!inh.text;
  const shown = inherited ? inh.text : ownText;
  React.useLayoutEffect(() => growSoon(area.current), [shown]);
  let placeholder = '润色后的文案（可手动编辑）';
  if (!trim(ownText)) {
    const feed = batchFeedText(node, nodes, edges);
    if (feed.fed) placeholder = '（来源文案）' + feed.text.slice(0, 60);
  }
  return (
    <div className="qlm-node-body qlm-textout-body">
      <InheritBar inh={inh} nodes={nodes} update={update} />
      <textarea ref={area} value={shown} spellCheck={false} autoComplete="off" placeholder={placeholder}
        className={'qlm-textarea qlm-textarea-plain' + (inherited ? ' is-inherited' : '')}
        onChange={(e) => { update({ text: e.target.value }); call('autoGrow', undefined, e.target); }}
        {...editProps(props, ctx)} />
      <RefThumbs refs={previewRefs(node, nodes, edges)} ctx={ctx} />
    </div>
  );
}

// ------------------------------------------------------------------ polish (llm)

function llmChannel(config) {
  const llm = isRec(config) && isRec(config.llm) ? config.llm : {};
  const list = Array.isArray(llm.providers) ? llm.providers.filter(isRec) : [];
  const provider = list.find((p) => p.id === llm.defaultProviderId) || list[0] || null;
  let model = '';
  if (provider) {
    const models = Array.isArray(provider.models) ? provider.models.filter(isRec) : [];
    model = trim(provider.defaultModel) || trim((models.find((m) => m.default && trim(m.name)) || {}).name)
      || trim((models[0] || {}).name);
  }
  return { llm, provider, model };
}

function LlmBody({ node, props, ctx }) {
  const nodes = props.nodes || [];
  const edges = props.edges || [];
  const d = node.data || {};
  const update = updater(node, props, ctx);
  const { busy } = records(props, ctx);
  const running = !!busy[node.id + '::llm'];
  const map = nodeMapOf(nodes);
  const prompt = incoming(node.id, edges).map((e) => map.get(e.from)).find((n) => n && n.type === 'prompt');
  const promptText = prompt ? trim(prompt.data && prompt.data.text) : '';
  const { llm, provider, model: defModel } = llmChannel(props.config);
  const models = provider && Array.isArray(provider.models) ? provider.models.filter((m) => isRec(m) && trim(m.name)) : [];
  const current = trim(d.model) || defModel;
  let options;
  if (models.length) options = models.map((m) => ({ value: trim(m.name), label: trim(m.name) + (trim(m.name) === defModel ? '（默认）' : '') }));
  else if (defModel) options = [{ value: defModel, label: defModel + '（默认）' }];
  else options = [{ value: '', label: '（未配置模型）' }];
  if (current && !options.some((o) => o.value === current)) options.push({ value: current, label: current });
  const resultText = isRec(d.result) && typeof d.result.text === 'string' ? d.result.text : '';
  return (
    <div className="qlm-node-body qlm-llm-body">
      <div className="qlm-llm-head">
        <span className="qlm-llm-hint">{prompt ? '来自：' + cut(promptText, 16) : '未连接 提示词'}</span>
        <span className="qlm-llm-hint">{'下游 ' + outgoing(node.id, edges).length + ' 个'}</span>
        <span className="qlm-llm-hint">{provider && trim(provider.baseUrl)
          ? '渠道：' + (trim(provider.name) || '未命名') + (defModel ? ' · ' + defModel : '')
          : '未配置 LLM 渠道（设置 → LLM 服务）'}</span>
      </div>
      <div className="qlm-field-label">指令 / 系统提示词（留空用全局默认）</div>
      <textarea className="qlm-textarea qlm-llm-instruction" spellCheck={false} autoComplete="off" value={typeof d.instruction === 'string' ? d.instruction : ''}
        placeholder={trim(llm.defaultInstruction) || '默认润色指令在「设置 → LLM 服务」配置'}
        onChange={(e) => update({ instruction: e.target.value })} {...editProps(props, ctx)} />
      <div className="qlm-llm-actions">
        <button type="button" className="qlm-btn qlm-btn-primary qlm-llm-run" disabled={running}
          onClick={() => { if (!running && typeof props.onRunLlm === 'function') props.onRunLlm(node.id); }}>
          {running ? '⏳ 润色中…' : '润色'}
        </button>
        <LeanSelect className="qlm-llm-model" value={current} title="本次润色使用模型（默认跟随设置中「默认模型」，节点内可覆盖）"
          choices={options.map((o) => [o.value, o.label])} onPick={(model) => update({ model })} />
      </div>
      {resultText ? <div className="qlm-llm-done">{'✓ 已润色 ' + resultText.length + ' 字 → 写入文本节点'}</div> : null}
    </div>
  );
}

// ------------------------------------------------------------------ combine

function CombineBody({ node, props, ctx }) {
  const nodes = props.nodes || [];
  const edges = props.edges || [];
  const d = node.data || {};
  const update = updater(node, props, ctx);
  const map = nodeMapOf(nodes);
  const pairs = [];
  for (const e of incoming(node.id, edges)) {
    const src = map.get(e.from);
    if (!src || OFF(src)) continue;
    for (const p of call('combineSourcePairs', [], src, e, edges, nodes) || []) if (p && p.n) pairs.push(p);
  }
  const order = dep('compareCanvasTextOrder');
  if (typeof order === 'function') pairs.sort((a, b) => order(a.n, b.n));
  const refs = previewRefs(node, nodes, edges);
  const count = pairs.length + refs.length;
  return (
    <div className="qlm-node-body qlm-combine-body">
      <div className="qlm-combine-head">
        <span>{'组合' + (count ? '（' + count + '）' : '')}</span>
        <Separator value={d.sep} emptyAs=", " title="来源之间的分隔符" onChange={(sep) => update({ sep })} />
      </div>
      {pairs.map((p, i) => {
        const tag = p.n.data && p.n.data.outKind === 'prompt' ? (trim(p.n.data.name) || trim(p.n.data.styleId) || '样式') : '';
        const text = String(p.text || '');
        return (
          <div key={p.n.id + ':' + i} className="qlm-combine-src" title={text}>
            {tag ? <span className="qlm-combine-tag" title={'来源：' + tag}>{tag}</span> : null}
            {'▸ ' + cut(text, 24)}
          </div>
        );
      })}
      {!pairs.length && !refs.length ? <div className="qlm-node-hint qlm-err">请连接有文本的节点或参考图片作为来源</div> : null}
      <RefThumbs refs={refs} ctx={ctx} />
    </div>
  );
}

// ------------------------------------------------------------------ batch (link)

const EXTRA_POSITIONS = [['after', '添加到来源后'], ['before', '添加到来源前']];

function BatchBody({ node, props, ctx }) {
  const nodes = props.nodes || [];
  const edges = props.edges || [];
  const d = node.data || {};
  const update = updater(node, props, ctx);
  const map = nodeMapOf(nodes);
  const seen = new Set();
  const sources = [];
  for (const e of incoming(node.id, edges)) {
    const s = map.get(e.from);
    if (!s || seen.has(s.id)) continue;
    seen.add(s.id);
    if (call('isBatchSrc', false, s, edges, nodes)) sources.push(s);
  }
  sources.sort(byYX);
  return (
    <div className="qlm-node-body qlm-batch-body">
      {sources.length ? <div className="qlm-batch-head">{'连接（' + sources.length + ' 个来源）'}</div> : null}
      {sources.map((s, i) => (
        <div key={s.id} className={'qlm-batch-src' + (OFF(s) ? ' qlm-batch-src-off' : '')}
          title={String(call('batchSrcText', '', s, edges, nodes) || '')}>
          {'▸ ' + (OFF(s) ? '（停用）' : (trim(s.data && s.data.title) || '来源 ' + (i + 1)))}
        </div>
      ))}
      {!sources.length ? <div className="qlm-node-hint qlm-err">连接 提示词节点（可连多个，每个分别输出）</div> : null}
      <label className="qlm-batch-row"><span>分隔符</span>
        <Separator value={d.sep} emptyAs={'\n'} title="来源文本与统一文案之间的分隔符" onChange={(sep) => update({ sep })} />
      </label>
      <label className="qlm-batch-row"><span>追加位置</span>
        <LeanSelect className="qlm-batch-pos" title="统一文案添加到来源前面还是后面" value={d.extraPos === 'before' ? 'before' : 'after'}
          choices={EXTRA_POSITIONS} onPick={(extraPos) => update({ extraPos })} />
      </label>
      <textarea className="qlm-textarea qlm-batch-extra" spellCheck={false} autoComplete="off" value={typeof d.extra === 'string' ? d.extra : ''}
        placeholder="统一追加的文案（如：，赛博朋克风格，高细节）"
        onChange={(e) => update({ extra: e.target.value })} {...editProps(props, ctx)} />
    </div>
  );
}

// ------------------------------------------------------------------ relay

function RelayBody() {
  return <div className="qlm-node-body qlm-relay-body"><span className="qlm-relay-ring" /></div>;
}

// ------------------------------------------------------------------ plugin

function pluginVariantOf(node) {
  const d = node.data || {};
  const list = dep('wPluginNodeVariants');
  const variants = typeof list === 'function' ? call('wPluginNodeVariants', []) : (Array.isArray(list) ? list : []);
  const types = g.QLMNodeTypes;
  const typeIdOf = (v) => { try { return types && types.pluginTypeId ? types.pluginTypeId(v.pluginId, v.id) : ''; } catch { return ''; } };
  const registered = (variants || []).find((v) => v && ((d.variant && v.id === d.variant) || typeIdOf(v) === node.type)) || null;
  if (registered) return { variant: registered, registered: true };
  const metaSrc = dep('wPluginVariantMeta');
  const meta = typeof metaSrc === 'function' ? call('wPluginVariantMeta', null) : metaSrc;
  const get = (k) => (meta instanceof Map ? meta.get(k) : (isRec(meta) ? meta[k] : undefined));
  const stored = (d.variant && get(d.variant)) || get(node.type) || null;
  return { variant: stored, registered: false };
}

function PluginBody({ node, props, ctx }) {
  const d = node.data || {};
  const update = updater(node, props, ctx);
  const { variant, registered } = pluginVariantOf(node);
  const Field = dep('LocalTextField');
  const run = registered && variant && typeof variant.run === 'function' ? variant.run : null;
  const onRun = async () => {
    try {
      await run({ id: node.id, data: d, text: typeof d.text === 'string' ? d.text : '' });
    } catch (e) {
      notice(props, '插件运行失败：' + ((e && e.message) || String(e)));
    }
  };
  return (
    <div className="qlm-node-body qlm-plugin-body">
      <div className="qlm-node-hint">{(variant && trim(variant.title)) || '插件节点（变体未注册）'}</div>
      {Field ? (
        <Field textarea className="qlm-textarea" value={typeof d.text === 'string' ? d.text : ''} placeholder="内容…"
          spellCheck={false} onCommit={(text) => update({ text })} {...editProps(props, ctx)} />
      ) : null}
      {run ? <button type="button" className="qlm-btn qlm-plugin-run" onClick={onRun}>运行</button> : null}
    </div>
  );
}

// ------------------------------------------------------------------ reference image

const uploading = new Set(); // node ids uploading to the image host

function resolveShown(d) {
  const resolver = dep('wResolveImg');
  const cands = [d.localRef, d.data, d.url].filter((v) => (typeof v === 'string' ? v.trim() !== '' : !!v));
  let pending = null;
  for (const v of cands) {
    let s = '';
    if (typeof resolver === 'function') { try { s = resolver(v); } catch { s = ''; } }
    else s = typeof v === 'string' ? v : '';
    if (typeof s === 'string' && s) return { value: v, src: s, pending: false, any: true };
    if (!pending && typeof resolver === 'function' && s === '') pending = v;
  }
  return { value: pending || cands[0] || null, src: '', pending: !!pending, any: cands.length > 0 };
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result || ''));
    r.onerror = () => reject(r.error || new Error('read failed'));
    r.readAsDataURL(file);
  });
}

// The import pipeline shrinks and stores a picked image; without it the
// picture is kept as it was read.
function admit(dataUrl) {
  const imp = dep('wImportImage');
  if (typeof imp !== 'function') return Promise.resolve({ ok: true, data: dataUrl });
  return new Promise((resolve) => {
    let settled = false;
    const done = (r) => { if (!settled) { settled = true; resolve(r); } };
    try {
      const ret = imp(dataUrl, { onError: (text, result) => done({ ok: false, text, result }) }, (result) => done(result || { ok: false }));
      if (ret && typeof ret.then === 'function') ret.then((r) => { if (r) done(r); }, (e) => done({ ok: false, text: e && e.message }));
    } catch (e) { done({ ok: false, text: e && e.message }); }
  });
}

function RefBody({ node, props, ctx }) {
  const React = R();
  const d = node.data || {};
  const update = updater(node, props, ctx);
  const fileRef = React.useRef(null);
  const shown = resolveShown(d);
  const width = Number(node.w) || 280;
  const size = Math.min(320, width);
  const [stage, setStage] = React.useState(0); // 0 thumbnail, 1 the image itself, 2 broken
  const [, bump] = React.useState(0);
  const key = typeof shown.value === 'string' ? shown.value : JSON.stringify(shown.value || null);
  React.useEffect(() => { setStage(0); }, [key]);
  const [urlText, setUrlText] = React.useState(!d.data && typeof d.url === 'string' ? d.url : '');
  React.useEffect(() => { if (!d.data) setUrlText(typeof d.url === 'string' ? d.url : ''); }, [d.url, d.data]);
  const stop = stopper(ctx);

  let thumb = shown.src;
  // A reference whose bytes are still being read may already have its
  // thumbnail (a start reads the stored ones by key): it shows at once.
  if (shown.src || shown.pending) {
    const pickSrc = dep('wImgSrcForNode');
    if (typeof pickSrc === 'function') { try { thumb = pickSrc(shown.value, size) || shown.src; } catch { thumb = shown.src; } }
  }
  const broken = stage >= 2 || (shown.any && !shown.src && !shown.pending);
  const src = stage === 1 ? shown.src : thumb;

  const openPicker = (e) => { if (e) { e.stopPropagation(); e.preventDefault(); } if (fileRef.current) fileRef.current.click(); };
  const onFile = async (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    if (!file) return;
    let dataUrl;
    try { dataUrl = await readFileAsDataUrl(file); } catch { notice(props, '读取图片文件失败：' + file.name); return; }
    const r = await admit(dataUrl);
    if (!r || !r.ok) { notice(props, (r && r.text) || '上传图片处理失败，未修改原参考图'); return; }
    update({ data: r.data || dataUrl, name: file.name, localName: null, url: '' });
  };
  const onUrlKey = (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const t = urlText.trim();
    if (!t) return;
    if (!L().isHttpUrl(t)) { notice(props, '图片链接必须以 http:// 或 https:// 开头'); return; }
    update({ url: t, data: null, localName: null, name: L().urlFileName(t, '远程图片') });
  };
  const busyUpload = uploading.has(node.id);
  const onUpload = async () => {
    if (uploading.has(node.id)) return;
    uploading.add(node.id);
    bump((n) => n + 1);
    try {
      let src = d.data;
      if (!src) {
        let res;
        try { res = await fetch(d.url, { credentials: 'same-origin' }); } catch (e) { throw new Error('图片下载失败（' + ((e && e.message) || '网络错误') + '）'); }
        if (!res.ok) throw new Error('图片下载失败（HTTP ' + res.status + '）');
        // read to at most 64 MiB (QLMRemoteRead), like every remote image read
        const RR = g.QLMRemoteRead;
        let blob = null;
        try { blob = RR && typeof RR.readBounded === 'function' ? await RR.readBounded(res) : await res.blob(); } catch { blob = null; }
        if (!blob) throw new Error('读取图片失败');
        try { src = await readFileAsDataUrl(blob); } catch { throw new Error('读取图片失败'); }
      }
      const up = dep('uploadRefToImageHost');
      if (typeof up !== 'function') throw new Error('图床上传尚不可用');
      const cfg = call('wRawCfg', {});
      const online = await up(src, cfg, d.name);
      update({ url: online, data: null, localName: null, name: L().urlFileName(online, '在线图片') });
      notice(props, '已上传到图库并填入链接', 'ok');
    } catch (e) {
      notice(props, '上传失败：' + ((e && e.message) || String(e)));
    } finally {
      uploading.delete(node.id);
      bump((n) => n + 1);
    }
  };

  return (
    <div className="qlm-node-body qlm-ref-body">
      <input ref={fileRef} type="file" accept="image/*" className="qlm-ref-file" style={{ display: 'none' }} autoComplete="off" onChange={onFile} />
      {shown.any ? (
        <div className={'qlm-ref-show' + (broken ? ' is-broken' : '')}>
          {src && !broken ? (
            <img key={stage} src={src} alt="" decoding="async" fetchpriority="low" draggable={false} title="双击放大 · 单击可拖动"
              onError={() => setStage((s) => s + 1)} />
          ) : null}
          {broken ? (
            <div className="qlm-ref-broken" title="图片源已失效，双击重新导入" onDoubleClick={openPicker}>
              <span>图片源已失效</span><span className="qlm-ref-broken-sub">双击重新导入</span>
            </div>
          ) : null}
          {typeof d.url === 'string' && d.url.trim() ? <span className="qlm-ref-urltag" title={d.url}>URL 图片</span> : null}
        </div>
      ) : (
        <div className="qlm-ref-emptybox" title="单击选中 · 双击上传图片" onDoubleClick={openPicker}>点击上传参考图</div>
      )}
      <div className="qlm-ref-urlrow">
        <input className="qlm-ref-url-input" type="text" value={urlText} autoComplete="off" placeholder="输入图片 URL（回车使用）"
          onChange={(e) => setUrlText(e.target.value)} onKeyDown={onUrlKey} onPointerDown={stop} spellCheck={false} />
        {d.data || (typeof d.url === 'string' && d.url.trim()) ? (
          <button type="button" className="qlm-btn qlm-ref-url-btn qlm-ref-upload" disabled={busyUpload} onPointerDown={stop}
            title="上传到图库：把这张图传到图库并填入链接" onClick={onUpload}>{busyUpload ? '正在上传…' : '上传到图库'}</button>
        ) : null}
      </div>
    </div>
  );
}

// ------------------------------------------------------------------ output

function tasksFor(nodes, edges) {
  return (p) => {
    if (p && p.type === 'layer') return [{ id: 'layers', title: '' }];
    return call('cachedGenerationTasks', [], p, nodes, edges) || [];
  };
}

export function outGroupsOf(producers, tasksOf) {
  return L().outGroupsOf(producers, tasksOf);
}

function outSources(node, nodes, edges) {
  const map = nodeMapOf(nodes);
  const seen = new Set();
  const out = [];
  for (const e of incoming(node.id, edges)) {
    const s = map.get(e.from);
    if (!s || seen.has(s.id) || OFF(s)) continue;
    seen.add(s.id);
    if (call('isImageProducer', s.type === 'gen' || s.type === 'layer', s)) out.push(s);
  }
  return out;
}

export function outThumbUrlsOf(node, nodes, edges) {
  if (!node) return [];
  const groups = L().outGroupsOf(outSources(node, nodes, edges), tasksFor(nodes, edges));
  return groups.flatMap((gr) => gr.items.map((it) => it.url));
}

function thumbOf(item) {
  if (item && typeof item.data === 'string' && item.data) return item.data;
  const cache = dep('outThumbCache');
  if (cache && item && item.url) {
    try {
      const v = typeof cache.get === 'function' ? cache.get(item.url) : cache[item.url];
      if (v) return v;
    } catch { /* no cache */ }
  }
  return item ? item.url : '';
}

async function downloadItem(item) {
  let src = '';
  try { const r = dep('wResolveOutputSrc'); src = typeof r === 'function' ? await r(item, false) : ''; } catch { src = ''; }
  const dl = dep('downloadUrl');
  if (typeof dl === 'function') return dl(src || item.url, 'image.png');
  return false;
}

function OutCell({ item, index, all, size, nodeId, live }) {
  const React = R();
  const [src, setSrc] = React.useState(() => thumbOf(item));
  const [failed, setFailed] = React.useState(false);
  // Commits may hand the cell a new item object for the same result (a board
  // loaded, hydrated or saved): only a new address or new inline data starts
  // over, so a copy being looked up is not dropped halfway.
  const itemRef = React.useRef(item);
  itemRef.current = item;
  const url = item ? item.url : '';
  const inline = item ? item.data : null;
  React.useEffect(() => { setSrc(thumbOf(itemRef.current)); setFailed(false); }, [url, inline]);
  // Nothing in memory for the address (a fresh start, another page made the
  // archive, the archive is still making the copy): the gallery's stored
  // display copy, looked for a while. A load error of the address is not
  // waited for: a picture the page's policy refuses may fail before the cell
  // listens, and then no error ever reaches it.
  React.useEffect(() => {
    const it = itemRef.current;
    if (!url || (it && it.data) || thumbOf(it) !== url) return undefined;
    const lookup = dep('outDisplayCopy');
    let done = false;
    const show = (v) => {
      if (done || typeof v !== 'string' || !v || v === url) return false;
      done = true;
      setFailed(false);
      setSrc(v);
      return true;
    };
    const ask = () => { if (typeof lookup === 'function') Promise.resolve().then(() => lookup(url)).then(show, () => {}); };
    ask();
    let tries = 0;
    const timer = setInterval(() => {
      tries += 1;
      if (done || show(thumbOf(itemRef.current)) || tries >= 60) { clearInterval(timer); return; }
      if (tries % 6 === 0) ask();
    }, 500);
    return () => { done = true; clearInterval(timer); };
  }, [url, inline]);
  // The result's own address may not load here (the desktop page loads no
  // plain-http pictures, an address may have expired): show the gallery's
  // stored display copy of it (after a restart nothing else holds it), and
  // while the archive is still making that copy look for it a while longer.
  React.useEffect(() => {
    if (!failed) return undefined;
    let done = false;
    const show = (next) => { if (done || !next || next === url) return false; done = true; setFailed(false); setSrc(next); return true; };
    const lookup = dep('outDisplayCopy');
    if (typeof lookup === 'function' && url) {
      Promise.resolve().then(() => lookup(url)).then((v) => { if (typeof v === 'string') show(v); }, () => {});
    }
    let tries = 0;
    const timer = setInterval(() => {
      if (done || show(thumbOf(itemRef.current)) || ++tries >= 60) clearInterval(timer);
    }, 500);
    return () => { done = true; clearInterval(timer); };
  }, [failed, url]);
  const ratio = item.width && item.height ? item.width + ' / ' + item.height : undefined;
  const stored = !!item.idb;
  const Overlay = g.QLMResultDownloadOverlay;
  const stop = (e) => stopper(live.current.ctx)(e);
  const onDownload = (e) => { if (e) e.stopPropagation(); downloadItem(item); };
  const img = (
    <img src={src} alt="" decoding="async" fetchpriority="low" referrerPolicy="no-referrer" draggable
      style={{ width: size + 'px', aspectRatio: ratio }}
      title={stored ? '单击选中 · 双击查看原图 · 拖到画布作参考图' : '单击选中 · 双击放大（可左右切换）· 拖到画布作参考图'}
      onError={() => { if (src !== item.url) setSrc(item.url); else setFailed(true); }}
      onPointerDown={(e) => { stop(e); const p = live.current.props; if (typeof p.onSelect === 'function') p.onSelect(nodeId, e); }}
      onDoubleClick={(e) => { e.stopPropagation(); const p = live.current.props; if (typeof p.onPreview === 'function') p.onPreview(item.url, all, index); }}
      onDragStart={(e) => {
        try {
          e.dataTransfer.setData('application/x-qlm-output-ref', item.url);
          e.dataTransfer.setData('text/plain', item.url);
          // the drop trusts our own types only with this page's token
          const DT = g.QLMDragToken;
          if (DT) DT.mark(e.dataTransfer);
          e.dataTransfer.effectAllowed = 'copy';
        } catch { /* no drag data */ }
      }} />
  );
  // on hover: copy the result onto the canvas as a reference node, or copy its link
  const Result = g.QLMResultImg;
  const onCopyRef = (u) => { const p = live.current.props; if (typeof p.onCopyRef === 'function') p.onCopyRef(u); };
  const shown = typeof Result === 'function' ? <Result item={item} onCopyRef={onCopyRef}>{img}</Result> : img;
  return (
    <div className="qlm-out-cell">
      {typeof Overlay === 'function'
        ? <Overlay label="下载" onDownload={onDownload}>{shown}</Overlay>
        : <>{shown}<button type="button" className="qlm-out-dl" title="下载" onPointerDown={stop} onClick={onDownload}>下载</button></>}
      <div className="qlm-out-cell-meta">{(item.width || '?') + '×' + (item.height || '?')}</div>
    </div>
  );
}

// The same list object while its members are the same objects, so that
// memoised parts of a card survive commits that do not touch them.
function useStable(list) {
  const React = R();
  const ref = React.useRef(list);
  const prev = ref.current;
  if (prev !== list && (prev.length !== list.length || prev.some((x, i) => x !== list[i]))) ref.current = list;
  return ref.current;
}

function OutBody({ node, props, ctx }) {
  const React = R();
  const nodes = props.nodes || [];
  const edges = props.edges || [];
  const { busy, progress } = records(props, ctx);
  const live = React.useRef(null);
  live.current = { props, ctx };
  const sources = useStable(outSources(node, nodes, edges));
  const tasksOf = tasksFor(nodes, edges);
  // Groups follow the producers' results and their task lists: recomputed
  // when either changes, not on every commit of the board.
  const taskKey = sources.map((p) => tasksOf(p).map((t) => t.id + '\u0001' + (t.title || '')).join('\u0002')).join('\u0003');
  const tasksRef = React.useRef(tasksOf);
  tasksRef.current = tasksOf;
  const groups = React.useMemo(() => L().outGroupsOf(sources, (p) => tasksRef.current(p)), [sources, taskKey]);
  const size = Math.max(120, Math.min(360, node.w ? Number(node.w) - 40 : 240));
  const list = React.useMemo(() => {
    const names = L().groupNames(groups);
    const all = groups.flatMap((gr) => gr.items.map((it) => it.url));
    let k = 0;
    return groups.map((gr, gi) => (
      <div key={gr.genId + '@' + gr.promptId} className="qlm-out-group-card">
        <div className="qlm-out-group-title">{'▸ 组 ' + (gi + 1) + '/' + groups.length + ' · ' + names[gi]}</div>
        <div className="qlm-out-grouplist">
          {gr.items.map((it, i) => {
            const index = k++;
            return <OutCell key={i + ':' + it.url} item={it} index={index} all={all} size={size} nodeId={node.id} live={live} />;
          })}
        </div>
      </div>
    ));
  }, [groups, size, node.id]);
  const stale = L().staleCount(groups);
  const running = !!busy[node.id + '::out'];
  let count = 0;
  for (const p of sources) {
    try { count += typeof props.taskCountOf === 'function' ? Number(props.taskCountOf(p)) || 0 : 0; } catch { /* counts 0 */ }
  }
  const rec = L().outProgress(node.id, busy, progress, props.sourceBusy, props.sourceProgress);
  const texts = rec ? L().progressTexts(rec, props.generationConcurrency) : null;
  return (
    <div className="qlm-node-body qlm-out-body">
      {list}
      {stale ? (
        <div className="qlm-out-stale" title="这些图生成于任务内容变更之前，仍保留显示（v3.24.41 起旧图不清空）；不会与新任务的图混排">
          {'另有 ' + stale + ' 张来自已变更的任务（排在最后）'}
        </div>
      ) : null}
      <button type="button" className="qlm-btn qlm-btn-primary qlm-out-run" disabled={running || !sources.length || !count}
        title={'批量出图：生成各来源生图节点勾选的任务，共 ' + count + ' 张（取消任务卡左侧复选框可跳过，不影响其他生图节点）'}
        onPointerDown={stopper(ctx)}
        onClick={() => { if (typeof props.onRunOut === 'function') props.onRunOut(node.id); }}>
        {running ? '⏳ 出图中' : '批量出图' + (sources.length ? '（' + count + ' 张）' : '')}
      </button>
      {texts ? <OutProgress texts={texts} /> : null}
    </div>
  );
}

// The progress bar is a size container: narrow, it drops its time; very
// narrow, it tightens. The desktop's engine has no container queries, so
// there the bar measures itself and carries the same two widths as marks
// (data-qlm-cq) that the style sheet reads instead.
const CONTAINER_QUERIES = (() => {
  try { return !!(g.CSS && typeof g.CSS.supports === 'function' && g.CSS.supports('container-type: inline-size')); } catch { return false; }
})();
export function progressWidthMarks(width) {
  const w = Number(width);
  if (!(w > 0)) return '';
  return [w <= 240 ? 'le240' : '', w <= 120 ? 'le120' : ''].filter(Boolean).join(' ');
}

function OutProgress({ texts }) {
  const React = R();
  const ref = React.useRef(null);
  React.useEffect(() => {
    const el = ref.current;
    if (CONTAINER_QUERIES || !el || typeof g.ResizeObserver !== 'function') return undefined;
    const ro = new g.ResizeObserver((entries) => {
      const last = entries[entries.length - 1];
      if (last) el.setAttribute('data-qlm-cq', progressWidthMarks(last.contentRect.width));
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return (
    <div ref={ref} className="qlm-out-prog qlm-out-generation-status" title={texts.title}>
      <div className="qlm-out-prog-in">
        <span className="qlm-generation-spinner" />
        <span className="qlm-out-prog-count">{texts.count}</span>
        <span className="qlm-out-prog-time">{texts.time}</span>
      </div>
    </div>
  );
}

// ------------------------------------------------------------------ gen

function tasksOfGen(node, nodes, edges) {
  const list = call('cachedGenerationTasks', [], node, nodes, edges) || [];
  const dedupe = dep('wDedupeTaskIds');
  if (typeof dedupe === 'function' && new Set(list.map((t) => t && t.id)).size !== list.length) {
    try { return dedupe(list.map((t) => ({ ...t }))) || list; } catch { return list; }
  }
  return list;
}

function stallMsOf(config) {
  const f = dep('taskStallEndMs');
  if (typeof f === 'function') { try { const v = Number(f(config)); if (v > 0) return v; } catch { /* default */ } }
  if (typeof f === 'number' && f > 0) return f;
  return L().STALL_DEFAULT_MS;
}

async function confirmEnd(text) {
  const C = g.QLMUIConfirm;
  // the page's own dialog in the desktop host, the browser's confirm elsewhere
  if (C && typeof C.askOrNative === 'function') {
    try { return !!(await C.askOrNative(text, { title: '提前结束任务', okText: '结束' })); } catch { return false; }
  }
  if (C && typeof C.ask === 'function') {
    try { return !!(await C.ask({ title: '提前结束任务', text, okText: '结束' })); } catch { return false; }
  }
  try { return !!g.confirm(text); } catch { return false; }
}

function pendingPolish(task, map, edges) {
  const src = map.get(task.sourceNodeId);
  if (!src || src.type !== 'textout' || trim(src.data && src.data.text)) return false;
  return incoming(src.id, edges).some((e) => { const n = map.get(e.from); return n && n.type === 'llm'; });
}

function TaskRow({ node, task, index, props, busy, progress, now, usable, stallMs, update, map }) {
  const d = node.data || {};
  const id = task.id;
  const fmt = (ms) => call('fmtDur', L().fmtDur(ms), ms);
  const active = L().isTaskActive(d, id);
  const count = L().taskCountFor(d, id);
  const live = L().taskLive(node.id, id, progress, busy, d, count);
  const title = trim(task.title);
  const label = task.label || '任务 ' + (index + 1) + (title ? ' · ' + title : '');
  const refs = Array.isArray(task.refs) ? task.refs.length : 0;
  const running = live.kind === 'running';
  const queued = live.kind === 'queued';
  const sinceProgress = running ? now - (live.lastDoneAt || live.t0) : 0;
  const stalled = running && sinceProgress >= stallMs;
  const failed = [];
  for (const e of Array.isArray(d.result) ? d.result : []) {
    if (!isRec(e) || e.promptId !== id) continue;
    for (const it of Array.isArray(e.items) ? e.items : []) if (isRec(it) && it.ok === false) failed.push(it);
  }
  const open = isRec(d.failOpen) && !!d.failOpen[id];
  const run = () => { if (typeof props.onRun === 'function') props.onRun(node.id, id); };
  const cancel = () => { if (typeof props.onCancel === 'function') props.onCancel(node.id, id); };
  const ask = async () => {
    const text = '该任务仍在等待服务商返回' + (queued ? '（尚未提交）' : '（已 ' + fmt(sinceProgress) + ' 无新进展）') + '。'
      + '\n\n确定要提前结束这个任务吗？只会停止本任务的等待，不影响同批其他任务；服务商侧可能已生成，是否重试由你决定。';
    if (await confirmEnd(text)) cancel();
  };
  let timer = null;
  if (running) {
    const elapsed = now - live.t0;
    timer = <span className="qlm-task-timer qlm-task-timer-run" title="本任务已用时长">{live.done + '/' + live.total + (elapsed > 1500 ? ' · ' + fmt(elapsed) : '')}</span>;
  } else if (live.kind === 'done') {
    timer = <span className="qlm-task-timer qlm-task-timer-done" title="本任务上次用时">{(live.done || live.total) + ' 张 · ' + fmt(live.wallMs)}</span>;
  }
  let action;
  if (stalled) {
    action = (
      <button type="button" className="qlm-btn qlm-btn-danger qlm-task-end"
        title={'已 ' + Math.max(1, Math.round(sinceProgress / 60000)) + ' 分钟没有新进展：点此提前结束该任务（不影响同批其他任务；服务商可能已生成，是否重试由你决定）'}
        onClick={cancel}>结束</button>
    );
  } else if (queued || running) {
    action = (
      <button type="button" className="qlm-btn qlm-task-wait is-busy" aria-busy="true"
        title={queued ? '已排队，等待提交…' : '已提交，正在等待服务商返回（点击可提前结束，需确认）'}
        onClick={ask}>{queued ? '排队' : '等待'}</button>
    );
  } else {
    const whole = live.nodeRunning;
    action = (
      <button type="button" className="qlm-btn qlm-btn-primary qlm-task-run" disabled={whole || !usable}
        title={whole ? '本节点正在批量生成中，请等待或结束后再单独生成' : '生成当前任务'} onClick={run}>生成</button>
    );
  }
  return (
    <div className={'qlm-task' + (active ? '' : ' qlm-task-inactive') + (running ? ' qlm-task-running' : '')} data-prompt-id={id}>
      <div className="qlm-task-row">
        <input type="checkbox" className="qlm-task-check" checked={active} autoComplete="off"
          title={active ? '已激活：参与「生成全部 / 输出出图」' : '未激活：不参与「生成全部 / 输出出图」'}
          onChange={(e) => update({ taskActive: { ...(isRec(d.taskActive) ? d.taskActive : {}), [id]: e.target.checked } })} />
        <span className="qlm-task-label" title={(title ? '标题：' + title + ' · ' : '') + (task.text || '')}>{cut(label, 14)}</span>
        {pendingPolish(task, map, props.edges || [])
          ? <span className="qlm-task-note" title="该文本节点当前无内容（如组合节点停用）；运行时将先自动润色再生成"> · 待润色</span> : null}
        {refs ? <span className="qlm-task-note" title={refs + ' 张参考图'}>{' · ' + refs + ' 张'}</span> : null}
        <span className="qlm-task-fill" />
        {timer}
        <LeanSelect className="qlm-task-count" title="本任务生成张数" value={count} choices={COUNT_CHOICES} widest={10}
          onPick={(v) => update({ taskVariants: { ...(isRec(d.taskVariants) ? d.taskVariants : {}), [id]: Number(v) } })} />
        {action}
      </div>
      {failed.length ? (
        <div className="qlm-task-errs">
          <button type="button" className="qlm-btn qlm-task-retry" title="重试失败任务" onClick={run}>重试</button>
          <button type="button" className="qlm-task-err-toggle"
            onClick={() => update({ failOpen: { ...(isRec(d.failOpen) ? d.failOpen : {}), [id]: !open } })}>
            {open ? '▾ 收起错误' : '⚠ 查看错误（' + failed.length + '）'}
          </button>
          {open ? failed.map((it, i) => {
            const c = call('classifyErr', { cls: 'other', tag: '其他' }, String(it.error || ''));
            return <div key={i} className={'qlm-task-errline qlm-err-' + c.cls}>{'[' + c.tag + '] ' + (it.error || '生成失败')}</div>;
          }) : null}
        </div>
      ) : null}
    </div>
  );
}

const COUNTS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];
// '10 张' has one digit more than the other labels.
const COUNT_CHOICES = COUNTS.map((n) => [n, n + ' 张']);

function GenBody({ node, props, ctx }) {
  const nodes = props.nodes || [];
  const edges = props.edges || [];
  const d = node.data || {};
  const update = updater(node, props, ctx);
  const { busy, progress } = records(props, ctx);
  const tasks = tasksOfGen(node, nodes, edges);
  const anyLive = Object.keys(busy).some((k) => busy[k] && k.startsWith(node.id + '::'));
  const now = useTick(anyLive);
  const usable = L().modelUsable(props.config, d.provider, d.model);
  const stallMs = stallMsOf(props.config);
  const GenParams = dep('GenParams');
  const ids = tasks.map((t) => t.id);
  const map = nodeMapOf(nodes);
  const allActive = tasks.length > 0 && tasks.every((t) => L().isTaskActive(d, t.id));
  const activeCount = tasks.filter((t) => L().isTaskActive(d, t.id)).length;
  const setAll = (on) => {
    const ta = { ...(isRec(d.taskActive) ? d.taskActive : {}) };
    for (const id of ids) ta[id] = on;
    update({ taskActive: ta });
  };
  const setBulk = (n) => {
    const tv = { ...(isRec(d.taskVariants) ? d.taskVariants : {}) };
    for (const id of ids) tv[id] = n;
    update({ bulkTaskVariants: n, taskVariants: tv });
  };
  return (
    <div className="qlm-node-body qlm-gen-body">
      {isComponent(GenParams)
        ? <GenParams nodeId={node.id} data={d} config={props.config} onUpdate={update} />
        : null}
      {!tasks.length ? <div className="qlm-node-hint qlm-err">请连接 提示词节点（或 文本节点，可连多个，每个生成一个任务）</div> : (
        <>
          <div className="qlm-task-head qlm-task-bulkbar">
            <input type="checkbox" className="qlm-task-check" checked={allActive} autoComplete="off"
              title={allActive ? '关闭全部任务' : '开启全部任务'} onChange={(e) => setAll(e.target.checked)} />
            <span className="qlm-task-bulk-text">{'批量管理 · 已开启 ' + activeCount + '/' + tasks.length}</span>
            <span className="qlm-task-fill" />
            <LeanSelect className="qlm-task-count qlm-task-bulk-count" title="统一设置全部任务生成张数" value={L().bulkCountOf(d)}
              choices={COUNT_CHOICES} widest={10} onPick={(v) => setBulk(Number(v))} />
          </div>
          <div className="qlm-tasks" key={ids.join('\u0001')}>
            {tasks.map((t, i) => (
              <TaskRow key={t.id} node={node} task={t} index={i} props={props} busy={busy} progress={progress} now={now}
                usable={usable} stallMs={stallMs} update={update} map={map} />
            ))}
          </div>
        </>
      )}
    </div>
  );
}

// ------------------------------------------------------------------ layer

const LAYER_TEMPLATES = [
  ['海报', '海报 / 设计稿', ['背景装饰层', '主体视觉层', '文字标题层']],
  ['UI 稿', 'UI 稿', ['背景层', '组件层', '文字层', '图标层']],
  ['插画', '插画', ['远景背景层', '人物层', '前景装饰层']],
];

// The layer prompt, tier, price and input rules belong to the layer runs;
// without that module the card shows no estimate and finds no input.
const LR = (name) => { const M = g.QLMLayerRuns; return M && M[name] !== undefined ? M[name] : null; };
function lr(name, fallback, ...args) {
  const f = LR(name);
  if (typeof f !== 'function') return fallback;
  try { const v = f(...args); return v === undefined ? fallback : v; } catch { return fallback; }
}

function newRowId() {
  const T = g.QLMNodeTypes;
  if (T && typeof T.uid === 'function') { try { return T.uid('L'); } catch { /* below */ } }
  return 'L' + Date.now() + '_' + Math.floor(Math.random() * 1e6);
}

function LayerRow({ row, n, onChange, onDelete, stop }) {
  const React = R();
  const [name, setName] = React.useState(row.name || '');
  const boxText = Array.isArray(row.bbox) ? row.bbox.join(' ') : '';
  const [box, setBox] = React.useState(boxText);
  const [bad, setBad] = React.useState(false);
  React.useEffect(() => { setName(row.name || ''); }, [row.name]);
  React.useEffect(() => { setBox(boxText); setBad(false); }, [boxText]);
  const commitName = () => { const t = name.trim(); if (t !== (row.name || '')) onChange({ name: t }); };
  const commitBox = () => {
    const t = box.trim();
    if (!t) { setBad(false); if (row.bbox != null) onChange({ bbox: null }); return; }
    const parsed = L().parseRegion(t);
    if (!parsed) { setBad(true); return; }
    setBad(false);
    if (!Array.isArray(row.bbox) || row.bbox.join(' ') !== parsed.join(' ')) onChange({ bbox: parsed });
    else setBox(parsed.join(' '));
  };
  const enterLeaves = (e) => { if (e.key === 'Enter') { e.preventDefault(); e.currentTarget.blur(); } };
  return (
    <div className="qlm-layer-row">
      <span className="qlm-layer-no" title={'第 ' + n + ' 层'}>{n}</span>
      <input className="qlm-layer-name" value={name} autoComplete="off" placeholder="图层名称（如 文字标题层）" title="图层名会原样出现在返回结果的 name 字段里"
        onChange={(e) => setName(e.target.value)} onBlur={commitName} onKeyDown={enterLeaves} onPointerDown={stop} />
      <input className="qlm-layer-box" value={box} autoComplete="off" placeholder="区域(可选) x1 y1 x2 y2"
        title="可选：限定该层的区域，格式 x1 y1 x2 y2（原图像素坐标）；留空则由模型自动判断"
        onChange={(e) => setBox(e.target.value)} onBlur={commitBox} onKeyDown={enterLeaves} onPointerDown={stop} />
      <button type="button" className="qlm-layer-del" title="删除该层" onClick={onDelete} onPointerDown={stop}>×</button>
      {bad ? <div className="qlm-layer-box-err qlm-err">区域格式应为 x1 y1 x2 y2（4 个数字，原图像素坐标）</div> : null}
    </div>
  );
}

function LayerBody({ node, props, ctx }) {
  const nodes = props.nodes || [];
  const edges = props.edges || [];
  const d = node.data || {};
  const update = updater(node, props, ctx);
  const stop = stopper(ctx);
  const { busy } = records(props, ctx);
  const running = !!busy[node.id + '::layer'];
  const rows = Array.isArray(d.layers) ? d.layers.filter(isRec) : [];
  const builtinName = lr('builtinLayerModel', 'doubao-seedream-5-0-pro-260628');
  const builtin = String(d.model || '').trim().toLowerCase() === String(builtinName).toLowerCase();
  const tier = d.sizeParam === '1K' || d.sizeParam === '2K' ? d.sizeParam : '1K';
  const named = rows.filter((r) => trim(r.name));
  const listText = lr('buildLayerPrompt', '', rows);
  const inputs = lr('layerInputsOf', null, node, nodes, edges) || { refs: [], refCount: 0, text: '' };
  const promptLine = inputs.text ? '提示词来自已连接的文本节点，已覆盖清单：' + inputs.text : (listText || '（请至少填写一层）');
  const providers = isRec(props.config) && Array.isArray(props.config.providers) ? props.config.providers : [];
  const provider = providers.find((p) => p && p.id === d.provider) || providers[0] || null;
  const pool = provider ? lr('layerModelPool', undefined, provider) : undefined;
  const GenParams = dep('GenParams');
  const setRows = (next) => update({ layers: next });
  const items = [];
  for (const e of Array.isArray(d.result) ? d.result : []) {
    for (const it of isRec(e) && Array.isArray(e.items) ? e.items : []) if (isRec(it) && it.ok && it.url) items.push(it);
  }
  // A board read back from storage keeps only the common item fields (no
  // z-index or name); such items keep their stored order, which is the run's
  // bottom-up order, and show their position instead.
  const zOf = (it, i) => (typeof it.zIndex === 'number' && Number.isFinite(it.zIndex) ? it.zIndex : i);
  const layers = items.map((it, i) => ({ it, z: zOf(it, i), i })).sort((a, b) => (a.z - b.z) || (a.i - b.i));
  const Result = g.QLMResultImg;
  const download = (it) => {
    const dl = dep('downloadUrl');
    if (typeof dl === 'function') dl(it.url, L().layerFileName(it.name));
  };
  return (
    <div className="qlm-node-body qlm-layer-body">
      {isComponent(GenParams)
        ? <GenParams nodeId={node.id} data={d} config={props.config} onUpdate={update} fields={['provider', 'keyGroup', 'model']} modelPool={pool} />
        : null}
      {!builtin ? <div className="qlm-node-hint qlm-warn">{'当前分层模型不是内置的 ' + builtinName + '：分层参数与计费方式未经实测，请自行验证'}</div> : null}
      <div className="qlm-layer-prefix" title="固定指令前缀：统一它才能稳定拿到图层，而不是被当成普通图片编辑">{LR('LAYER_PROMPT_PREFIX') || '将图片进行精确图层分离：'}</div>
      {rows.length ? rows.map((r, i) => (
        <LayerRow key={r.id || i} row={r} n={i + 1} stop={stop}
          onChange={(patch) => setRows(rows.map((x) => (x === r ? { ...x, ...patch } : x)))}
          onDelete={() => setRows(rows.filter((x) => x !== r))} />
      )) : <div className="qlm-node-hint qlm-err">请至少填写一层</div>}
      <div className="qlm-layer-actions">
        <button type="button" className="qlm-btn qlm-layer-add" title="添加一层（每层一张图，费用线性增长）" onPointerDown={stop}
          onClick={() => setRows(rows.concat([{ id: newRowId(), name: '', bbox: null }]))}>+ 加一层</button>
        <span className="qlm-layer-tpl-label">模板：</span>
        {LAYER_TEMPLATES.map(([label, tip, names]) => (
          <button key={label} type="button" className="qlm-chip qlm-layer-tpl" title={tip} onPointerDown={stop}
            onClick={() => setRows(names.map((name) => ({ id: newRowId(), name, bbox: null })))}>{label}</button>
        ))}
      </div>
      <div className="qlm-layer-tiers">
        {[['1K', '最低价档：图层约 1152×864'], ['2K', '图层约 2368×1776，单价翻倍']].map(([t, tip]) => (
          <button key={t} type="button" className={'qlm-chip qlm-chip-line' + (tier === t ? ' qlm-chip-line-on' : '')}
            title={tip + (builtin ? '' : '（该档位单价未经实测）')} onPointerDown={stop} onClick={() => update({ sizeParam: t })}>
            {t + (builtin ? ' · ' + lr('formatYuan', '', lr('layerPriceOf', 0, t)) + '/层' : '')}
          </button>
        ))}
      </div>
      <div className="qlm-layer-estimate">{lr('layerEstimateText', '', d.model, rows, tier)}</div>
      <div className="qlm-layer-prompt" title={inputs.text || listText}>{promptLine}</div>
      {!inputs.refCount && !running ? <div className="qlm-node-hint qlm-err">请连接「图片」节点：分层需要 1 张图</div> : null}
      {inputs.refCount > 1 ? <div className="qlm-node-hint qlm-warn">{'已连接 ' + inputs.refCount + ' 张图，分层只使用第 1 张（多传会额外计费且对分层无意义）'}</div> : null}
      <button type="button" className="qlm-btn qlm-btn-primary qlm-layer-run" title="运行分层（按返回张数计费）" onPointerDown={stop}
        disabled={running || !named.length || !inputs.refCount}
        onClick={() => { if (typeof props.onRunLayer === 'function') props.onRunLayer(node.id); }}>
        {running ? '分层中…' : '运行分层'}
      </button>
      {running ? <div className="qlm-node-hint">正在等待图层（不会重复提交）…</div> : null}
      {layers.length ? (
        <div className="qlm-layer-results">
          <div className="qlm-layer-results-head">{'结果 ' + layers.length + ' 张（自底层向上）'}</div>
          {layers.map(({ it, z }, i) => {
            const abs = it.bbox && Array.isArray(it.bbox.absolute) ? it.bbox.absolute : null;
            const pic = (
              <img src={thumbOf(it)} alt="" decoding="async" loading="lazy" title={'点击放大：' + (it.name || '')}
                onError={(e) => { if (e.currentTarget.src !== it.url) e.currentTarget.src = it.url; }}
                onClick={(e) => { e.stopPropagation(); if (typeof props.onPreview === 'function') props.onPreview(it.url); }} />
            );
            return (
              <div key={i + ':' + it.url} className="qlm-layer-item">
                {typeof Result === 'function' ? <Result item={it} onCopyRef={props.onCopyRef}>{pic}</Result> : pic}
                <span className="qlm-layer-item-name" title={it.description || it.name || ''}>{it.name || '图层'}</span>
                <span className="qlm-layer-item-meta">{'z=' + z + (it.size ? ' · ' + it.size : '') + (abs ? ' · 区域 ' + abs.join(',') : '')}</span>
                <button type="button" className="qlm-btn qlm-layer-dl" title="下载该图层" onPointerDown={stop} onClick={() => download(it)}>下载</button>
              </div>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

// ------------------------------------------------------------------ the global

function body(Component) {
  return (node, props, ctx) => {
    ensureInjected();
    return g.React.createElement(Component, { node, props: props || {}, ctx: ctx || {} });
  };
}

export const QLMNodeBodies = {
  inject,
  relay: body(RelayBody),
  prompt: body(PromptBody),
  plugin: body(PluginBody),
  textout: body(TextoutBody),
  combine: body(CombineBody),
  llm: body(LlmBody),
  batch: body(BatchBody),
  ref: body(RefBody),
  out: body(OutBody),
  gen: body(GenBody),
  layer: body(LayerBody),
  outGroupsOf,
  outThumbUrlsOf,
  openPromptExpand: (opts) => {
    const E = g.QLMPromptEditor;
    if (!E || typeof E.openPromptExpand !== 'function') return () => {};
    return E.openPromptExpand(opts || {});
  },
  md: {
    toHtml: (text) => g.QLMPromptMarkdown.toHtml(text),
    toMd: (el) => g.QLMPromptMarkdown.toMd(el),
  },
};

// The canvas publishes the reduced bodies (`lodBody`) into the same record:
// whatever it put there before this module loaded is kept.
const prior = g.QLMNodeBodies;
if (prior && typeof prior === 'object') {
  for (const k of Object.keys(prior)) if (!(k in QLMNodeBodies)) QLMNodeBodies[k] = prior[k];
}
g.QLMNodeBodies = QLMNodeBodies;
export { LayerBody, PromptBody, TextoutBody, LlmBody, CombineBody, BatchBody, RelayBody, PluginBody, RefBody, OutBody, GenBody };
