// Reading image bytes from other hosts with a ceiling: an answer is refused
// when it declares more than MAX_BYTES, else its bytes are counted while they
// come and the read stops as soon as the count passes the ceiling, so a
// runaway or hostile host can never make the page hold more than that. Every
// read also has a deadline. Local copies take only answers that say they are
// images (`imageOnly`).
//
// Global: QLMRemoteRead {MAX_BYTES, TIMEOUT_MS, readBounded(res, options),
//   fetchBounded(url, init, options), mediaTypeOf(res)}.
// Reads: fetch, AbortController.

const g = globalThis;
const MAX_BYTES = 64 * 1024 * 1024;
const TIMEOUT_MS = 60000;

function headerOf(res, name) {
  try {
    const h = res && res.headers;
    if (!h) return '';
    if (typeof h.get === 'function') return String(h.get(name) || '');
    // the desktop host's HTTP answer carries a plain object of lower-case names
    return typeof h[name] === 'string' ? h[name] : '';
  } catch { return ''; }
}

// The answer's media type, lower case, without parameters.
function mediaTypeOf(res) {
  return headerOf(res, 'content-type').split(';')[0].trim().toLowerCase();
}

async function cancelBody(res) {
  try { if (res && res.body && typeof res.body.cancel === 'function') await res.body.cancel(); } catch { /* gone already */ }
}

// The bytes of an OK answer as a Blob typed like the answer, or null when the
// answer failed, is too large, or (imageOnly) is not an image.
async function readBounded(res, options = {}) {
  const o = options || {};
  const max = Number(o.maxBytes) > 0 ? Number(o.maxBytes) : MAX_BYTES;
  if (!res || !res.ok) { await cancelBody(res); return null; }
  const type = mediaTypeOf(res);
  if (o.imageOnly && !type.startsWith('image/')) { await cancelBody(res); return null; }
  const declared = headerOf(res, 'content-length');
  if (declared !== '' && Number(declared) > max) { await cancelBody(res); return null; }
  const body = res.body;
  if (body && typeof body.getReader === 'function') {
    const reader = body.getReader();
    const parts = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > max) {
        try { await reader.cancel(); } catch { /* gone */ }
        return null;
      }
      parts.push(value);
    }
    return new Blob(parts, { type });
  }
  // No stream to count (an answer made by hand, the desktop host's answer):
  // its size is known once read.
  let blob = null;
  if (typeof res.blob === 'function') blob = await res.blob();
  else if (typeof res.arrayBuffer === 'function') blob = new Blob([await res.arrayBuffer()], { type });
  if (!blob || blob.size > max) return null;
  return blob.type || !type ? blob : new Blob([blob], { type });
}

// fetch(url, init) read with readBounded under a deadline (options.ms,
// default 60 s) for headers and body together; null on any failure.
async function fetchBounded(url, init, options = {}) {
  const o = options || {};
  const f = typeof o.fetch === 'function' ? o.fetch : g.fetch;
  if (typeof f !== 'function') return null;
  const ms = Number(o.ms) > 0 ? Number(o.ms) : TIMEOUT_MS;
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  let timer = null;
  // the deadline holds even for a fetch that ignores the abort signal
  const deadline = new Promise((resolve) => {
    timer = setTimeout(() => { if (ctl) ctl.abort(); resolve(null); }, ms);
  });
  const read = (async () => {
    const res = await f(url, ctl ? { ...(init || {}), signal: ctl.signal } : init);
    return readBounded(res, o);
  })().catch(() => null);
  try { return await Promise.race([read, deadline]); } finally { clearTimeout(timer); }
}

export const QLMRemoteRead = Object.freeze({ MAX_BYTES, TIMEOUT_MS, readBounded, fetchBounded, mediaTypeOf });
g.QLMRemoteRead = QLMRemoteRead;
