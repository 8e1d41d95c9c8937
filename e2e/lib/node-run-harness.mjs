// A small in-page stand-in for the main screen's state, for driving the
// polish and layer node runs through the page's real service API before a
// test mounts the whole main screen: boards by id, busy and progress maps,
// notices in order. Installed with page.evaluate(`(${installRunHarness})()`).
export function installRunHarness() {
  window.__qlmRunHarness = {
    create(boards, active) {
      const state = { boards, busy: {}, progress: {}, notices: [], commits: [] };
      const refs = { runningRuns: new Set(), runWorkspaces: new Map(), workspaces: [] };
      const activeWsIdRef = { current: active };
      const sync = () => {
        const b = state.boards[activeWsIdRef.current];
        refs.nodes = b.nodes; refs.edges = b.edges;
        refs.workspaces = Object.keys(state.boards).map((id) => ({ id, ...state.boards[id] }));
      };
      sync();
      const deps = {
        refs, activeWsIdRef, activeWsId: active,
        setBusy: (fn) => { state.busy = fn(state.busy); },
        setProgress: (fn) => { state.progress = fn(state.progress); },
        setNotice: (n) => { state.notices.push(n); },
        runWorkspaceNodes: (id) => state.boards[id].nodes,
        commitRunNodes: (id, nodes) => { state.commits.push(id); state.boards[id] = { ...state.boards[id], nodes }; sync(); return nodes; },
        saveNow: async () => true,
        refreshOutputs: () => {},
        archiveGenerationResults: async (entries) => { state.archived = (state.archived || 0) + entries.length; return entries; },
      };
      const h = {
        state, deps,
        node: (board, id) => state.boards[board].nodes.find((n) => n.id === id),
        runLLM: (id) => window.QLMNodeRuns.runLLM(deps, id),
        runLayer: (id) => window.QLMNodeRuns.runLayerNode(deps, id),
      };
      window.__qlmRun = h;
      return true;
    },
  };
  return true;
}

export const llmBoard = (text = 'a cat') => ({
  nodes: [
    { id: 'p', type: 'prompt', x: 0, y: 0, data: { text } },
    { id: 'l', type: 'llm', x: 300, y: 0, data: { instruction: 'make it vivid', result: null } },
    { id: 't', type: 'textout', x: 600, y: 0, data: { text: '' } },
  ],
  edges: [{ id: 'e1', from: 'p', to: 'l' }, { id: 'e2', from: 'l', to: 't' }],
});
