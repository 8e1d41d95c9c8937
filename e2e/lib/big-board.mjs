// A big board for the desktop save benchmark and the kill cases: prompts,
// gen nodes with a few results, outputs, text outputs, references and
// combiners in rows, each row chained by edges (about 300 bytes a node:
// 20,000 nodes are some 6 MB of board JSON), laid into a data directory the
// way the desktop store keeps it, so the real start reads it.
import fs from 'node:fs';
import path from 'node:path';

const COLS = 100;
const T0 = 1700000000000;

export const nodeId = (i) => 'n' + T0 + '_' + i;

export function makeBigBoard(id, count) {
  const nodes = [];
  const edges = [];
  for (let i = 0; i < count; i++) {
    const k = i % 10;
    const x = (i % COLS) * 340;
    const y = Math.floor(i / COLS) * 300;
    let node;
    if (k < 5) node = { id: nodeId(i), type: 'prompt', x, y, data: { text: 'a prompt with several words for node ' + i + ', quiet light, wide shot' } };
    else if (k === 5) {
      node = {
        id: nodeId(i), type: 'gen', x, y, w: 480,
        data: {
          provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', ratio: '1:1', size: '1024x1024', quality: 'auto', variants: 1,
          result: Array.from({ length: 3 }, (_, j) => ({ promptId: nodeId(i - 1), vi: j, at: T0 + j, label: 'p', taskTitle: '',
            items: [{ ok: true, url: 'http://127.0.0.1:30092/img/' + i + '_' + j + '.png', width: 1024, height: 1024 }] })),
        },
      };
    } else if (k === 6) node = { id: nodeId(i), type: 'out', x, y, w: 420, data: {} };
    else if (k === 7) node = { id: nodeId(i), type: 'textout', x, y, data: { text: '' } };
    else if (k === 8) node = { id: nodeId(i), type: 'ref', x, y, data: { url: 'http://127.0.0.1:30092/img/ref' + i + '.png', name: 'ref' + i + '.png' } };
    else node = { id: nodeId(i), type: 'combine', x, y, data: { sep: '\n' } };
    nodes.push(node);
    if (i % COLS) edges.push({ id: 'e' + T0 + '_' + i, from: nodeId(i - 1), to: nodeId(i) });
  }
  return { id, name: '大画布 ' + count, nodes, edges, groups: [], category: '', starred: false, deleted: false, lastUsed: T0 };
}

// Lays out `dir` (the data directory) with one board; `view` "home" opens the
// home screen at the start, "canvas" the board.
export function writeDataDir(dir, board, { view = 'home' } = {}) {
  fs.mkdirSync(path.join(dir, 'canvases'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'library', 'gallery'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'canvases', board.id + '.json'), JSON.stringify(board));
  fs.writeFileSync(path.join(dir, 'canvases', 'active.json'), board.id);
  const index = {
    schemaVersion: 1, store: 'ws-keys', activeId: board.id, rev: 1,
    workspaces: [{ id: board.id, name: board.name, nodeCount: board.nodes.length, edgeCount: board.edges.length, category: '', starred: false, deleted: false, lastUsed: board.lastUsed }],
  };
  const keys = {
    qlm_web_workspaces: JSON.stringify(index),
    qlm_shell_view: view,
    qlm_tabs_open: JSON.stringify([board.id]),
    qlm_viewport: JSON.stringify({ x: 40, y: 30, scale: 1 }),
  };
  fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify({ v: 1, at: Date.now(), keys, assets: {}, small: {} }));
}
