// Which node cards the canvas keeps mounted. Every node is shown while a pan
// runs; mounting every card at the press (and dropping them again at the
// release) froze a 2,000-node board for seconds at the start of every pan. So
// a card, once drawn, stays mounted for as long as its board is open, and the
// cards not yet drawn are mounted a few at a time in idle moments after the
// board opens, nearest to the view first. A kept card is drawn again at once
// only for what it shows of its own node (its place, selection, runs,
// height) or, in view, for a new level of detail; what it shares with the
// board (the lists, the configuration, revisions) and a new object of its
// node with the same place catch up a few cards at a time in idle moments,
// nearest to the view first (off view, once it comes into view). A commit
// then draws again the cards it changed, not every card in view.
//
// Pure choices here (planCards, rankOf, nextSlice, sameOwnProps) and the idle-time
// mounter (createCardMounter: a plain instance with update/destroy that reads
// the live canvas through one accessor at each step).
//
// Globals: QLMCanvasCardKeep {planCards, rankOf, nextSlice, hasWork, sameOwnProps,
// createCardMounter, movedOnly, createListFamily, SLICE_BUDGET_MS, MOVING_COUNT}. Reads none.

export const SLICE_BUDGET_MS = 8;
const FIRST_COUNT = 12;
const MIN_COUNT = 2;
const MAX_COUNT = 200;
// The most cards a slice mounts while the view moves or has just moved
// (read() answers `moving`): an idle moment of a pan is short, and under
// load the slice runs at its time-out anyway, inside a frame of the pan or
// of its release; a slice sized for a still view (8–18 ms) made that frame
// one over 50 ms. The slice size learnt for a still view is kept for when
// it stands still again.
export const MOVING_COUNT = 2;

// The card properties that belong to the card's own node: a kept card off
// screen is drawn again when one of these changes (its place and size are in
// `node`). Lists, configuration and revisions shared by every card are left
// out on purpose.
const OWN_KEYS = ['selected', 'draggingNode', 'sizing', 'measuredH', 'busy', 'progress', 'sourceBusy', 'sourceProgress', 'connTarget'];

function sameList(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function num(v, fallback = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

// Same place and size of a node (a node object replaced with the same
// geometry, as an undo or a sync brings, does not move its card).
function sameGeometry(a, b) {
  if (a === b) return true;
  if (!a || !b) return false;
  return a.id === b.id && a.type === b.type && num(a.x) === num(b.x) && num(a.y) === num(b.y)
    && num(a.w) === num(b.w) && num(a.h) === num(b.h);
}

// Whether a kept off-screen card may keep the element it was last drawn
// with: nothing of its own changed. A node object replaced with the same
// place and size counts as unchanged here (its content is brought up to date
// in idle moments, see nextSlice).
export function sameOwnProps(prev, next) {
  if (!prev || !next) return false;
  if (!sameGeometry(prev.node, next.node)) return false;
  if (prev.node && next.node && (prev.node.data || {}).enabled !== (next.node.data || {}).enabled) return false;
  for (const k of OWN_KEYS) if (prev[k] !== next[k]) return false;
  return sameList(prev.batchSources, next.batchSources);
}

// planCards({nodes, visible(node), modeOf(node), keep, keepOn}, each?) →
// [{node, mode, visible}] in board order: every node in view (with the mode of
// the current zoom), and with keeping on every kept node off view (with the
// mode it was last drawn with). keep: Map id → {mode, props, el} of the last
// drawing. With `each` (node, mode, visible) it is called per card instead
// and nothing is answered (no list of records on every render).
export function planCards({ nodes, visible, modeOf, keep, keepOn }, each) {
  const out = typeof each === 'function' ? null : [];
  for (const node of Array.isArray(nodes) ? nodes : []) {
    if (!node) continue;
    const vis = typeof visible === 'function' ? !!visible(node) : true;
    const entry = keepOn && keep ? keep.get(node.id) : null;
    if (!vis && !entry) continue;
    const mode = vis || !entry ? (typeof modeOf === 'function' ? modeOf(node) : '') : entry.mode;
    if (out) out.push({ node, mode, visible: vis }); else each(node, mode, vis);
  }
  return out;
}

// rankOf(entry, node, current) → the urgency of drawing a node again: -1
// nothing to do; 0 never drawn; 1 drawn with another level of detail; 2 drawn
// with an older object of its node; 3 drawn with older board lists,
// configuration or revisions (current: {mode, shared, sameNodes?} of this
// render, shared being the record of those values; sameNodes(id, drawn,
// now) answers whether the card of `id` drawn with one node list shows the
// same with another, see createListFamily).
export function rankOf(entry, node, current) {
  if (!entry) return 0;
  const c = current || {};
  if (entry.mode !== c.mode) return 1;
  if (entry.props && entry.props.node !== node) return 2;
  const sh = c.shared;
  const p = entry.props;
  if (sh && p) {
    for (const k of Object.keys(sh)) {
      if (p[k] === sh[k]) continue;
      if (k === 'nodes' && typeof c.sameNodes === 'function' && c.sameNodes(node && node.id, p.nodes, sh.nodes)) continue;
      return 3;
    }
  }
  return -1;
}

// Whether two objects of a node differ only in its place (x, y): the same
// fields, with the same values (its data the same object) but for those.
function placeOnly(a, b) {
  let n = 0;
  for (const k in a) {
    n += 1;
    if (k !== 'x' && k !== 'y' && (a[k] !== b[k] || !(k in b))) return false;
  }
  for (const k in b) n -= 1;
  return n === 0;
}

// movedOnly(prev, next) → the ids of the nodes whose place alone changed
// from one node list to the next (a Set, empty when none), or null when
// anything else differs (a node added, taken away, reordered or edited).
export function movedOnly(prev, next) {
  if (!Array.isArray(prev) || !Array.isArray(next) || prev.length !== next.length) return null;
  const moved = new Set();
  for (let i = 0; i < next.length; i++) {
    const a = prev[i]; const b = next[i];
    if (a === b) continue;
    if (!a || !b || typeof a !== 'object' || typeof b !== 'object' || a.id !== b.id || !placeOnly(a, b)) return null;
    moved.add(b.id);
  }
  return moved;
}

// createListFamily() → {note(nodes, edges), settle(), sameNodes(id, a, b)}.
// A card's body reads the board's node list only along the edges into its
// node (the texts and pictures it takes, their sources in canvas order), so
// a move changes what a card shows only for the moved nodes and the nodes
// they feed, directly or not. note() is told the lists of each render;
// settle() takes them in: the lists that followed each other by moves alone,
// with the same edge list, form one family, and each node keeps the last
// list of it whose moves could change its card. sameNodes answers whether a
// card drawn with list a shows the same with list b: the same list, or both
// of the current family with no such change after the older one. A card is
// then not drawn again after a drag for a list it would show the same with.
export function createListFamily() {
  let fam = null;
  let outOf = null;
  function feedsOf(edges) {
    if (outOf && outOf.edges === edges) return outOf.map;
    const map = new Map();
    for (const e of Array.isArray(edges) ? edges : []) {
      if (!e) continue;
      let a = map.get(e.from);
      if (!a) { a = []; map.set(e.from, a); }
      a.push(e.to);
    }
    outOf = { edges, map };
    return map;
  }
  // The lists told are taken in by settle() (the mounter's idle steps), not
  // in the render that tells them (a drag's release); until then a card
  // drawn with an older list counts as changed.
  let told = [];
  function note(nodes, edges) {
    if (!Array.isArray(nodes)) return;
    const last = told.length ? told[told.length - 1] : fam && { nodes: fam.last, edges: fam.edges };
    if (!last || last.nodes !== nodes || last.edges !== edges) told.push({ nodes, edges });
    // no card asked for a long while (keeping off, a hidden board): the
    // lists are not held on to
    if (told.length > 32) settle();
  }
  function settle() {
    if (!told.length) return;
    const all = told;
    told = [];
    for (const t of all) take(t.nodes, t.edges);
  }
  function take(nodes, edges) {
    if (fam && fam.last === nodes && fam.edges === edges) return;
    const moved = fam && fam.edges === edges ? movedOnly(fam.last, nodes) : null;
    if (!moved) {
      fam = { lists: new WeakMap([[nodes, 0]]), at: 0, last: nodes, edges, changed: new Map() };
      return;
    }
    const at = fam.at + 1;
    const feeds = feedsOf(edges);
    const todo = [...moved];
    while (todo.length) {
      const id = todo.pop();
      if (fam.changed.get(id) === at) continue;
      fam.changed.set(id, at);
      for (const to of feeds.get(id) || []) if (fam.changed.get(to) !== at) todo.push(to);
    }
    fam.lists.set(nodes, at);
    fam.at = at;
    fam.last = nodes;
  }
  function sameNodes(id, a, b) {
    if (a === b) return true;
    if (told.length || !fam || !a || !b || typeof a !== 'object' || typeof b !== 'object') return false;
    const ia = fam.lists.get(a); const ib = fam.lists.get(b);
    if (ia === undefined || ib === undefined) return false;
    const last = fam.changed.get(id);
    return last === undefined || last <= Math.min(ia, ib);
  }
  return { note, settle, sameNodes };
}

// nextSlice({nodes, rankOf(node), center, count, widthOf, heightOf}) → up to
// `count` node ids to draw now: lower ranks first, then nearest to `center`
// (world point), then board order.
export function nextSlice({ nodes, rankOf: rank, center, count, widthOf, heightOf }) {
  const list = Array.isArray(nodes) ? nodes : [];
  const cx = num(center && center.x); const cy = num(center && center.y);
  const wOf = typeof widthOf === 'function' ? widthOf : (n) => num(n.w, 264);
  const hOf = typeof heightOf === 'function' ? heightOf : (n) => num(n.h, 220);
  const todo = [];
  for (let i = 0; i < list.length; i++) {
    const n = list[i];
    if (!n) continue;
    const r = rank(n);
    if (!(r >= 0)) continue;
    const dx = num(n.x) + wOf(n) / 2 - cx; const dy = num(n.y) + hOf(n) / 2 - cy;
    todo.push({ id: n.id, r, d: dx * dx + dy * dy, i });
  }
  todo.sort((a, b) => (a.r - b.r) || (a.d - b.d) || (a.i - b.i));
  return todo.slice(0, Math.max(0, Math.floor(num(count)))).map((t) => t.id);
}

// Whether nextSlice would answer anything (without ordering the board).
export function hasWork({ nodes, rankOf: rank }) {
  for (const n of Array.isArray(nodes) ? nodes : []) if (n && rank(n) >= 0) return true;
  return false;
}

function defaultSchedule(fn) {
  const F = globalThis.QLMFrames;
  if (F) return F.afterIdle(fn, { timeout: 250, noIdle: 16 });
  const id = setTimeout(fn, 16);
  return () => clearTimeout(id);
}

// createCardMounter({read, draw, prepare?, schedule?, now?, budgetMs?}) →
// {update, destroy, count}. read() → {active, moving, nodes, rankOf, center,
// widthOf, heightOf} of the live canvas (active false: nothing to do, e.g.
// keeping is off or the board is hidden; moving: the view moves or has
// just moved, the slice is at most MOVING_COUNT cards); draw(ids) marks those ids to be
// drawn and draws them at once (the time it takes sizes the next slice, about
// budgetMs); prepare() runs at the start of each idle step (work the ranks
// need that must not run in the render's task). update() (after every
// render) starts a slice in the next idle moment when there is work left;
// destroy() stops.
export function createCardMounter({ read, draw, prepare, schedule = defaultSchedule, now, budgetMs = SLICE_BUDGET_MS }) {
  const clock = typeof now === 'function' ? now : () => (globalThis.performance && performance.now ? performance.now() : Date.now());
  let count = FIRST_COUNT;
  let cancel = null;
  let dead = false;

  function pending(s) {
    return !!s && s.active && hasWork(s);
  }

  function step() {
    cancel = null;
    if (dead) return;
    if (typeof prepare === 'function') prepare();
    const s = read();
    if (!s || !s.active) return;
    const ids = nextSlice({ ...s, count: s.moving ? Math.min(count, MOVING_COUNT) : count });
    if (!ids.length) return;
    const t0 = clock();
    draw(ids);
    const spent = Math.max(0.5, clock() - t0);
    if (!s.moving) count = Math.max(MIN_COUNT, Math.min(MAX_COUNT, Math.round(count * Math.min(2, budgetMs / spent))));
    update();
  }

  function update() {
    if (dead || cancel) return;
    if (!pending(read())) return;
    cancel = schedule(step);
  }

  function destroy() {
    dead = true;
    if (cancel) { cancel(); cancel = null; }
  }

  return { update, destroy, get count() { return count; } };
}

export const QLMCanvasCardKeep = Object.freeze({ planCards, rankOf, nextSlice, hasWork, sameOwnProps, createCardMounter, movedOnly, createListFamily, SLICE_BUDGET_MS, MOVING_COUNT });
globalThis.QLMCanvasCardKeep = QLMCanvasCardKeep;
