// A random token of this page, carried by every drag this page starts with
// the application's own data types (`application/x-qlm-*`). A drop acts on
// those types only when the token is this page's: another page or program
// could put any text under those names (a prompt, a group, a local image
// reference) and have it inserted as if the user had dragged it here.
//
// Global: QLMDragToken {TYPE, token, mark(dataTransfer), isOwn(dataTransfer)}.
// Reads: nothing.

const TYPE = 'application/x-qlm-token';

function randomToken() {
  try {
    const c = globalThis.crypto;
    if (c && typeof c.getRandomValues === 'function') {
      const b = new Uint8Array(16);
      c.getRandomValues(b);
      return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    }
  } catch { /* below */ }
  return Math.random().toString(36).slice(2) + Date.now().toString(36) + Math.random().toString(36).slice(2);
}

const token = randomToken();

// Called in a drag source's dragstart, next to its own data.
function mark(dt) {
  try { if (dt && typeof dt.setData === 'function') dt.setData(TYPE, token); return true; } catch { return false; }
}

function isOwn(dt) {
  try { return !!dt && typeof dt.getData === 'function' && dt.getData(TYPE) === token; } catch { return false; }
}

const QLMDragToken = Object.freeze({ TYPE, token, mark, isOwn });
globalThis.QLMDragToken = QLMDragToken;
export { QLMDragToken };
