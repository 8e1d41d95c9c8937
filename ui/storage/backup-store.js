// The backup record: its fields and their order, the checksum over its
// payload, and the checks a record read back must pass. The screens build the
// file around it (images, plugin files, ZIP or JSON form).
//
// Publishes: QLMStorageBackup {create, wSha256, fnv1a, checksumPayload,
//   checksumOf, BACKUP_VERSION, SCHEMA_VERSION}.
// Reads: QLMStorageResult, QLMStorageMigrations (at call time, both optional).
//
// The checksum covers the record without its checksum and without the image
// and plugin-file lists (they describe the archive around the record); the
// bytes of those travel with their own checks (CRC-32 in the ZIP form).

const BACKUP_VERSION = 3;
const SCHEMA_VERSION = 2;
const OUTSIDE_PAYLOAD = ['checksum', 'imagesData', 'images', 'pluginFiles', 'pluginFilesData'];

const TEXTS = Object.freeze({
  invalid: '不是有效的备份文件',
  badFormat: '备份数据格式无效',
  checksum: '备份校验和不匹配',
  parse: '备份文件解析失败',
});

function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

function R() { return globalThis.QLMStorageResult; }
function rOk(value) {
  const m = R();
  return m ? m.ok(value) : { ok: true, value, degraded: false, error: null };
}
function rFail(category, code, message) {
  const m = R();
  const error = m ? m.error(category, code, message, false) : { category, code, message, retryable: false };
  return m ? m.fail(error) : { ok: false, value: null, degraded: false, error };
}

// FNV-1a over the text's UTF-16 code units, as lower-case hex.
function fnv1a(text) {
  const s = String(text);
  let h = 2166136261;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619) >>> 0;
  return h.toString(16).padStart(8, '0');
}

// wSha256(text) → hex SHA-256 of the text as UTF-8 through the page's digest
// functions; "fnv1a-" + the FNV-1a hash where those are missing or fail.
async function wSha256(text) {
  const s = String(text);
  try {
    const subtle = globalThis.crypto && globalThis.crypto.subtle;
    if (subtle && typeof subtle.digest === 'function' && typeof TextEncoder === 'function') {
      const buf = await subtle.digest('SHA-256', new TextEncoder().encode(s));
      const b = new Uint8Array(buf);
      let hex = '';
      for (let i = 0; i < b.length; i++) hex += b[i].toString(16).padStart(2, '0');
      return hex;
    }
  } catch { /* the fallback below */ }
  return 'fnv1a-' + fnv1a(s);
}

// A copy of the record without the fields outside the checksum, keys in
// the record's own order.
function checksumPayload(record) {
  const out = {};
  if (!isObj(record)) return out;
  for (const k of Object.keys(record)) {
    if (!OUTSIDE_PAYLOAD.includes(k)) out[k] = record[k];
  }
  return out;
}

async function checksumOf(record, checksum) {
  const fn = typeof checksum === 'function' ? checksum : wSha256;
  return String(await fn(JSON.stringify(checksumPayload(record))));
}

// create({migrations, schemaVersion, checksum}) → {export, validate, parse}.
function create(options) {
  const o = isObj(options) ? options : {};
  const migrations = () => o.migrations || globalThis.QLMStorageMigrations || null;
  const schemaVersion = typeof o.schemaVersion === 'number' ? o.schemaVersion : SCHEMA_VERSION;
  const checksum = typeof o.checksum === 'function' ? o.checksum : wSha256;
  const now = typeof o.now === 'function' ? o.now : () => Date.now();

  async function exportRecord(items) {
    try {
      const record = {
        app: 'orvelle',
        kind: 'backup',
        backupVersion: BACKUP_VERSION,
        schemaVersion,
        at: now(),
        items: isObj(items) ? items : {},
      };
      record.checksum = await checksumOf(record, checksum);
      return rOk(record);
    } catch (e) {
      return rFail('unknown', 'backup-export-failed', (e && e.message) || String(e));
    }
  }

  async function validate(record) {
    if (!isObj(record) || record.kind !== 'backup' || !isObj(record.items)) return rFail('validation', 'backup-invalid', TEXTS.invalid);
    const M = migrations();
    let migrated = record;
    if (M && typeof M.migrateBackup === 'function') {
      let m;
      try { m = M.migrateBackup(record); } catch { m = null; }
      if (!m || !m.ok) {
        const unsupported = m && m.code === 'unsupported-schema';
        return rFail(unsupported ? 'unsupported' : 'validation', unsupported ? 'backup-too-new' : 'backup-bad-format',
          (m && m.error) || TEXTS.badFormat);
      }
      migrated = m.value;
    }
    if (typeof record.checksum === 'string' && record.checksum) {
      let sum = '';
      try { sum = await checksumOf(record, checksum); } catch { sum = ''; }
      if (sum !== record.checksum) return rFail('validation', 'backup-checksum', TEXTS.checksum);
    }
    return rOk(migrated);
  }

  async function parse(input) {
    let record = input;
    if (typeof input === 'string') {
      try { record = JSON.parse(input); } catch { return rFail('validation', 'backup-parse', TEXTS.parse); }
    }
    return validate(record);
  }

  return { export: exportRecord, validate, parse };
}

const QLMStorageBackup = Object.freeze({
  create, wSha256, fnv1a, checksumPayload, checksumOf, BACKUP_VERSION, SCHEMA_VERSION, TEXTS,
});

globalThis.QLMStorageBackup = QLMStorageBackup;

export { QLMStorageBackup };
