// Edits of a board made the way a user makes them on the real desktop host:
// the board opened from the home screen with a double click on its card,
// nodes moved by dragging their cards' heads, text typed into a prompt card
// after a click into it. Used by the board journal cases and by
// bench/board-save-desktop.mjs.
import { READY_SOURCE } from './app-page.mjs';

export const mouse = (app, type, x, y, extra = {}) => app.client.Input.dispatchMouseEvent({
  type, x, y, button: 'left', buttons: type === 'mouseReleased' ? 0 : 1, clickCount: 1, ...extra,
});

export async function doubleClick(app, x, y) {
  await mouse(app, 'mouseMoved', x, y, { buttons: 0 });
  await mouse(app, 'mousePressed', x, y, { clickCount: 1 });
  await mouse(app, 'mouseReleased', x, y, { clickCount: 1 });
  await mouse(app, 'mousePressed', x, y, { clickCount: 2 });
  await mouse(app, 'mouseReleased', x, y, { clickCount: 2 });
}

// The end of the start, then the board's card on the home screen double
// clicked (unless the start opened the board itself) and its cards on screen.
export async function openBoard(app, boardId, { timeoutMs = 180000 } = {}) {
  await app.waitFor(READY_SOURCE, { timeoutMs, intervalMs: 100 });
  const onScreen = `document.querySelectorAll('.qlm-node[data-node-id]').length > 5 && QLMMainScreen.current().refs.historyWsId === ${JSON.stringify(boardId)}`;
  const shown = await app.eval(`(${onScreen}) && !document.querySelector('.qlm-home-card')`);
  if (shown) return;
  const r = await app.waitFor(`(() => { const e = document.querySelector('.qlm-home-card[data-ws-id="${boardId}"] .qlm-home-card-title');
    if (!e) return null; const b = e.getBoundingClientRect(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; })()`, { timeoutMs });
  await doubleClick(app, r.x, r.y);
  await app.waitFor(onScreen, { timeoutMs, intervalMs: 100 });
}

// Cards whose head (and body) the mouse reaches: not under a dock or a bar.
const REACHABLE = `[...document.querySelectorAll('.qlm-node[data-node-id]')].map((c) => {
    const h = c.querySelector('.qlm-node-head') || c;
    const b = h.getBoundingClientRect();
    const x = b.x + Math.min(30, b.width / 4);
    const y = b.y + b.height / 2;
    const cb = c.getBoundingClientRect();
    if (cb.right > innerWidth - 200 || cb.bottom > innerHeight - 120) return null;
    const hit = document.elementFromPoint(x, y);
    return hit && hit.closest('.qlm-node[data-node-id]') === c ? { c, x, y } : null;
  }).filter(Boolean)`;

const nodeExpr = (id) => `QLMMainScreen.current().refs.nodes.find((x) => x.id === ${JSON.stringify(id)})`;

// Drags the k-th reachable card by (dx, dy). Answers the node's id, its place
// after the drag, the time of the release (Date.now()) and the page's clock
// just before it.
export async function dragNode(app, k, dx, dy) {
  const h = await app.eval(`(() => { const cards = ${REACHABLE}; const { c, x, y } = cards[${k} % cards.length]; return { id: c.getAttribute('data-node-id'), x, y }; })()`);
  const before = await app.eval(`(() => { const n = ${nodeExpr(h.id)}; return { x: n.x, y: n.y }; })()`);
  await mouse(app, 'mouseMoved', h.x, h.y, { buttons: 0 });
  await mouse(app, 'mousePressed', h.x, h.y);
  for (let s = 1; s <= 6; s++) await mouse(app, 'mouseMoved', h.x + (dx * s) / 6, h.y + (dy * s) / 6);
  const pageAt = await app.eval('performance.now()');
  const at = Date.now();
  await mouse(app, 'mouseReleased', h.x + dx, h.y + dy);
  const node = await app.waitFor(`(() => { const n = ${nodeExpr(h.id)};
    return n && !QLMMainScreen.current().refs.drag && (n.x !== ${before.x} || n.y !== ${before.y}) ? { x: n.x, y: n.y } : null; })()`);
  return { id: h.id, at, pageAt, x: node.x, y: node.y };
}

// Double clicks into the text of the k-th reachable card that has one (a
// card's text is edited after a double click; a single press drags the
// card) and types " " + marker at its end. Answers the node's id and the time
// the typing ended (Date.now()), once the node's text holds the marker.
export async function typeInto(app, k, marker) {
  const at = await app.eval(`(() => {
    const cards = ${REACHABLE}.map((r) => r.c).filter((c) => c.querySelector('textarea'));
    const c = cards[${k} % cards.length];
    const t = c.querySelector('textarea');
    const b = t.getBoundingClientRect();
    return { id: c.getAttribute('data-node-id'), x: b.x + b.width / 2, y: b.y + Math.min(b.height / 2, 20) };
  })()`);
  await doubleClick(app, at.x, at.y);
  await app.waitFor(`(() => { const t = document.activeElement; if (!t || t.tagName !== 'TEXTAREA' || t.readOnly) return false;
    t.setSelectionRange(t.value.length, t.value.length); return true; })()`);
  await app.client.Input.insertText({ text: ' ' + marker });
  const done = Date.now();
  await app.waitFor(`(() => { const n = ${nodeExpr(at.id)}; return !!(n && n.data && String(n.data.text).includes(${JSON.stringify(marker)})); })()`);
  return { id: at.id, at: done };
}

// The given nodes of a board as the page reads it from its store (after a
// start: what the data directory gave it): {id, x, y, text} each.
export function storedNodes(app, boardId, ids) {
  return app.eval(`(async () => {
    const doc = await QLMServiceApi.api('workspaces');
    const b = doc.workspaces.find((w) => w.id === ${JSON.stringify(boardId)});
    const want = new Set(${JSON.stringify(ids)});
    return { count: b.nodes.length, nodes: b.nodes.filter((n) => want.has(n.id)).map((n) => ({ id: n.id, x: n.x, y: n.y, text: n.data && n.data.text })) };
  })()`, { timeoutMs: 120000 });
}
