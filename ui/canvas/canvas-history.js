// Size and content tests of undo snapshots: the history's byte budget counts
// the characters of every text inside the nodes' data (inline images dominate).

// One walk over a snapshot's node data: the characters of its texts and
// whether one of them is a big inline image (a data URL over 3,000
// characters). The size is measured at each push; the image sweep's look for
// big images right after it (a second walk over a 2,000-node snapshot, in a
// task that came before a drag's release was painted) takes the answer of
// that walk.
function walkTexts(value, depth, acc) {
  if (typeof value === 'string') {
    acc.chars += value.length;
    if (!acc.big && value.length > 3000 && value.startsWith('data:')) acc.big = true;
    return;
  }
  if (!value || typeof value !== 'object' || depth > 64) return;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) walkTexts(value[i], depth + 1, acc);
    return;
  }
  for (const k in value) {
    if (Object.prototype.hasOwnProperty.call(value, k)) walkTexts(value[k], depth + 1, acc);
  }
}

// Whether a measured snapshot held a big image when it was measured (the
// sweep, which rewrites a snapshot's images, never asks about it again).
const bigWhenMeasured = new WeakMap();

function historySnapshotBytes(snapshot) {
  const nodes = snapshot && Array.isArray(snapshot.nodes) ? snapshot.nodes : [];
  const acc = { chars: 0, big: false };
  for (const n of nodes) if (n && n.data) walkTexts(n.data, 0, acc);
  if (snapshot && typeof snapshot === 'object') bigWhenMeasured.set(snapshot, acc.big);
  return acc.chars;
}

function hasBigDataText(value, depth) {
  if (typeof value === 'string') return value.length > 3000 && value.startsWith('data:');
  if (!value || typeof value !== 'object' || depth > 64) return false;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) if (hasBigDataText(value[i], depth + 1)) return true;
    return false;
  }
  for (const k in value) {
    if (Object.prototype.hasOwnProperty.call(value, k) && hasBigDataText(value[k], depth + 1)) return true;
  }
  return false;
}

function historySnapHasBigImage(snapshot) {
  const known = snapshot && typeof snapshot === 'object' ? bigWhenMeasured.get(snapshot) : undefined;
  if (known !== undefined) return known;
  const nodes = snapshot && Array.isArray(snapshot.nodes) ? snapshot.nodes : [];
  for (const n of nodes) if (n && n.data && hasBigDataText(n.data, 0)) return true;
  return false;
}

const QLMCanvasHistory = { historySnapshotBytes, historySnapHasBigImage };

export { historySnapshotBytes, historySnapHasBigImage };
globalThis.QLMCanvasHistory = QLMCanvasHistory;
