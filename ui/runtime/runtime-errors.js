// Runtime error records, the plain failure records of the main application,
// the user-facing failure tags, and the redaction of secrets from any text
// that may end up in a log, a notice or the crash log.

const CATEGORY_TABLE = [
  ['validation', '输入数据无效', false],
  ['unsupported', '当前环境不支持此操作', false],
  ['quota', '本地存储空间不足', false],
  ['unavailable', '本地服务暂不可用', true],
  ['conflict', '数据已被其他页面修改', true],
  ['network', '网络请求失败', true],
  ['timeout', '请求超时', true],
  ['permission', '没有执行此操作的权限', false],
  ['cancelled', '操作已取消', false],
  ['generation', '生成任务失败', false],
  ['recovery', '恢复任务失败', false],
  ['unknown', '操作失败', false],
];
const CATEGORY_INFO = {};
for (const [name, message, retryable] of CATEGORY_TABLE) CATEGORY_INFO[name] = { message, retryable };
const categories = CATEGORY_TABLE.map((c) => c[0]);

const DETAIL_KEYS = ['status', 'name', 'reason', 'operation', 'source', 'attempt', 'runId', 'jobId'];

// ---------------------------------------------------------------- redaction
// Query parameters whose values are credentials. A service may be configured
// with any query name for its key, so callers can add names and known secret
// values; the common ones are always covered.
const SECRET_PARAM_NAMES = ['key', 'api_key', 'apikey', 'api-key', 'access_token', 'token', 'auth', 'authorization',
  'password', 'pwd', 'secret', 'client_secret', 'sig', 'signature', 'x-api-key'];
const extraParamNames = new Set();
const knownSecrets = new Set();

function escapeRe(s) { return String(s).replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }

// Remember a query-parameter name that carries a key (from a service's
// authentication setting), so URLs using it are masked too.
function addSecretParam(name) {
  const n = String(name == null ? '' : name).trim().toLowerCase();
  if (n && n.length <= 64) extraParamNames.add(n);
}

// Remember a secret value so that it is masked wherever it shows up in text.
// Very short values are not remembered: masking them would garble texts.
function addSecretValue(value) {
  const v = typeof value === 'string' ? value.trim() : '';
  if (v.length >= 6 && !v.includes('•') && v !== '__KEEP__' && v !== '__CLEAR__') {
    knownSecrets.add(v);
    if (knownSecrets.size > 200) knownSecrets.delete(knownSecrets.values().next().value);
  }
}

let paramRe = null;
let paramReSize = -1;
function paramRegex() {
  if (!paramRe || paramReSize !== extraParamNames.size) {
    const names = SECRET_PARAM_NAMES.concat(Array.from(extraParamNames));
    paramRe = new RegExp('([?&#;](?:' + names.map(escapeRe).join('|') + ')=)[^&#\\s"\'<>]*', 'gi');
    paramReSize = extraParamNames.size;
  }
  paramRe.lastIndex = 0;
  return paramRe;
}

function redact(text) {
  if (text == null) return text;
  let s = typeof text === 'string' ? text : String(text);
  if (!s) return s;
  // name=value in a query string or form body
  s = s.replace(paramRegex(), '$1***');
  // "Bearer xxx" and header-style "x-api-key: xxx"
  s = s.replace(/(\bBearer\s+)[A-Za-z0-9._~+/=-]+/g, '$1***');
  s = s.replace(/((?:x-api-key|api-key|authorization)\s*[:=]\s*)(?!Bearer\b)[^\s,;"'}]+/gi, '$1***');
  // user:password@ in URLs, and a lone token before the "@" (a key pasted as
  // the whole user-info)
  s = s.replace(/(\b[a-z][a-z0-9+.-]*:\/\/)[^/\s:@]+:[^/\s@]+@/gi, '$1***@');
  s = s.replace(/(\b[a-z][a-z0-9+.-]*:\/\/)[^/\s:@?#]+@/gi, '$1***@');
  for (const secret of knownSecrets) {
    if (s.includes(secret)) s = s.split(secret).join('***');
  }
  return s;
}

// ---------------------------------------------------------------- records
function now() { return Date.now(); }
function randomBase36(n) {
  let out = '';
  while (out.length < n) out += Math.floor(Math.random() * 36).toString(36);
  return out.slice(0, n);
}
function makeTraceId() { return 'qlm-' + now().toString(36) + '-' + randomBase36(6); }

function cleanDetails(details) {
  if (!details || typeof details !== 'object') return undefined;
  const out = {};
  let any = false;
  for (const k of DETAIL_KEYS) {
    if (!Object.prototype.hasOwnProperty.call(details, k)) continue;
    const v = details[k];
    if (typeof v === 'string') { out[k] = redact(v); any = true; }
    else if ((typeof v === 'number' && Number.isFinite(v)) || typeof v === 'boolean') { out[k] = v; any = true; }
  }
  return any ? out : undefined;
}

function create(fields) {
  const f = fields && typeof fields === 'object' ? fields : {};
  const category = CATEGORY_INFO[f.category] ? f.category : 'unknown';
  const info = CATEGORY_INFO[category];
  const rec = {
    category,
    code: typeof f.code === 'string' && f.code ? f.code : 'runtime-error',
    message: redact(typeof f.message === 'string' && f.message ? f.message : info.message),
    userMessage: redact(typeof f.userMessage === 'string' && f.userMessage ? f.userMessage : info.message),
    retryable: typeof f.retryable === 'boolean' ? f.retryable : info.retryable,
    operation: typeof f.operation === 'string' ? f.operation : '',
    source: typeof f.source === 'string' && f.source ? f.source : 'runtime',
    timestamp: Number.isFinite(f.timestamp) ? f.timestamp : now(),
    traceId: typeof f.traceId === 'string' && f.traceId ? f.traceId : makeTraceId(),
  };
  const details = cleanDetails(f.details);
  if (details) rec.details = details;
  return rec;
}

function statusOf(err) {
  if (!err || typeof err !== 'object') return undefined;
  if (Number.isFinite(err.status)) return err.status;
  if (err.response && Number.isFinite(err.response.status)) return err.response.status;
  return undefined;
}

function from(error, options) {
  const o = options && typeof options === 'object' ? options : {};
  const err = error && typeof error === 'object' ? error : null;
  const name = err && typeof err.name === 'string' ? err.name : '';
  const status = statusOf(err);
  let category;
  if (name === 'AbortError') category = 'cancelled';
  else if (name === 'QuotaExceededError') category = 'quota';
  else if (name === 'TimeoutError') category = 'timeout';
  else if (status === 401 || status === 403) category = 'permission';
  else if (status === 408 || status === 504) category = 'timeout';
  else if (status === 409) category = 'conflict';
  else if (Number.isFinite(status) && status >= 500) category = 'network';
  else if (err instanceof TypeError && !o.category) category = 'network';
  else category = CATEGORY_INFO[o.category] ? o.category : 'unknown';
  const code = (typeof o.code === 'string' && o.code) || (err && typeof err.code === 'string' && err.code) || name || 'runtime-error';
  let message = '';
  if (err && typeof err.message === 'string' && err.message) message = err.message;
  else if (typeof error === 'string' && error) message = error;
  else if (typeof o.message === 'string' && o.message) message = o.message;
  const details = Object.assign({}, o.details && typeof o.details === 'object' ? o.details : {});
  if (status !== undefined) details.status = status;
  if (name) details.name = name;
  return create({
    category, code, message, userMessage: o.userMessage, retryable: o.retryable,
    operation: o.operation, source: o.source, details,
  });
}

function is(value) {
  return !!(value && typeof value === 'object' && CATEGORY_INFO[value.category] && typeof value.code === 'string');
}

function serialize(value) {
  const rec = is(value) ? value : from(value);
  const out = {
    category: rec.category, code: rec.code, message: redact(rec.message), userMessage: redact(rec.userMessage),
    retryable: !!rec.retryable, operation: rec.operation || '', source: rec.source || 'runtime',
    timestamp: rec.timestamp, traceId: rec.traceId,
  };
  const details = cleanDetails(rec.details);
  if (details) out.details = details;
  return out;
}

function userMessage(value) {
  const rec = is(value) ? value : from(value);
  return rec.userMessage || CATEGORY_INFO[rec.category].message;
}

function canRetry(value) {
  const rec = is(value) ? value : from(value);
  return !!rec.retryable;
}

const QLMRuntimeError = Object.freeze({ categories: Object.freeze(categories.slice()), create, from, is, serialize, userMessage, canRetry });

// ---------------------------------------------------------------- failure records
function qlError(code, message, options) {
  const o = options && typeof options === 'object' ? options : {};
  const rec = {
    ok: false,
    code: typeof code === 'string' && code ? code : 'unknown',
    message: redact(typeof message === 'string' && message ? message : '操作失败'),
    retryable: !!o.retryable,
  };
  if (o.cause != null && o.cause !== '') rec.cause = String(o.cause);
  return rec;
}

function qlErrorFrom(error, fallbackCode) {
  if (error && typeof error === 'object' && error.ok === false && typeof error.code === 'string' && typeof error.message === 'string') return error;
  const err = error && typeof error === 'object' ? error : null;
  let code;
  if (err && err.name === 'AbortError') code = 'cancelled';
  else if (err && typeof err.qlmType === 'string' && err.qlmType) code = err.qlmType;
  else if (typeof fallbackCode === 'string' && fallbackCode) code = fallbackCode;
  else code = 'unknown';
  let message = '';
  if (err && typeof err.message === 'string' && err.message) message = err.message;
  else if (err && typeof err.error === 'string' && err.error) message = err.error;
  // Host commands reject with a plain text.
  else if (typeof error === 'string' && error) message = error;
  else message = '操作失败';
  const rec = { ok: false, code, message: redact(message), retryable: code === 'network' || code === 'timeout' };
  if (err && typeof err.name === 'string' && err.name) rec.cause = err.name;
  return rec;
}

const QUOTA_RE = /insufficient|quota|balance|credit|limit|rate.?limit|429|额度|余额|资源|耗尽|扣费|充值/;
const CONN_RE = /econnrefused|enotfound|fetch failed|timeout|abort|network|socket|etimedout|econnreset|连接|超时|无法连接|网络/;
const AUTH_RE = /unauthor|401|403|api.?key|token|密钥|无效.*key|没有.*key/;
const SRV_RE = /500|502|503|server error|内部错误|bad gateway/;

function classifyErr(text) {
  const raw = text == null ? '' : String(text);
  if (raw.includes('已手动结束') || raw.includes('手动结束')) return { cls: 'cancelled', tag: '已结束' };
  if (raw.includes('结果未知') || raw.includes('已停止等待')) return { cls: 'unknown', tag: '结果未知' };
  const s = raw.toLowerCase();
  if (QUOTA_RE.test(s)) return { cls: 'quota', tag: '资源/额度' };
  if (CONN_RE.test(s)) return { cls: 'conn', tag: '连接' };
  if (AUTH_RE.test(s)) return { cls: 'auth', tag: '密钥' };
  if (SRV_RE.test(s)) return { cls: 'srv', tag: '服务商' };
  return { cls: 'other', tag: '其他' };
}

function apiErrorMessage(error) {
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) return redact(error.message);
  if (error != null) {
    const s = String(error);
    if (s) return redact(s);
  }
  return '生成失败';
}

// An error thrown on the generation path, tagged with its type.
function typedError(message, qlmType, extra) {
  const e = new Error(redact(String(message == null ? '' : message)));
  e.qlmType = qlmType || 'unknown';
  if (extra && typeof extra === 'object') Object.assign(e, extra);
  return e;
}

const QLMRuntimeErrors = Object.freeze({ qlError, qlErrorFrom, classifyErr, apiErrorMessage, typedError });
const QLMRedact = Object.freeze({ text: redact, url: redact, addSecretParam, addSecretValue });

globalThis.QLMRuntimeError = QLMRuntimeError;
globalThis.QLMRuntimeErrors = QLMRuntimeErrors;
globalThis.QLMRedact = QLMRedact;

export { QLMRuntimeError, QLMRuntimeErrors, QLMRedact, redact };
