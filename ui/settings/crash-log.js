// What the page keeps about its own health, on the user's machine only: the
// crash log (latest errors, memory samples, breadcrumbs), counters, swallowed
// errors, normalised runtime diagnostic records, the exported diagnostics
// snapshot, the operation log and a frame-time probe for developers.
//
// Nothing here may carry a secret: every text is scrubbed before it is kept
// or exported (configured key and token values, key=/token= query values,
// Authorization headers). None of these functions ever throws to its caller.

const MIB = 1048576;
const KEYS = Object.freeze({ entries: 'qlm_crash_log', samples: 'qlm_diag_samples', breadcrumbs: 'qlm_diag_breadcrumbs' });
const LIMITS = Object.freeze({ entries: 20, samples: 40, breadcrumbs: 20 });
const CONFIG_KEY = 'qlm_web_cfg';
const MASK = '***';

const isObj = (v) => v !== null && typeof v === 'object';
const isPlainObj = (v) => isObj(v) && !Array.isArray(v);

// ---- key-value store ---------------------------------------------------------------

function kvStore() {
  try {
    const L = globalThis.QLMStorageLocal;
    if (L && typeof L.getStore === 'function') {
      const s = L.getStore();
      if (s) return s;
    }
  } catch { /* fall through to local storage */ }
  try {
    const ls = globalThis.localStorage;
    if (!ls) return null;
    return {
      rawGet: (k, fb) => { const v = ls.getItem(k); return v === null ? fb : v; },
      rawSet: (k, t) => { ls.setItem(k, t); return true; },
      remove: (k) => { ls.removeItem(k); return true; },
    };
  } catch { return null; }
}

function rawGet(key) {
  try { const s = kvStore(); return s ? s.rawGet(key, null) : null; } catch { return null; }
}
function rawSet(key, text) {
  try { const s = kvStore(); return s ? s.rawSet(key, text) !== false : false; } catch { return false; }
}
function rawRemove(key) {
  try { const s = kvStore(); if (s) s.remove(key); } catch { /* ignored */ }
}

// ---- secret scrubbing --------------------------------------------------------------

const SECRET_FIELD = /^(api[_-]?key|key|token|access[_-]?token|password|secret|client[_-]?secret|imgbbKey)$/i;
const SECRET_HEADER = /^(authorization|x-api-key|api-key|x-goog-api-key|proxy-authorization)$/i;
const MIN_SECRET = 6;
// Fields masked wherever they appear in a kept object (a bare "key" is not:
// it names image keys and the like in diagnostic extras).
const MASKED_FIELD = /^(api[_-]?key|access[_-]?token|token|password|secret|client[_-]?secret|imgbbKey)$/i;


function usableSecret(v) {
  return typeof v === 'string' && v.trim().length >= MIN_SECRET && v !== '__KEEP__' && v !== '__CLEAR__' && !v.includes('•');
}

// Every secret value of a stored configuration: the values of key lists,
// fields named like keys, tokens and passwords, every extra header, and what
// the configuration model itself counts as secret (credential values in
// addresses among them).
function collectSecrets(cfg) {
  const out = new Set();
  const seen = new Set();
  const walk = (node, field, parentField, depth) => {
    if (depth > 12 || !isObj(node) || seen.has(node)) return;
    seen.add(node);
    for (const k of Object.keys(node)) {
      const v = node[k];
      if (typeof v === 'string') {
        const inKeyList = field === 'keys' || parentField === 'keys';
        if (SECRET_FIELD.test(k) || (k === 'value' && inKeyList) || field === 'headers') {
          if (usableSecret(v)) out.add(v.trim());
        }
      } else if (isObj(v)) {
        walk(v, Array.isArray(node) ? field : k, Array.isArray(node) ? parentField : field, depth + 1);
      }
    }
  };
  walk(cfg, '', '', 0);
  try {
    const M = globalThis.QLMConfigModel;
    if (M && typeof M.secretValues === 'function') for (const v of M.secretValues(cfg)) if (usableSecret(v)) out.add(v.trim());
  } catch { /* the walk above stands */ }
  return Array.from(out).sort((a, b) => b.length - a.length);
}

let secretCache = { raw: undefined, list: [] };
function configuredSecrets() {
  const raw = rawGet(CONFIG_KEY);
  if (raw === secretCache.raw) return secretCache.list;
  let list = [];
  try { list = raw ? collectSecrets(JSON.parse(raw)) : []; } catch { list = []; }
  secretCache = { raw, list };
  return list;
}

const QUERY_SECRET = /(^|[^A-Za-z0-9_])((?:access[_-]?)?token|(?:api[_-]?)?key|apikey|access[_-]?key|client[_-]?secret|password)=([^&\s#"'<>,;)]+)/gi;
const AUTH_HEADER = /((?:proxy-)?authorization["']?\s*[:=]\s*["']?)(?:(bearer|basic|token|digest)\s+)?([^\s"',;}\]]+)/gi;
const KEY_HEADER = /((?:x-goog-api-key|x-api-key|api-key)["']?\s*[:=]\s*["']?)([^\s"',;}\]]+)/gi;
const BEARER = /\b(bearer)\s+[A-Za-z0-9\-._~+/]+=*/gi;
// The user-info of an address: the password after "user:", or the whole
// part when it is one token (a key pasted before the "@").
const USERINFO = /(\b[a-z][a-z0-9+.-]*:\/\/)([^/\s:@?#]+:)?([^/\s@?#]+)@/gi;

function scrubText(text, secrets) {
  if (typeof text !== 'string' || !text) return text;
  let s = text;
  const list = secrets || configuredSecrets();
  for (const sec of list) if (s.includes(sec)) s = s.split(sec).join(MASK);
  s = s.replace(AUTH_HEADER, (m, pre, scheme, val) => (val === MASK ? m : pre + (scheme ? scheme + ' ' : '') + MASK));
  s = s.replace(KEY_HEADER, (m, pre, val) => (val === MASK ? m : pre + MASK));
  s = s.replace(BEARER, (m, word) => word + ' ' + MASK);
  s = s.replace(QUERY_SECRET, (m, pre, name, val) => (val === MASK ? m : pre + name + '=' + MASK));
  s = s.replace(USERINFO, (m, pre, user, val) => (val === MASK ? m : pre + (user || '') + MASK + '@'));
  // The request layer registers the secrets it sends with the shared
  // redactor; apply it too when it is there.
  try {
    const red = globalThis.QLMRedact;
    if (red && typeof red.text === 'function') { const r = red.text(s); if (typeof r === 'string') s = r; }
  } catch { /* our own scrubbing stands */ }
  return s;
}

// A JSON-safe scrubbed copy: texts scrubbed, credential fields masked,
// cycles and functions dropped, depth bounded.
function scrubDeep(value, secrets, depth = 0, seen = new Set()) {
  const list = secrets || configuredSecrets();
  if (typeof value === 'string') return scrubText(value, list);
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'boolean' || value === null) return value;
  if (typeof value === 'bigint') return String(value);
  if (!isObj(value)) return undefined;
  if (depth > 10 || seen.has(value)) return undefined;
  seen.add(value);
  let out;
  if (Array.isArray(value)) {
    out = value.map((v) => { const c = scrubDeep(v, list, depth + 1, seen); return c === undefined ? null : c; });
  } else if (value instanceof Error) {
    out = { name: value.name, message: scrubText(String(value.message || ''), list) };
  } else {
    out = {};
    for (const k of Object.keys(value)) {
      const v = value[k];
      if (typeof v === 'string' && v && (MASKED_FIELD.test(k) || SECRET_HEADER.test(k))) { out[k] = MASK; continue; }
      const c = scrubDeep(v, list, depth + 1, seen);
      if (c !== undefined) out[k] = c;
    }
  }
  seen.delete(value);
  return out;
}

// ---- small helpers -----------------------------------------------------------------

function text(v, max, secrets) {
  if (v === undefined || v === null) return '';
  let s;
  try { s = typeof v === 'string' ? v : String(v); } catch { s = ''; }
  return scrubText(s, secrets).slice(0, max);
}
function iso(ts) {
  try { return new Date(ts).toISOString(); } catch { return ''; }
}
function whole(v) {
  const n = Math.floor(Number(v));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function memoryNow() {
  try {
    const m = globalThis.performance && globalThis.performance.memory;
    if (!m || !m.jsHeapSizeLimit) return null;
    return {
      usedMB: Math.round(m.usedJSHeapSize / MIB),
      totalMB: Math.round(m.totalJSHeapSize / MIB),
      limitMB: Math.round(m.jsHeapSizeLimit / MIB),
      ratio: Math.round((m.usedJSHeapSize / m.jsHeapSizeLimit) * 1000) / 1000,
    };
  } catch { return null; }
}

function webStorageBytes() {
  try {
    const ls = globalThis.localStorage;
    if (!ls) return 0;
    let total = 0;
    for (let i = 0; i < ls.length; i++) {
      const k = ls.key(i);
      if (k === null) continue;
      const v = ls.getItem(k);
      total += (k.length + (v ? v.length : 0)) * 2;
    }
    return total;
  } catch { return 0; }
}

// ---- crash log ---------------------------------------------------------------------

const lists = { entries: [], samples: [], breadcrumbs: [] };
let loaded = false;
let installed = null;

function readStored(name) {
  try {
    const raw = rawGet(KEYS[name]);
    if (!raw) return [];
    const arr = JSON.parse(raw);
    return Array.isArray(arr) ? arr.filter(isObj) : [];
  } catch { return []; }
}

// Stored lists and the records in memory are merged, never replaced: a record
// made before the lists were read (or while another page wrote them) keeps
// both. Records are ordered by time, oldest first, and cut to the limit.
function mergeLists(stored, mem, limit) {
  const count = new Map();
  const sig = (r) => { try { return JSON.stringify(r); } catch { return ''; } };
  for (const r of stored) { const k = sig(r); count.set(k, (count.get(k) || 0) + 1); }
  const merged = stored.slice();
  for (const r of mem) {
    const k = sig(r);
    const n = count.get(k) || 0;
    if (n > 0) count.set(k, n - 1); else merged.push(r);
  }
  const indexed = merged.map((r, i) => ({ r, i }));
  indexed.sort((a, b) => ((Number(a.r.ts) || 0) - (Number(b.r.ts) || 0)) || (a.i - b.i));
  const out = indexed.map((x) => x.r);
  return out.length > limit ? out.slice(out.length - limit) : out;
}

function ensureLoaded() {
  if (loaded) return;
  loaded = true;
  loadLists();
}

function loadLists() {
  for (const name of Object.keys(KEYS)) lists[name] = mergeLists(readScrubbed(name), lists[name], LIMITS[name]);
}

// The stored lists, scrubbed (an older version may have kept secrets).
function readScrubbed(name) {
  const secrets = configuredSecrets();
  return readStored(name).map((r) => scrubDeep(r, secrets)).filter(isObj);
}

function push(name, rec) {
  ensureLoaded();
  lists[name].push(rec);
  const merged = mergeLists(readScrubbed(name), lists[name], LIMITS[name]);
  lists[name] = merged;
  try { rawSet(KEYS[name], JSON.stringify(merged)); } catch { /* a failed write is ignored */ }
  return rec;
}

function memoryOf(m) {
  if (isObj(m)) return scrubDeep(m);
  return memoryNow();
}

function record(kind, o) {
  try {
    const x = isObj(o) ? o : {};
    const secrets = configuredSecrets();
    const ts = typeof x.ts === 'number' && Number.isFinite(x.ts) ? x.ts : Date.now();
    const entry = {
      ts,
      time: iso(ts),
      kind: text(kind === undefined || kind === null || kind === '' ? 'error' : kind, 24, secrets),
      scope: text(x.scope, 60, secrets),
      message: text(x.message, 400, secrets),
      stack: text(x.stack, 1200, secrets),
      nodeId: text(x.nodeId, 80, secrets),
      boardId: text(x.boardId, 80, secrets),
      version: text(x.version, 40, secrets),
      memory: memoryOf(x.memory),
    };
    if (isPlainObj(x.extra)) entry.extra = scrubDeep(x.extra, secrets);
    return push('entries', entry);
  } catch { return null; }
}

function sample(o) {
  try {
    const x = isObj(o) ? o : {};
    const secrets = configuredSecrets();
    const ts = Date.now();
    const s = {
      ts,
      time: iso(ts),
      memory: memoryOf(x.memory),
      boards: whole(x.boards),
      nodes: whole(x.nodes),
      images: whole(x.images),
      base64MB: Math.round(((Number(x.base64Bytes) || 0) / MIB) * 10) / 10,
      localKB: Math.round(webStorageBytes() / 1024),
      view: text(x.view, 20, secrets),
      note: text(x.note, 80, secrets),
    };
    for (const k of ['history', 'maps', 'comp']) if (isObj(x[k])) s[k] = scrubDeep(x[k], secrets);
    return push('samples', s);
  } catch { return null; }
}

function breadcrumb(kind, detail) {
  try {
    const ts = Date.now();
    const secrets = configuredSecrets();
    return push('breadcrumbs', { ts, time: iso(ts), kind: text(kind, 40, secrets), detail: text(detail, 200, secrets) });
  } catch { return null; }
}

function load() {
  try { loaded = true; loadLists(); } catch { /* unreadable lists count as empty */ }
  return { entries: lists.entries.length, samples: lists.samples.length, breadcrumbs: lists.breadcrumbs.length };
}

function clear() {
  loaded = true;
  lists.entries = [];
  lists.samples = [];
  lists.breadcrumbs = [];
  for (const k of Object.values(KEYS)) rawRemove(k);
}

const copy = (name) => () => { ensureLoaded(); return lists[name].map((r) => scrubDeep(r)); };

function defaultContext() {
  const c = isObj(globalThis.__QLM_DIAG_CTX__) ? globalThis.__QLM_DIAG_CTX__ : {};
  return { version: '', boardId: c.boardId || '', nodeId: c.nodeId || '' };
}

function contextOf(getter) {
  try {
    const c = typeof getter === 'function' ? getter() : defaultContext();
    return isObj(c) ? c : {};
  } catch { return {}; }
}

const DROPPED_REJECTION = /abort|cancel|取消|已中断/i;

function install(getter) {
  try {
    const w = globalThis.window || globalThis;
    if (installed || !w || typeof w.addEventListener !== 'function') return false;
    load();
    const onError = (ev) => {
      try {
        const err = ev && ev.error;
        if (!err && !(ev && ev.message)) {
          const t = ev && ev.target;
          const tag = t && t.tagName ? String(t.tagName) : '';
          breadcrumb('resource-error', tag + ' ' + ((t && (t.src || t.href)) || ''));
          return;
        }
        const c = contextOf(getter);
        record('error', {
          scope: 'window.onerror',
          message: (ev && ev.message) || (err && err.message) || 'unknown error',
          stack: err && err.stack,
          version: c.version, boardId: c.boardId, nodeId: c.nodeId,
          extra: { source: text(ev && ev.filename, 200), line: ev && ev.lineno, col: ev && ev.colno },
        });
      } catch { /* never throws into the window */ }
    };
    const onRejection = (ev) => {
      try {
        const r = ev ? ev.reason : undefined;
        let msg = '';
        if (isObj(r)) msg = r.message || r.error || '';
        if (!msg && r !== undefined && r !== null) msg = isObj(r) ? '' : String(r);
        msg = typeof msg === 'string' ? msg : String(msg);
        if (DROPPED_REJECTION.test(msg)) return;
        const c = contextOf(getter);
        record('rejection', {
          scope: 'unhandledrejection',
          message: msg || 'unhandled rejection',
          stack: isObj(r) ? r.stack : '',
          version: c.version, boardId: c.boardId, nodeId: c.nodeId,
        });
      } catch { /* never throws into the window */ }
    };
    // Capture phase, so that failed image and script loads (which do not
    // bubble) reach the listener as resource errors.
    w.addEventListener('error', onError, true);
    w.addEventListener('unhandledrejection', onRejection);
    installed = { w, onError, onRejection };
    return true;
  } catch { return false; }
}

function uninstall() {
  if (!installed) return;
  try {
    installed.w.removeEventListener('error', installed.onError, true);
    installed.w.removeEventListener('unhandledrejection', installed.onRejection);
  } catch { /* ignored */ }
  installed = null;
}

function report(o) {
  try {
    ensureLoaded();
    const x = isObj(o) ? o : {};
    const secrets = configuredSecrets();
    const now = Date.now();
    const nav = globalThis.navigator || {};
    const loc = globalThis.location || {};
    const w = globalThis.window || {};
    const rep = {
      schemaVersion: 1,
      generatedAt: now,
      generatedAtISO: iso(now),
      version: text(x.version, 40, secrets),
      commit: text(x.commit, 40, secrets),
      env: {
        userAgent: text(nav.userAgent, 300, secrets),
        language: text(nav.language, 20, secrets),
        hardwareConcurrency: Number(nav.hardwareConcurrency) || 0,
        deviceMemoryGB: Number(nav.deviceMemory) || 0,
        url: text(loc.href, 300, secrets),
        origin: text(loc.origin, 120, secrets),
        viewport: w.innerWidth ? w.innerWidth + 'x' + w.innerHeight : '',
      },
      memory: memoryNow(),
      storage: { localBytes: webStorageBytes() },
    };
    if (isPlainObj(x.context)) rep.context = scrubDeep(x.context, secrets);
    rep.counts = { entries: lists.entries.length, samples: lists.samples.length, breadcrumbs: lists.breadcrumbs.length };
    rep.entries = lists.entries.map((r) => scrubDeep(r, secrets));
    rep.samples = lists.samples.map((r) => scrubDeep(r, secrets));
    rep.breadcrumbs = lists.breadcrumbs.map((r) => scrubDeep(r, secrets));
    return rep;
  } catch {
    return { schemaVersion: 1, generatedAt: Date.now(), counts: { entries: 0, samples: 0, breadcrumbs: 0 }, entries: [], samples: [], breadcrumbs: [] };
  }
}

const QLMCrashLog = {
  install, uninstall, load, clear, record, sample, breadcrumb, report,
  entries: copy('entries'), samples: copy('samples'), breadcrumbs: copy('breadcrumbs'),
  memoryNow, keys: KEYS, limits: LIMITS,
  scrub: (v) => { try { return typeof v === 'string' ? scrubText(v) : scrubDeep(v); } catch { return typeof v === 'string' ? '' : null; } },
};

// ---- metrics -----------------------------------------------------------------------

const COUNTERS = Object.freeze([
  'requestCount', 'requestSuccessCount', 'requestFailureCount', 'retryCount', 'cancelCount', 'timeoutCount',
  'storageFailureCount', 'recoveryCandidateCount', 'swallowedErrorCount', 'saveFailureCount',
  'imageWriteFailureCount', 'migrationFailureCount',
]);

function createMetrics() {
  const c = {};
  let durTotal = 0;
  let durCount = 0;
  const reset0 = () => { for (const k of COUNTERS) c[k] = 0; durTotal = 0; durCount = 0; };
  reset0();
  const snapshot = () => {
    const s = { schemaVersion: 1, capturedAt: Date.now() };
    for (const k of COUNTERS) s[k] = c[k];
    s.averageRequestDurationMs = durCount ? Math.round(durTotal / durCount) : 0;
    return s;
  };
  return {
    counters: COUNTERS,
    add(counter, amount) {
      if (COUNTERS.includes(counter)) {
        const n = amount === undefined ? 1 : Number(amount);
        if (Number.isFinite(n)) c[counter] = Math.max(0, Math.floor(c[counter] + n));
      }
      return snapshot();
    },
    observeRequest(ms) {
      const n = Number(ms);
      if (Number.isFinite(n)) { durTotal += Math.max(0, n); durCount += 1; }
      return snapshot();
    },
    snapshot,
    reset() { reset0(); return snapshot(); },
  };
}

const QLMRuntimeMetrics = createMetrics();

const SWALLOW_COUNTER = { save: 'saveFailureCount', image: 'imageWriteFailureCount', migration: 'migrationFailureCount' };

function QLMMetricsSwallow(scope, error) {
  try {
    const m = globalThis.QLMRuntimeMetrics || QLMRuntimeMetrics;
    m.add('swallowedErrorCount');
    if (SWALLOW_COUNTER[scope]) m.add(SWALLOW_COUNTER[scope]);
    let msg = '';
    if (isObj(error) && error.message) msg = String(error.message);
    else if (error !== undefined && error !== null) msg = String(error);
    // Scrubbed before it is cut: a secret cut in two is no longer recognised.
    breadcrumb('swallow:' + String(scope || ''), scrubText(msg).slice(0, 160));
  } catch { /* never throws */ }
}

// ---- runtime diagnostic records ----------------------------------------------------------

const CLASSES = Object.freeze(['cancelled', 'timeout', 'network', 'http_4xx', 'http_5xx', 'storage', 'validation', 'scheduler', 'lifecycle', 'unknown']);

function classify(rec) {
  const r = isObj(rec) ? rec : {};
  const st = Number(r.status !== undefined && r.status !== null && r.status !== '' ? r.status : (isObj(r.details) ? r.details.status : NaN));
  if (st >= 400 && st <= 499) return 'http_4xx';
  if (st >= 500) return 'http_5xx';
  const t = String(r.errorClass || r.category || r.code || '').toLowerCase().slice(0, 40);
  if (CLASSES.includes(t)) return t;
  if (/401|403|permission|404|(^|\D)4\d\d(\D|$)/.test(t)) return 'http_4xx';
  if (/(^|\D)5\d\d(\D|$)/.test(t)) return 'http_5xx';
  return 'unknown';
}

function nonNeg(v) { const n = Number(v); return Number.isFinite(n) && n > 0 ? n : 0; }

function createRecord(rec) {
  const r = isObj(rec) ? rec : {};
  const secrets = configuredSecrets();
  return {
    timestamp: typeof r.timestamp === 'number' && Number.isFinite(r.timestamp) ? r.timestamp : Date.now(),
    runId: text(r.runId, 120, secrets),
    scope: text(r.scope || r.source || 'runtime', 60, secrets),
    operation: text(r.operation, 80, secrets),
    taskId: text(r.taskId, 120, secrets),
    nodeId: text(r.nodeId, 120, secrets),
    status: text(r.status !== undefined && r.status !== null && r.status !== '' ? r.status : r.state, 40, secrets),
    errorClass: classify(r),
    retryable: !!r.retryable,
    attempt: nonNeg(r.attempt),
    retryCount: nonNeg(r.retryCount),
    durationMs: nonNeg(r.durationMs),
    message: text(r.message || r.error, 240, secrets),
  };
}

const QLMRuntimeDiagnosticRecord = {
  classes: CLASSES,
  classify,
  create: createRecord,
  list(records, max) {
    const n = max === undefined ? 100 : Math.max(0, Math.floor(Number(max)) || 0);
    const arr = Array.isArray(records) ? records : [];
    return (n ? arr.slice(-n) : []).map(createRecord);
  },
};

// ---- diagnostics snapshot ----------------------------------------------------------

const HEALTH_FIELDS = ['status', 'degraded', 'lastCheckedAt', 'error', 'checkedAt', 'ok'];

function healthSnapshot(health) {
  const out = {};
  if (!isObj(health)) return out;
  for (const k of Object.keys(health)) {
    const v = health[k];
    if (isObj(v) && !Array.isArray(v)) {
      const o = {};
      for (const f of HEALTH_FIELDS) if (f in v) o[f] = v[f];
      out[k] = o;
    } else if (HEALTH_FIELDS.includes(k)) {
      out[k] = v;
    }
  }
  return out;
}

function taskSnapshot(tasks) {
  const arr = Array.isArray(tasks) ? tasks.slice(0, 100) : [];
  return arr.filter(isObj).map((t) => {
    const o = {
      id: t.id === undefined || t.id === null ? '' : String(t.id),
      nodeId: t.nodeId === undefined || t.nodeId === null ? '' : String(t.nodeId),
      state: t.state === undefined || t.state === null ? '' : String(t.state),
      attempts: Number(t.attempts !== undefined ? t.attempts : t.retryCount) || 0,
    };
    if (isObj(t.progress)) o.progress = { done: Number(t.progress.done) || 0, total: Number(t.progress.total) || 0 };
    if (isObj(t.error)) o.error = { category: String(t.error.category || ''), code: String(t.error.code || ''), retryable: !!t.error.retryable };
    return o;
  });
}

function callOr(obj, fn) {
  try { return obj && typeof obj[fn] === 'function' ? obj[fn]() : {}; } catch { return {}; }
}

function createDiagnostics(parts) {
  const p = isObj(parts) ? parts : {};
  const secrets = configuredSecrets();
  const ws = isObj(p.workspace) ? p.workspace : {};
  const snap = {
    version: p.version ? String(p.version) : 'unknown',
    commit: p.commit ? String(p.commit) : 'unknown',
    generatedAt: Date.now(),
  };
  if (p.browser !== undefined && p.browser !== null && p.browser !== '') snap.browser = text(p.browser, 120, secrets);
  snap.workspace = { id: ws.id === undefined || ws.id === null ? '' : String(ws.id), nodeCount: Number(ws.nodeCount) || 0 };
  snap.tasks = taskSnapshot(p.tasks);
  snap.storage = healthSnapshot(p.storage);
  snap.lifecycle = callOr(p.lifecycle, 'snapshot');
  snap.scheduler = callOr(p.scheduler, 'stats');
  if (isObj(p.metrics)) snap.metrics = typeof p.metrics.snapshot === 'function' ? callOr(p.metrics, 'snapshot') : p.metrics;
  else snap.metrics = {};
  if (isObj(p.crash)) snap.crash = p.crash;
  if (isPlainObj(p.extra)) Object.assign(snap, p.extra);
  return scrubDeep(snap, secrets) || {};
}

const QLMRuntimeDiagnostics = {
  create: (parts) => { try { return createDiagnostics(parts); } catch { return {}; } },
  toJson: (parts) => { try { return JSON.stringify(createDiagnostics(parts), null, 2); } catch { return '{}'; } },
  healthSnapshot,
  taskSnapshot,
};

// ---- operation log -----------------------------------------------------------------

const WEEK = 604800000;
const PURGE_EVERY = 300000;
const LOG_NOTICE = '诊断日志暂时无法写入（浏览器存储不可用），本次操作记录不会保存。';

function defaultValueStore() {
  try {
    const fs = globalThis.QLMStorageFile;
    const enabled = fs && (typeof fs.enabled === 'function' ? fs.enabled() : fs.enabled);
    if (enabled && fs.runtime && fs.runtime.indexedDb) return fs.runtime.indexedDb;
  } catch { /* fall back on the browser runtime */ }
  const rt = globalThis.QLMStorageRuntime;
  return rt && rt.indexedDb ? rt.indexedDb : null;
}

const failed = (a) => a === false || a === null || a === undefined || (isObj(a) && a.ok === false);

// create({store, notice, now}) → {wLog, idle}. `store` answers the value
// store to write to; `notice` shows a text to the user.
function createOpLog(opts) {
  const o = isObj(opts) ? opts : {};
  const storeOf = typeof o.store === 'function' ? o.store : defaultValueStore;
  const now = typeof o.now === 'function' ? o.now : Date.now;
  let lastPurge = -Infinity;
  let warned = false;
  let chain = Promise.resolve();

  const fail = (reason) => {
    if (warned) return;
    warned = true;
    try { if (typeof o.notice === 'function') o.notice(LOG_NOTICE); else console.warn('[qlm][diag] ' + LOG_NOTICE); } catch { /* ignored */ }
    breadcrumb('log-unavailable', String(reason || '').slice(0, 120));
  };

  async function write(rec, purge, at) {
    const store = storeOf();
    if (!store || typeof store.logPut !== 'function') { fail('no log store'); return; }
    if (purge) {
      const all = await store.logAll();
      if (!Array.isArray(all)) { if (failed(all) || !isObj(all) || !Array.isArray(all.value)) { fail('log read failed'); return; } }
      const items = Array.isArray(all) ? all : all.value;
      for (const r of items) {
        if (!isObj(r) || r._del || !(Number(r.at) < at - WEEK)) continue;
        const a = await store.logPut({ id: r.id, at: 0, _del: true });
        if (failed(a)) { fail('log purge failed'); return; }
      }
    }
    const ans = await store.logPut(rec);
    if (failed(ans)) fail('log write failed');
  }

  function wLog(kind, message, detail) {
    try {
      const at = now();
      const secrets = configuredSecrets();
      const rec = {
        id: at + '-' + Math.random().toString(36).slice(2, 7).padEnd(5, '0'),
        at,
        kind: kind ? String(kind) : 'info',
        msg: text(message, 2000, secrets),
        detail: text(detail, 300, secrets),
      };
      const purge = at - lastPurge > PURGE_EVERY;
      if (purge) lastPurge = at;
      chain = chain.then(() => write(rec, purge, at)).catch((e) => fail(e && e.message ? e.message : e));
    } catch (e) { fail(e && e.message); }
  }

  return { wLog, idle: () => chain };
}

const defaultOpLog = createOpLog({});
const QLMOperationLog = { create: createOpLog, wLog: defaultOpLog.wLog };

// ---- frame-time probe --------------------------------------------------------------

function createPerf() {
  const recent = [];
  let lastTag = '';
  let lastTagAt = 0;
  let running = false;
  const win = () => {
    const w = Number(globalThis.__QLM_PERF_WINDOW_MS__);
    return w > 0 ? w : 60000;
  };
  let winStart = 0; let prev = 0; let frames = 0; let long = 0; let max = 0; let tags = {};
  const resetWindow = (t) => { winStart = t; frames = 0; long = 0; max = 0; tags = {}; };

  function emit(now) {
    const tagText = Object.keys(tags).map((k) => k + ':' + tags[k]).join(',') || '-';
    let imgs = -1;
    try { imgs = globalThis.document ? globalThis.document.images.length : -1; } catch { imgs = -1; }
    const line = 'perf ' + Math.round((now - winStart) / 1000) + 's frames=' + frames + ' long=' + long
      + ' max=' + Math.round(max) + 'ms tags=' + tagText + ' domImgs=' + imgs;
    recent.push(line);
    while (recent.length > 20) recent.shift();
    try {
      const fs = globalThis.QLMStorageFile;
      const enabled = fs && (typeof fs.enabled === 'function' ? fs.enabled() : fs.enabled);
      if (enabled && typeof fs.logLine === 'function') fs.logLine(line);
      else console.warn('[qlm] ' + line);
    } catch { /* ignored */ }
  }

  // frame(now): one animation frame; exported for tests.
  function frame(now) {
    if (!prev) { prev = now; resetWindow(now); return; }
    const gap = now - prev;
    prev = now;
    if (gap > 0 && gap <= 3000) {
      frames += 1;
      if (gap > 50) {
        long += 1;
        if (gap > max) max = gap;
        const label = lastTag && now - lastTagAt < 900 ? lastTag : 'idle';
        tags[label] = (tags[label] || 0) + 1;
      }
    }
    if (now - winStart >= win()) {
      if (long > 0) emit(now);
      resetWindow(now);
    }
  }

  function loop(t) {
    if (!running) return;
    frame(t);
    try { globalThis.requestAnimationFrame(loop); } catch { running = false; }
  }

  return {
    tag(label) { lastTag = String(label || ''); lastTagAt = (globalThis.performance && performance.now()) || Date.now(); },
    start() {
      if (running || typeof globalThis.requestAnimationFrame !== 'function') return;
      running = true;
      globalThis.requestAnimationFrame(loop);
    },
    stop() { running = false; },
    recent,
    frame,
  };
}

const QLMPerf = createPerf();
try {
  const flag = globalThis.__QLM_PERF_PROBE__;
  if (flag === 1 || flag === true) QLMPerf.start();
} catch { /* the probe is optional */ }

globalThis.QLMCrashLog = QLMCrashLog;
globalThis.QLMRuntimeMetrics = QLMRuntimeMetrics;
globalThis.QLMRuntimeMetricsFactory = createMetrics;
globalThis.QLMMetricsSwallow = QLMMetricsSwallow;
globalThis.QLMRuntimeDiagnosticRecord = QLMRuntimeDiagnosticRecord;
globalThis.QLMRuntimeDiagnostics = QLMRuntimeDiagnostics;
globalThis.QLMOperationLog = QLMOperationLog;
globalThis.QLMPerf = QLMPerf;

export { scrubText, scrubDeep, collectSecrets, mergeLists, createPerf, createOpLog, createMetrics };
