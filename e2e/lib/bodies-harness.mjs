// A bare stage for node bodies in the built page: bodies drawn from the
// page's own modules into plain card frames, with an update action that
// merges patches into the staged board and records each commit with its time
// (and every `input` event's time). Used where a test is about the body
// itself (typing, the prompt editor); runs through the real main screen use
// its mount helper instead.
//
//   await stageBodies(page, {nodes, edges, config, ids});   // draws the cards of `ids` (Playwright)
//   await app.eval(stageSource(board))                       // the same in the desktop engine (CDP)
//   await page.evaluate(() => __qlmStage.commits)            // [{id, patch, at}]

export async function stageBodies(page, board) {
  return page.evaluate(stageInPage, board);
}

export function stageSource(board) {
  return '(' + stageInPage.toString() + ')(' + JSON.stringify(board) + ')';
}

export function editorSource(value) {
  return '(' + editorInPage.toString() + ')(' + JSON.stringify(value) + ')';
}

// Page side (stringified for the desktop engine: no closures over this module).
function stageInPage(b) {
  {
    const old = document.getElementById('qlm-boot-static');
    if (old) old.remove();
    if (!globalThis.QLMNodeBodies.__qlmStageInjected) { globalThis.QLMNodeBodies.inject({}); globalThis.QLMNodeBodies.__qlmStageInjected = true; }
    let host = document.getElementById('qlm-stage');
    if (globalThis.__qlmStage && globalThis.__qlmStage.root) globalThis.__qlmStage.root.unmount();
    if (!host) {
      host = document.createElement('div');
      host.id = 'qlm-stage';
      host.style.cssText = 'position:absolute;left:20px;top:20px;display:flex;gap:20px;align-items:flex-start;z-index:1;';
      document.body.appendChild(host);
    }
    const stage = { nodes: b.nodes, edges: b.edges || [], config: b.config || { providers: [] }, commits: [], inputs: [], root: null };
    document.addEventListener('input', () => stage.inputs.push(performance.now()), true);
    const R = React;
    let bump = null;
    function Card({ id }) {
      const [editing, setEditing] = R.useState(false);
      const node = stage.nodes.find((n) => n.id === id);
      const onUpdate = (nid, patch) => {
        stage.commits.push({ id: nid, patch, at: performance.now() });
        stage.nodes = stage.nodes.map((n) => (n.id === nid ? { ...n, data: { ...n.data, ...patch } } : n));
        if (bump) bump((x) => x + 1);
      };
      const props = {
        nodes: stage.nodes, edges: stage.edges, config: stage.config, editingBody: editing, setEditingBody: setEditing,
        onUpdate, onNotice: (t) => stage.commits.push({ notice: t }), busy: {}, progress: {},
      };
      const ctx = { onUpdate, busy: {}, progress: {}, stop: (e) => e.stopPropagation(), h: 200 };
      return R.createElement('div', { className: 'qlm-node', 'data-node-id': id, style: { position: 'relative', width: (node.w || 264) + 'px', background: '#fff' } },
        globalThis.QLMNodeBodies[node.type](node, props, ctx));
    }
    function Stage() {
      const [, set] = R.useState(0);
      bump = set;
      return R.createElement(R.Fragment, null, (b.ids || stage.nodes.map((n) => n.id)).map((id) => R.createElement(Card, { key: id, id })));
    }
    stage.root = ReactDOM.createRoot(host);
    ReactDOM.flushSync(() => stage.root.render(R.createElement(Stage)));
    globalThis.__qlmStage = stage;
    return true;
  }
}

// Opens the enlarged editor on `value`; commits are kept in __qlmEditorCommits.
export async function openEditor(page, value) {
  return page.evaluate(editorInPage, value);
}

function editorInPage(v) {
  const old = document.getElementById('qlm-boot-static');
  if (old) old.remove();
  globalThis.__qlmEditorCommits = [];
  globalThis.__qlmEditorClose = globalThis.QLMNodeBodies.openPromptExpand({ value: v, onCommit: (t) => globalThis.__qlmEditorCommits.push(t) });
  return !!document.querySelector('#qlm-prompt-expand-host .qlm-md-editor');
}
