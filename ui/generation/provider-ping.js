// Speed test of service addresses: how long each address takes to answer a
// GET of its model list. It never sends a key and never fails: every address
// gets a result. An address whose service does not allow cross-origin reads
// is asked once more without reading the answer (an opaque answer still
// proves the address is reachable, and its time is an estimate).
//
// Global: QLMProviderPing {modelsUrlOf, pingOne, pingAll, PING_TIMEOUT_MS,
// PING_MAX_URLS}. Reads nothing from other modules; the caller hands in the
// endpoint-base normaliser.

export const PING_TIMEOUT_MS = 6000;
export const PING_MAX_URLS = 10;

function text(v) { return v == null ? '' : String(v); }
function cut80(v) { return text(v).slice(0, 80); }
function now() {
  const p = globalThis.performance;
  return p && typeof p.now === 'function' ? p.now() : Date.now();
}

export function modelsUrlOf(base, normalize) {
  let b = text(base).trim();
  if (typeof normalize === 'function') {
    try { b = text(normalize(b)); } catch { /* keep the trimmed text */ }
  }
  b = b.replace(/\/+$/, '');
  return b ? b + '/models' : '';
}

function timeoutText(ms) { return '超时（' + ms + 'ms）'; }

// One GET with its own deadline. Answers {res} or {error, aborted}. The body
// is never read: the answer is dropped at once so the connection is freed.
async function timedGet(doFetch, url, mode, timeoutMs) {
  const ctrl = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => { timedOut = true; ctrl.abort(); }, timeoutMs);
  try {
    const init = { method: 'GET', signal: ctrl.signal, cache: 'no-store', credentials: 'omit' };
    if (mode) init.mode = mode;
    const res = await doFetch(url, init);
    return { res };
  } catch (error) {
    return { error, aborted: timedOut || ctrl.signal.aborted };
  } finally {
    clearTimeout(timer);
    try { ctrl.abort(); } catch { /* nothing left to cancel */ }
  }
}

export async function pingOne(base, options = {}) {
  const url = text(base).trim();
  if (!url) return { url, ok: false, ms: 0, status: 0, cors: false, error: '地址为空' };
  const timeoutMs = Number(options.timeoutMs) > 0 ? Number(options.timeoutMs) : PING_TIMEOUT_MS;
  const doFetch = options.fetch || globalThis.fetch;
  const target = modelsUrlOf(url, options.normalizeEndpointBase);
  let t0 = now();
  const first = await timedGet(doFetch, target, '', timeoutMs);
  if (first.res) return { url, ok: true, ms: Math.round(now() - t0), status: first.res.status, cors: true, error: '' };
  if (first.aborted) return { url, ok: false, ms: Math.round(now() - t0), status: 0, cors: false, error: timeoutText(timeoutMs) };
  // Typically a cross-origin refusal: ask again without reading the answer.
  t0 = now();
  const second = await timedGet(doFetch, target, 'no-cors', timeoutMs);
  const ms = Math.round(now() - t0);
  if (second.res) return { url, ok: true, ms, status: 0, cors: false, error: '' };
  const message = second.aborted ? timeoutText(timeoutMs) : cut80(second.error && second.error.message ? second.error.message : second.error);
  return { url, ok: false, ms, status: 0, cors: false, error: message };
}

export async function pingAll(bases, options = {}) {
  const list = (Array.isArray(bases) ? bases : []).slice(0, PING_MAX_URLS);
  const settled = await Promise.allSettled(list.map((b) => pingOne(b, options)));
  const results = settled.map((s, i) => (s.status === 'fulfilled' ? s.value : {
    url: text(list[i]).trim(), ok: false, ms: 0, status: 0, cors: false,
    error: cut80(s.reason && s.reason.message ? s.reason.message : s.reason),
  }));
  results.sort((a, b) => a.ms - b.ms);
  return { results };
}

const QLMProviderPing = Object.freeze({ modelsUrlOf, pingOne, pingAll, PING_TIMEOUT_MS, PING_MAX_URLS });
globalThis.QLMProviderPing = QLMProviderPing;
export { QLMProviderPing };
