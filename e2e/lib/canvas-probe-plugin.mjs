// A plugin that works on the open board through its canvas capabilities, as
// a user's image-editing plugin would: its menu command "探针：替换参考图"
// replaces the image of the reference node `r` and keeps the answer; its
// own code (a panel, a timer of the plugin) can call every canvas capability
// at any moment through `window.__canvasProbe.all()`. The source is what a
// developer-folder plugin file holds (the desktop loads it from
// plugins/local/canvas-probe/plugin.js); the browser edition runs it in the
// page.
//
//   fs.writeFileSync(path.join(dataDir, 'plugins/local/canvas-probe/plugin.js'), CANVAS_PROBE_PLUGIN);

// 1 × 1 PNG, short enough to stay inline in the stored board
export const PROBE_PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
export const PROBE_COMMAND = '探针：替换参考图';

export const CANVAS_PROBE_PLUGIN = `(function () {
  var PNG = ${JSON.stringify(PROBE_PNG)};
  QLMPluginHost.register({ id: 'canvas-probe', name: '画布探针', version: '1.0.0', apiVersion: 1, capabilities: ['canvas', 'canvasWrite', 'commands'] }, function (ctx) {
    var c = ctx.canvas;
    window.__canvasProbe = {
      answers: [],
      all: function () {
        return Promise.all([c.getNodeImage('r'), c.saveNodeImage('r', PNG)]).then(function (late) {
          return {
            nodes: c.getNodes().map(function (n) { return n.id; }),
            selected: c.getSelectedNode(),
            image: late[0],
            world: c.screenToWorld(200, 200),
            created: c.createNode('prompt', 0, 0, { text: 'probe' }),
            imageNode: c.createImageNode({ dataUrl: PNG, name: 'probe.png' }),
            set: c.setNodeImage('r', PNG),
            saved: late[1],
          };
        });
      },
    };
    ctx.commands.register({ id: 'paint', title: ${JSON.stringify(PROBE_COMMAND)}, run: function () {
      return c.saveNodeImage('r', PNG).then(function (a) { window.__canvasProbe.answers.push(a); });
    } });
    return { dispose: function () {} };
  });
})();
`;

// The board the probe works on: one reference node `r` with an image link.
export function probeBoard(id = 'ws_probe') {
  return {
    id, name: '探针画布', groups: [], edges: [],
    nodes: [{ id: 'r', type: 'ref', x: 160, y: 140, data: { url: 'https://h.example/a.png', data: null, name: 'a.png', localName: null } }],
  };
}

// What every canvas call answers while no board is on screen.
export const OFF_BOARD_ANSWERS = {
  nodes: [], selected: null, image: null, world: null, created: null, imageNode: null, set: false,
  saved: { ok: false, error: '画布能力未就绪' },
};

// Each screen off the board (the home screen, then the plugin page) chosen
// on the rail with `clickNav` (the rail button's name), and there: what the
// probe's calls answer, the board as stored (`storedNodes`), the node ids the
// screen holds. `ms` is the handle of app-page.mjs in either edition.
export async function offBoardRounds({ ms, clickNav, storedNodes, boardId }) {
  const seen = [];
  for (const view of ['home', 'plugins']) {
    await clickNav(view);
    await ms.waitFor((v) => QLMMainScreen.current().refs.shellView === v, view);
    seen.push({
      view,
      answers: await ms.ev(() => window.__canvasProbe.all()),
      stored: await storedNodes(boardId),
      ids: await ms.ev(() => QLMMainScreen.current().refs.nodes.map((n) => n.id)),
    });
  }
  return seen;
}

// What offBoardRounds finds when nothing off the board reaches it.
export const offBoardUntouched = (stored) => ['home', 'plugins'].map((view) => ({ view, answers: OFF_BOARD_ANSWERS, stored, ids: ['r'] }));
