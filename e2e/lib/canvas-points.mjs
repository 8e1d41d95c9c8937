// Page functions that find where to press on the board, for either edition
// (`page.evaluate(fn, arg)` in the browser edition, `ms.ev(fn, arg)` on the
// desktop).

// A point of the empty canvas: the canvas itself (or its grid) under it,
// clear of cards, docks and bars; null when there is none.
export function emptyCanvasPoint() {
  const r = document.querySelector('.qlm-canvas').getBoundingClientRect();
  for (let y = r.bottom - 140; y > r.top + 40; y -= 20) {
    for (let x = r.right - 160; x > r.left + 40; x -= 20) {
      const el = document.elementFromPoint(x, y);
      if (el && el.closest('.qlm-canvas') && !el.closest('.qlm-node, .qlm-dock, .qlm-toolbar-wrap, .qlm-minimap, .qlm-floatbar, .qlm-group')) return { x, y };
    }
  }
  return null;
}

// Points of a card's header, placed by its title's text (not the title
// element's box): just right of the text, midway from there to the buttons,
// the header's right edge, and on the text itself.
export function headerSpots(id) {
  const c = document.querySelector('[data-node-id="' + id + '"]');
  const text = document.createRange();
  text.selectNodeContents(c.querySelector('.qlm-node-title'));
  const t = text.getBoundingClientRect();
  const head = c.querySelector('.qlm-node-head').getBoundingClientRect();
  const btns = c.querySelector('.qlm-node-btns').getBoundingClientRect();
  const y = head.top + head.height / 2;
  return { afterTitle: { x: t.right + 6, y }, midway: { x: (t.right + btns.left) / 2, y }, edge: { x: head.right - 2, y }, title: { x: t.left + 4, y } };
}

// How far the card's centre is from the canvas centre, [x, y] in pixels.
export function cardOffCentre(id) {
  const c = document.querySelector('[data-node-id="' + id + '"]').getBoundingClientRect();
  const k = document.querySelector('.qlm-canvas').getBoundingClientRect();
  return [Math.abs(c.left + c.width / 2 - (k.left + k.width / 2)), Math.abs(c.top + c.height / 2 - (k.top + k.height / 2))];
}
