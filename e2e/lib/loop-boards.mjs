// Board files that hold loops the pointer would refuse to draw (a shared
// file, a paste or a restore keeps them), for the end-to-end cases and the
// benchmarks of boards with loops.
//
// twoWayLadder(layers) → a `.qlm.json` record: two prompt nodes per layer,
// each wired to both prompts of the next layer and back, every prompt with
// its own text ("layer <k><a|b>"), and a gen node fed by the last layer's
// first prompt, placed under the first layer (in view when the board opens).
// twoWayChain(n) → the same with n prompts in a row, each wired to its
// neighbours both ways, every tenth with text ("text <k>"); the gen node is
// fed by the last prompt that has text.

const file = (nodes, edges) => ({ app: 'orvelle', version: 2, schemaVersion: 1, exportedAt: new Date().toISOString(), nodes, edges, groups: [] });

export function twoWayLadder(layers) {
  const nodes = [];
  const edges = [];
  for (let k = 0; k < layers; k++) {
    for (const s of ['a', 'b']) nodes.push({ id: 'L' + k + s, type: 'prompt', x: k * 320, y: s === 'a' ? 0 : 260, data: { text: 'layer ' + k + s } });
    if (!k) continue;
    for (const f of ['a', 'b']) {
      for (const t of ['a', 'b']) {
        edges.push({ id: 'f' + edges.length, from: 'L' + (k - 1) + f, to: 'L' + k + t });
        edges.push({ id: 'r' + edges.length, from: 'L' + k + t, to: 'L' + (k - 1) + f });
      }
    }
  }
  nodes.push({ id: 'gen', type: 'gen', x: 0, y: 520, w: 480, data: { model: 'gpt-image-2', variants: 1, result: null } });
  edges.push({ id: 'eg', from: 'L' + (layers - 1) + 'a', to: 'gen' });
  return file(nodes, edges);
}

export function twoWayChain(n) {
  const nodes = [];
  const edges = [];
  for (let k = 0; k < n; k++) {
    nodes.push({ id: 'p' + k, type: 'prompt', x: k * 320, y: 0, data: { text: k % 10 ? '' : 'text ' + k } });
    if (k) edges.push({ id: 'a' + k, from: 'p' + (k - 1), to: 'p' + k }, { id: 'b' + k, from: 'p' + k, to: 'p' + (k - 1) });
  }
  const last = Math.floor((n - 1) / 10) * 10;
  nodes.push({ id: 'gen', type: 'gen', x: (last + 1) * 320, y: 400, w: 480, data: { model: 'gpt-image-2', variants: 1, result: null } });
  edges.push({ id: 'eg', from: 'p' + last, to: 'gen' });
  return file(nodes, edges);
}
