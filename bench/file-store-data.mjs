// A data directory for the file store benchmarks: 100 boards of 200 nodes
// (about 30 MB of board JSON), a 500-entry gallery index with its asset
// entries, a prompt library and a few data.json keys.
import fs from 'node:fs';
import path from 'node:path';

export const BOARDS = 100;
const NODES_PER_BOARD = 200;

function board(i) {
  const nodes = [];
  for (let n = 0; n < NODES_PER_BOARD; n++) {
    nodes.push({
      id: 'n' + (1700000000000 + n) + '_' + i,
      type: n % 5 === 0 ? 'gen' : 'prompt',
      x: n * 300, y: (n % 17) * 220, w: 264,
      data: {
        text: ('提示词 prompt text for node ' + n + ' on board ' + i + '. ').repeat(28),
        history: n % 5 === 0 ? [{ promptId: 'p' + n, vi: 0, at: 1700000000000 + n, items: [{ ok: true, url: 'https://example.invalid/img/' + n + '.png', width: 1024, height: 1024 }] }] : [],
      },
    });
  }
  const edges = [];
  for (let n = 1; n < NODES_PER_BOARD; n++) edges.push({ id: 'e' + n + '_' + i, from: nodes[n - 1].id, to: nodes[n].id });
  return { id: 'ws' + i, name: '画布 ' + i, nodes, edges, groups: [], category: '', starred: false, deleted: false, lastUsed: 0 };
}

export function makeDataDir(dataDir) {
  fs.mkdirSync(path.join(dataDir, 'canvases'), { recursive: true });
  fs.mkdirSync(path.join(dataDir, 'library/gallery'), { recursive: true });
  let bytes = 0;
  let nodes = 0;
  for (let i = 0; i < BOARDS; i++) {
    const b = board(i);
    const text = JSON.stringify(b);
    bytes += Buffer.byteLength(text);
    nodes += b.nodes.length;
    fs.writeFileSync(path.join(dataDir, 'canvases', 'ws' + i + '.json'), text);
  }
  fs.writeFileSync(path.join(dataDir, 'canvases', 'active.json'), '"ws0"');
  const gallery = [];
  const assets = {};
  for (let g = 0; g < 500; g++) {
    const name = 'gen_' + (1700000000000 + g) + '_' + g + '.png';
    gallery.push({ name, url: '', size: 2000000, mtime: 1700000000000 + g, w: 2048, h: 2048, label: '结果 ' + g, idb: 'out_' + name, origIdb: 'out_orig_' + name, thumbHash: (g + 1).toString(16).padStart(16, '0') });
    assets['out_' + name] = { f: 'images/thumbs/' + (g + 1).toString(16).padStart(16, '0') + '.jpg', k: 'dataurl', m: 'image/jpeg' };
    assets['out_orig_' + name] = { f: 'images/gallery/' + (g + 7000).toString(16).padStart(16, '0') + '.png', k: 'blob', m: 'image/png' };
  }
  fs.writeFileSync(path.join(dataDir, 'library/gallery/index.json'), JSON.stringify(gallery));
  fs.writeFileSync(path.join(dataDir, 'library/prompts.json'), JSON.stringify(Array.from({ length: 200 }, (_, i) => ({ id: 'p' + i, text: 'prompt ' + i }))));
  const keys = {
    qlm_web_cfg: JSON.stringify({ providers: [], canvas: {}, llm: {} }),
    qlm_web_workspaces: JSON.stringify({ schemaVersion: 1, store: 'ws-keys', activeId: 'ws0', rev: 1, workspaces: Array.from({ length: BOARDS }, (_, i) => ({ id: 'ws' + i, name: '画布 ' + i })) }),
  };
  fs.writeFileSync(path.join(dataDir, 'data.json'), JSON.stringify({ v: 1, at: Date.now(), keys, assets, small: {} }));
  return { bytes, nodes };
}

