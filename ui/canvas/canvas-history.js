// Size and content tests of undo snapshots: the history's byte budget counts
// the characters of every text inside the nodes' data (inline images dominate).

function textChars(value, depth) {
  if (typeof value === 'string') return value.length;
  if (!value || typeof value !== 'object' || depth > 64) return 0;
  let sum = 0;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) sum += textChars(value[i], depth + 1);
  } else {
    for (const k in value) {
      if (Object.prototype.hasOwnProperty.call(value, k)) sum += textChars(value[k], depth + 1);
    }
  }
  return sum;
}

function historySnapshotBytes(snapshot) {
  const nodes = snapshot && Array.isArray(snapshot.nodes) ? snapshot.nodes : [];
  let sum = 0;
  for (const n of nodes) if (n && n.data) sum += textChars(n.data, 0);
  return sum;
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
  const nodes = snapshot && Array.isArray(snapshot.nodes) ? snapshot.nodes : [];
  for (const n of nodes) if (n && n.data && hasBigDataText(n.data, 0)) return true;
  return false;
}

const QLMCanvasHistory = { historySnapshotBytes, historySnapHasBigImage };

export { historySnapshotBytes, historySnapHasBigImage };
globalThis.QLMCanvasHistory = QLMCanvasHistory;
