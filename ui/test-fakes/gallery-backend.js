// The gallery's storage as one page sees it (for tests): the index under its
// key in a key/value store answering StorageResults (with a delay between
// read and write when asked, to let two "pages" interleave), the same store's
// plain form, and an image store. `kv`, `images` and `index()` show what was
// written.
export const GALLERY_KEY = 'qlm_web_outputs';
const ok = (value, extra) => ({ ok: true, value, degraded: false, error: null, ...(extra || {}) });

export function galleryBackend({ delay = 0 } = {}) {
  const kv = new Map();
  const images = new Map();
  const wait = () => (delay ? new Promise((r) => setTimeout(r, delay)) : Promise.resolve());
  const local = {
    async get(k, d) { await wait(); return ok(kv.has(k) ? JSON.parse(kv.get(k)) : d); },
    async set(k, v) { await wait(); kv.set(k, JSON.stringify(v)); return ok(true); },
  };
  const plainLocal = {
    refuse: false,
    get: (k, d) => { if (!kv.has(k)) return d; try { return JSON.parse(kv.get(k)); } catch { return d; } },
    set(k, v) { if (this.refuse) return false; kv.set(k, JSON.stringify(v)); return true; },
    rawGet: (k, d) => (kv.has(k) ? kv.get(k) : d),
  };
  const idb = {
    async get(k) { return ok(images.has(k) ? images.get(k) : null); },
    async put(k, v) { images.set(k, v); return ok(true); },
    async del(k) { images.delete(k); return ok(true); },
    async keys() { return ok([...images.keys()]); },
  };
  return { kv, images, local, plainLocal, idb, index: () => (kv.has(GALLERY_KEY) ? JSON.parse(kv.get(GALLERY_KEY)) : []) };
}
