import { describe, test, expect } from 'vitest';
import './board-journal.js';

const J = globalThis.QLMBoardJournal;

const N = (id, x, data = {}) => ({ id, type: 'prompt', x, y: 0, data });
const base = () => ({
  id: 'ws_a', name: 'A', nodes: [N('n1', 0, { text: 'one' }), N('n2', 10), N('n3', 20)],
  edges: [{ id: 'e1', from: 'n1', to: 'n2' }], groups: [{ id: 'g1', name: 'G', memberIds: ['n1'] }],
  category: '', starred: false, deleted: false, lastUsed: 5,
});

// A journal of the given boards, each entry from the one before.
function journalOf(boards) {
  const text0 = JSON.stringify(boards[0]);
  let out = J.headerOf(text0);
  let prev = J.partsOf(boards[0]);
  let seq = 0;
  for (const b of boards.slice(1)) {
    const next = J.partsOf(b);
    const e = J.entryOf(prev, next, seq + 1);
    if (e) { out += e; seq += 1; }
    prev = next;
  }
  return { text0, journal: out, entries: seq };
}

describe('board parts', () => {
  test.each([
    ['a board', base()],
    ['undefined members and items', { ...base(), extra: undefined, nodes: [N('n1', 0), undefined, null] }],
    ['lists whose items have no ids or share one', { ...base(), edges: [{ from: 'a' }, { from: 'b' }], groups: [{ id: 'g' }, { id: 'g' }] }],
    ['members in another order and text with line feeds', { name: 'x\ny\t', id: 'ws_b', nodes: [N('n1', 0, { text: 'a\nb' })], edges: [], groups: [] }],
  ])('%s serialise exactly as JSON.stringify does', (_n, board) => {
    const parts = J.partsOf(board);
    expect(J.textOf(parts)).toBe(JSON.stringify(board));
    expect(J.lengthOf(parts)).toBe(JSON.stringify(board).length);
    expect(J.textOf(J.partsOfText(JSON.stringify(board)))).toBe(JSON.stringify(board));
  });

  test('equal content compares equal; the members named as index fields do not count', () => {
    const a = J.partsOf(base());
    expect(J.sameParts(a, J.partsOf(base()))).toBe(true);
    const later = J.partsOf({ ...base(), lastUsed: 99, category: 'cats' });
    expect(J.sameParts(a, later)).toBe(false);
    expect(J.sameParts(a, later, new Set(['lastUsed', 'category']))).toBe(true);
    const moved = base();
    moved.nodes[1].x = 11;
    expect(J.sameParts(a, J.partsOf(moved), new Set(['lastUsed', 'category']))).toBe(false);
  });
});

describe('entries and replay', () => {
  const edits = [
    ['a node moved', (b) => { b.nodes[1].x = 99; }],
    ['a node\'s text typed', (b) => { b.nodes[0].data.text += ' more'; }],
    ['nodes added at the end', (b) => { b.nodes.push(N('n4', 30), N('n5', 40)); }],
    ['a node deleted with its edge', (b) => { b.nodes.splice(1, 1); b.edges = []; }],
    ['the order changed (brought to front)', (b) => { b.nodes.push(b.nodes.shift()); }],
    ['a node inserted in the middle', (b) => { b.nodes.splice(1, 0, N('n9', 5)); }],
    ['the board renamed and starred', (b) => { b.name = '新名字'; b.starred = true; }],
    ['a member added and another dropped', (b) => { b.extra = { a: 1 }; delete b.category; }],
    ['a group changed', (b) => { b.groups[0].memberIds.push('n2'); b.groups[0].pad = { t: 1 }; }],
    ['edges without ids', (b) => { b.edges = [{ from: 'n1', to: 'n3' }, { from: 'n1', to: 'n3' }]; }],
    ['a list that becomes a plain value', (b) => { b.groups = null; }],
    ['an id reused after its node was deleted', (b) => { b.nodes = b.nodes.filter((n) => n.id !== 'n2').concat([N('n2', 77, { text: 'new' })]); }],
  ];

  test.each(edits)('%s: the replayed board is the edited one', (_n, edit) => {
    const after = base();
    edit(after);
    const { text0, journal, entries } = journalOf([base(), after]);
    expect(entries).toBe(1);
    const r = J.replay(text0, journal);
    expect(r).toMatchObject({ applied: 1, ignored: 0, stale: false, error: '' });
    expect(r.text).toBe(JSON.stringify(after));
  });

  test('an unchanged board gives no entry; a series of edits replays to the last board', () => {
    const a = base();
    expect(J.entryOf(J.partsOf(a), J.partsOf(base()), 1)).toBeNull();
    const boards = [base()];
    for (const [, edit] of edits) {
      const next = JSON.parse(JSON.stringify(boards[boards.length - 1]));
      if (!Array.isArray(next.groups)) next.groups = [];
      if (!Array.isArray(next.edges)) next.edges = [];
      edit(next);
      boards.push(next);
    }
    const { text0, journal, entries } = journalOf(boards);
    const r = J.replay(text0, journal);
    expect(r.applied).toBe(entries);
    expect(r.text).toBe(JSON.stringify(boards[boards.length - 1]));
  });

  test('an entry only carries what changed', () => {
    const big = { ...base(), nodes: Array.from({ length: 500 }, (_, i) => N('n' + i, i, { text: 'text of node ' + i })) };
    const after = JSON.parse(JSON.stringify(big));
    after.nodes[250].x = -1;
    const e = J.entryOf(J.partsOf(big), J.partsOf(after), 1);
    expect(e.length).toBeLessThan(200);
    expect(e).toContain('"n250"');
    expect(e).not.toContain('"n251"');
  });
});

describe('a journal cut or left behind', () => {
  const boards = [base()];
  for (let i = 1; i <= 4; i++) {
    const b = JSON.parse(JSON.stringify(boards[i - 1]));
    b.nodes[0].data.text = 'edit ' + i;
    boards.push(b);
  }
  const { text0, journal } = journalOf(boards);
  const lines = journal.split('\n').filter(Boolean).map((l) => l + '\n');

  // every cut point: whole entries before it are applied, the cut one never
  test('a journal cut at any byte applies exactly the entries that are whole', () => {
    for (let cut = 0; cut <= journal.length; cut++) {
      const r = J.replay(text0, journal.slice(0, cut));
      let whole = -1;
      let len = 0;
      for (const l of lines) { if (len + l.length <= cut) { len += l.length; whole += 1; } else break; }
      const applied = Math.max(0, whole);
      expect(r.applied).toBe(applied);
      expect(r.text).toBe(applied ? JSON.stringify(boards[applied]) : text0);
    }
  });

  test.each([
    ['a changed byte in the second entry', (ls) => { ls[2] = ls[2].replace('edit 2', 'edit X'); return ls; }, 1],
    ['a missing entry', (ls) => { ls.splice(2, 1); return ls; }, 1],
    ['an entry repeated', (ls) => { ls.splice(2, 0, ls[1]); return ls; }, 1],
    ['a damaged header', (ls) => { ls[0] = ls[0].replace('boardJournal', 'boardJournaX'); return ls; }, 0],
  ])('%s: nothing from there on is applied', (_n, damage, applied) => {
    const r = J.replay(text0, damage(lines.slice()).join(''));
    expect(r.applied).toBe(applied);
    expect(r.text).toBe(applied ? JSON.stringify(boards[applied]) : text0);
    expect(r.ignored).toBeGreaterThan(0);
  });

  test('a journal of another board text (a fold cut short) is stale and never applied', () => {
    const folded = JSON.stringify(boards[4]);
    const r = J.replay(folded, journal);
    expect(r).toMatchObject({ applied: 0, stale: true });
    expect(r.text).toBe(folded);
  });
});
