// Repairs a remembered dock layout against the current panel registry: no
// repeated tabs, defaults that were never removed come back, plugin panels
// join their declared side, and a panel lives on one side only (left wins).

const SIDES = ['left', 'right'];

function sanitize(state, panels, defaults) {
  if (!state || typeof state !== 'object') return state;
  const reg = panels && typeof panels === 'object' ? panels : {};
  const has = (id) => Object.prototype.hasOwnProperty.call(reg, id);
  const defs = defaults && typeof defaults === 'object' ? defaults : {};
  const next = {};
  for (const s of SIDES) {
    const side = state[s] || {};
    next[s] = { ...side, list: Array.isArray(side.list) ? side.list.slice() : [], removed: Array.isArray(side.removed) ? side.removed.slice() : [] };
  }
  for (const s of SIDES) {
    const other = next[s === 'left' ? 'right' : 'left'];
    const side = next[s];
    side.list = side.list.filter((id, i) => side.list.indexOf(id) === i);
    const defList = defs[s] && Array.isArray(defs[s].list) ? defs[s].list : [];
    for (const id of defList) {
      if (has(id) && !side.removed.includes(id) && !other.list.includes(id) && !side.list.includes(id)) side.list.push(id);
    }
    if (!side.list.includes(side.active)) side.active = side.list.find(has) || side.list[0] || '';
  }
  for (const id of Object.keys(reg)) {
    if (!id.startsWith('plugin:')) continue;
    if (SIDES.some((s) => next[s].list.includes(id) || next[s].removed.includes(id))) continue;
    const s = reg[id] && reg[id].side === 'left' ? 'left' : 'right';
    next[s].list.push(id);
    if (!next[s].active) next[s].active = next[s].list[0];
  }
  dedupeRight(next);
  const same = SIDES.every((s) => {
    const a = state[s] || {};
    const b = next[s];
    return Array.isArray(a.list) && a.list.length === b.list.length && a.list.every((x, i) => x === b.list[i]) && a.active === b.active;
  });
  return same ? state : next;
}

// A panel listed on both sides stays on the left only.
function dedupeRight(st) {
  const left = new Set(st.left.list);
  const before = st.right.list.length;
  st.right.list = st.right.list.filter((id) => !left.has(id));
  if (st.right.list.length !== before && !st.right.list.includes(st.right.active)) st.right.active = st.right.list[0] || '';
  return st;
}

const QLMUiDockSanitize = Object.freeze({ sanitize, dedupeRight });

globalThis.QLMUiDockSanitize = QLMUiDockSanitize;
export { QLMUiDockSanitize };
