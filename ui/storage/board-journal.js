// The journal of a board's edits, kept beside its file by the desktop store:
// `canvases/<name>.journal` holds what changed since the board file was
// written, one entry a line, so an edit of a big board costs a small append
// instead of a rewrite of the whole board. The store folds the journal into
// the board file later (at a quiet moment, at an orderly quit, at the next
// start) and removes it; a board file without a journal is a complete board,
// as it always was.
//
// This module is the journal's format and nothing else (no disk, no timers):
//  - `partsOf(board)` / `partsOfText(text)`: a board as its parts — the JSON
//    text of every top-level member, and of every item of its lists (nodes,
//    edges, groups) by id — and `textOf(parts)` its JSON text again, equal to
//    `JSON.stringify` of the board;
//  - `entryOf(before, after, seq)`: the line that turns one into the other
//    (null when they are equal);
//  - `headerOf(baseText)`: the first line, naming the board text the entries
//    apply to (its length and a 64-bit hash), so a journal left behind by a
//    fold that was cut short is never applied to the folded board;
//  - `replay(baseText, journalText)`: the board text with every whole entry
//    applied. Every line carries a check of its own text: a line cut by a
//    kill (or any line after one) is ignored, never applied in part.
//
// Global: QLMBoardJournal {partsOf, partsOfText, textOf, lengthOf, sameParts,
// entryOf, headerOf, replay, hashText, LIST_FIELDS, EXT}. Reads nothing.

const LIST_FIELDS = Object.freeze(['nodes', 'edges', 'groups']);
const EXT = '.journal';
const FORMAT = 1;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const J = (v) => JSON.stringify(v);

// ------------------------------------------------------------------ hashes

// 32-bit FNV-1a over UTF-16 code units, as 8 hex digits.
function fnv(text, basis) {
  let h = basis >>> 0;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  return h;
}
const hex8 = (n) => (n >>> 0).toString(16).padStart(8, '0');
function check(text) { return hex8(fnv(text, 2166136261)); }
// Two 32-bit hashes with other seeds and a different walk: 64 bits, so a
// stale journal is told from a current one beyond any practical doubt.
function hashText(text) {
  const t = String(text);
  let h2 = 0x9e3779b9;
  for (let i = t.length - 1; i >= 0; i--) h2 = Math.imul(h2 ^ t.charCodeAt(i), 0x01000193) + 0x7f4a7c15 >>> 0;
  return hex8(fnv(t, 0x811c9dc5 ^ 0x5bd1e995)) + hex8(h2);
}

// ------------------------------------------------------------------ parts

// The JSON text of a value as an array item or member value: undefined (and
// functions) count as absent in an object and as null in an array, as in
// JSON.stringify.
function itemText(v) {
  const t = J(v);
  return t === undefined ? 'null' : t;
}

function idOf(item) {
  return isObj(item) && typeof item.id === 'string' && item.id ? item.id : null;
}

// One list as {texts, ids, unique}: `ids` is null when some item has no
// text id; a list whose ids are not unique (`uniqueIds`, found out once
// when first needed) is always written whole.
function listPart(arr, texts) {
  const t = texts || arr.map(itemText);
  let ids = [];
  for (const item of arr) {
    const id = idOf(item);
    if (id == null) { ids = null; break; }
    ids.push(id);
  }
  return { texts: t, ids, unique: undefined };
}

function uniqueIds(l) {
  if (!l || !l.ids) return false;
  if (l.unique === undefined) l.unique = new Set(l.ids).size === l.ids.length;
  return l.unique;
}

// partsOf(board, texts?) → parts: `texts` may hand over the item texts of
// lists already serialised ({nodes: [...]}) so they are not made twice.
function partsOf(board, texts) {
  const keys = [];
  const head = new Map();
  const lists = new Map();
  const given = isObj(texts) ? texts : {};
  for (const k of Object.keys(board)) {
    const v = board[k];
    if (LIST_FIELDS.includes(k) && Array.isArray(v)) {
      const t = Array.isArray(given[k]) && given[k].length === v.length ? given[k] : null;
      lists.set(k, listPart(v, t));
      keys.push(k);
      continue;
    }
    const t = J(v);
    if (t === undefined) continue;
    head.set(k, t);
    keys.push(k);
  }
  return { keys, head, lists };
}

function partsOfText(text) {
  const v = JSON.parse(text);
  if (!isObj(v)) throw new Error('not a board');
  return partsOf(v);
}

function textOf(parts) {
  let out = '{';
  parts.keys.forEach((k, i) => {
    if (i) out += ',';
    const l = parts.lists.get(k);
    out += J(k) + ':' + (l ? '[' + l.texts.join(',') + ']' : parts.head.get(k));
  });
  return out + '}';
}

// The length of textOf(parts), without making the text.
function lengthOf(parts) {
  let n = 2 + Math.max(0, parts.keys.length - 1);
  for (const k of parts.keys) {
    n += J(k).length + 1;
    const l = parts.lists.get(k);
    if (l) {
      n += 2 + Math.max(0, l.texts.length - 1);
      for (const t of l.texts) n += t.length;
    } else n += parts.head.get(k).length;
  }
  return n;
}

function sameList(a, b) {
  if (a === b) return true;
  if (!a || !b || a.texts.length !== b.texts.length) return false;
  for (let i = 0; i < a.texts.length; i++) if (a.texts[i] !== b.texts[i]) return false;
  return true;
}

// Whether two boards' parts hold the same content; members named in
// `ignore` (a Set) do not count.
function sameParts(a, b, ignore) {
  if (!a || !b) return false;
  const keep = (k) => !(ignore && ignore.has(k));
  const ka = a.keys.filter(keep);
  const kb = b.keys.filter(keep);
  if (ka.length !== kb.length) return false;
  for (let i = 0; i < ka.length; i++) {
    const k = ka[i];
    if (k !== kb[i]) return false;
    const la = a.lists.get(k);
    const lb = b.lists.get(k);
    if (!!la !== !!lb) return false;
    if (la ? !sameList(la, lb) : a.head.get(k) !== b.head.get(k)) return false;
  }
  return true;
}

// ------------------------------------------------------------------ entries

// The change of one list, or null. Lists keyed by id carry the items set
// (changed or new, in their new order), the ids deleted, and the whole order
// only when deleting and appending does not give it; others go whole.
function listDelta(a, b) {
  if (sameList(a, b)) return null;
  const whole = '{"all":[' + b.texts.join(',') + ']}';
  if (!a || !a.ids || !b.ids) return whole;
  // The usual edit keeps every item in its place: one walk over both (the
  // ids are the same, so unique when they were).
  if (a.ids.length === b.ids.length) {
    const changed = [];
    let aligned = true;
    for (let i = 0; i < b.ids.length; i++) {
      if (a.ids[i] !== b.ids[i]) { aligned = false; break; }
      if (a.texts[i] !== b.texts[i]) changed.push(i);
    }
    if (aligned) {
      if (!uniqueIds(a)) return whole;
      b.unique = true;
      return '{"set":[' + changed.map((i) => '[' + J(b.ids[i]) + ',' + b.texts[i] + ']').join(',') + ']}';
    }
  }
  if (!uniqueIds(a) || !uniqueIds(b)) return whole;
  const before = new Map();
  a.ids.forEach((id, i) => before.set(id, a.texts[i]));
  const now = new Set(b.ids);
  const del = a.ids.filter((id) => !now.has(id));
  const set = [];
  const appended = [];
  b.ids.forEach((id, i) => {
    const old = before.get(id);
    if (old === undefined) { set.push(i); appended.push(id); } else if (old !== b.texts[i]) set.push(i);
  });
  const gone = new Set(del);
  const simulated = a.ids.filter((id) => !gone.has(id)).concat(appended);
  let sameOrder = simulated.length === b.ids.length;
  for (let i = 0; sameOrder && i < simulated.length; i++) if (simulated[i] !== b.ids[i]) sameOrder = false;
  let out = '{"set":[' + set.map((i) => '[' + J(b.ids[i]) + ',' + b.texts[i] + ']').join(',') + ']';
  if (del.length) out += ',"del":' + J(del);
  if (!sameOrder) out += ',"ord":' + J(b.ids);
  return out + '}';
}

function sameKeys(a, b) {
  if (a.keys.length !== b.keys.length) return false;
  for (let i = 0; i < a.keys.length; i++) if (a.keys[i] !== b.keys[i]) return false;
  return true;
}

function line(json) { return json + '\t' + check(json) + '\n'; }

// entryOf(before, after, seq) → the entry's line, or null when nothing changed.
function entryOf(a, b, seq) {
  const keysChanged = !sameKeys(a, b);
  const head = [];
  const lists = [];
  for (const k of b.keys) {
    const lb = b.lists.get(k);
    if (lb) {
      const d = listDelta(keysChanged ? null : a.lists.get(k), lb);
      if (d) lists.push(J(k) + ':' + d);
    } else if (keysChanged || a.head.get(k) !== b.head.get(k)) head.push(J(k) + ':' + b.head.get(k));
  }
  if (!keysChanged && !head.length && !lists.length) return null;
  let json = '{"s":' + seq;
  if (keysChanged) json += ',"k":' + J(b.keys);
  if (head.length) json += ',"h":{' + head.join(',') + '}';
  if (lists.length) json += ',"l":{' + lists.join(',') + '}';
  return line(json + '}');
}

function headerOf(baseText) {
  return line(J({ boardJournal: FORMAT, len: baseText.length, h: hashText(baseText) }));
}

// ------------------------------------------------------------------ replay

function parseLine(l) {
  const tab = l.lastIndexOf('\t');
  if (tab < 0) return null;
  const json = l.slice(0, tab);
  if (check(json) !== l.slice(tab + 1)) return null;
  try { return JSON.parse(json); } catch { return null; }
}

function applyList(cur, d) {
  if (!isObj(d)) throw new Error('bad list change');
  if (Array.isArray(d.all)) return listPart(d.all);
  if (!cur || !cur.ids) throw new Error('list without ids');
  const ids = cur.ids.slice();
  const texts = cur.texts.slice();
  if (Array.isArray(d.del) && d.del.length) {
    const gone = new Set(d.del);
    for (let i = ids.length - 1; i >= 0; i--) if (gone.has(ids[i])) { ids.splice(i, 1); texts.splice(i, 1); }
  }
  const at = new Map(ids.map((id, i) => [id, i]));
  for (const pair of Array.isArray(d.set) ? d.set : []) {
    if (!Array.isArray(pair) || typeof pair[0] !== 'string') throw new Error('bad item');
    const t = itemText(pair[1]);
    const i = at.get(pair[0]);
    if (i === undefined) { at.set(pair[0], ids.length); ids.push(pair[0]); texts.push(t); } else texts[i] = t;
  }
  if (Array.isArray(d.ord)) {
    if (d.ord.length !== ids.length) throw new Error('bad order');
    const next = d.ord.map((id) => { const i = at.get(id); if (i === undefined) throw new Error('bad order'); return texts[i]; });
    return { ids: d.ord.slice(), texts: next };
  }
  return { ids, texts };
}

function applyEntry(parts, e) {
  const keys = Array.isArray(e.k) ? e.k.slice() : parts.keys.slice();
  const head = new Map(parts.head);
  const lists = new Map(parts.lists);
  // a member is a list or a plain value, never both
  if (isObj(e.h)) for (const [k, v] of Object.entries(e.h)) { head.set(k, itemText(v)); lists.delete(k); }
  if (isObj(e.l)) for (const [k, d] of Object.entries(e.l)) { lists.set(k, applyList(lists.get(k), d)); head.delete(k); }
  for (const k of keys) if (!lists.has(k) && !head.has(k)) throw new Error('member without value: ' + k);
  return { keys, head: new Map(keys.filter((k) => head.has(k)).map((k) => [k, head.get(k)])), lists: new Map(keys.filter((k) => lists.has(k)).map((k) => [k, lists.get(k)])) };
}

// replay(baseText, journalText) → {text, applied, ignored, stale, error}:
// `ignored` counts the lines left out at the end (a cut entry and whatever
// follows it); `stale` is true when the journal belongs to another board text
// (nothing applied); `error` names why nothing could be applied.
function replay(baseText, journalText) {
  const base = String(baseText);
  const lines = String(journalText).split('\n');
  // the text after the last line feed is a line that was never finished
  const tail = lines.pop();
  const out = { text: base, applied: 0, ignored: tail ? 1 : 0, stale: false, error: '' };
  const head = lines.length ? parseLine(lines[0]) : null;
  if (!isObj(head) || head.boardJournal !== FORMAT) {
    out.ignored = lines.length + (tail ? 1 : 0);
    out.error = 'header';
    return out;
  }
  if (head.len !== base.length || head.h !== hashText(base)) {
    out.stale = true;
    out.ignored = lines.length - 1 + (tail ? 1 : 0);
    return out;
  }
  if (lines.length < 2) return out;
  let parts;
  try { parts = partsOfText(base); } catch { out.error = 'base'; out.ignored = lines.length - 1 + (tail ? 1 : 0); return out; }
  let seq = 0;
  for (let i = 1; i < lines.length; i++) {
    const e = parseLine(lines[i]);
    let next = null;
    if (isObj(e) && e.s === seq + 1) { try { next = applyEntry(parts, e); } catch { next = null; } }
    if (!next) { out.ignored += lines.length - i; break; }
    parts = next;
    seq = e.s;
    out.applied += 1;
  }
  if (out.applied) out.text = textOf(parts);
  return out;
}

const QLMBoardJournal = Object.freeze({
  partsOf, partsOfText, textOf, lengthOf, sameParts, entryOf, headerOf, replay, hashText, LIST_FIELDS, EXT,
});
globalThis.QLMBoardJournal = QLMBoardJournal;
export { QLMBoardJournal };
