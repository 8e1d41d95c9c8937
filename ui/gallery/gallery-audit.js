// What of each gallery entry is really stored: the original, only the 320 px
// display copy, or nothing but the remote address; plus this session's
// original-write statistics. Global: QLMGalleryAudit.

export const STATES = Object.freeze(['orig', 'thumb', 'lost']);
export const LABELS = Object.freeze({ orig: '原图 OK', thumb: '仅缩略图', lost: '全丢' });

const session = { origOk: 0, origFail: 0, reasons: new Map() };

export function noteWrite(key, ok, error) {
  if (typeof key !== 'string' || !key.startsWith('out_orig_')) return;
  if (ok) { session.origOk++; return; }
  session.origFail++;
  let reason = '';
  if (error) reason = error.message || error.error || (typeof error === 'string' ? error : String(error));
  reason = String(reason || '未知原因').slice(0, 120);
  session.reasons.set(reason, (session.reasons.get(reason) || 0) + 1);
}

export function stats() {
  const reasons = [...session.reasons.entries()].map(([reason, count]) => ({ reason, count })).sort((a, b) => b.count - a.count);
  return { origOk: session.origOk, origFail: session.origFail, reasons };
}

export function resetSession() { session.origOk = 0; session.origFail = 0; session.reasons.clear(); }

export function classify(entry, facts = {}) {
  const e = entry || {};
  const origKey = e.origIdb || 'out_orig_' + e.name;
  const thumbKey = e.idb || 'out_' + e.name;
  let state; let reason;
  if (facts.orig) { state = 'orig'; reason = '原图已落盘'; } else if (facts.thumb) {
    state = 'thumb';
    if (facts.origPath) reason = '原图文件缺失（登记还在，磁盘没有）';
    else if (facts.origKeyKnown === false) reason = '原图键未登记（生成后没有写入 out_orig_）';
    else reason = '原图未落盘（只有 320px 缩略图）';
  } else { state = 'lost'; reason = '原图和缩略图都不在本地（只剩远程 URL）'; }
  return { name: e.name, url: e.url, state, label: LABELS[state], reason, origKey, thumbKey, origPath: facts.origPath || '', thumbPath: facts.thumbPath || '' };
}

export function summarize(rows) {
  const out = { total: 0, orig: 0, thumb: 0, lost: 0 };
  for (const r of Array.isArray(rows) ? rows : []) { out.total++; if (out[r.state] !== undefined) out[r.state]++; }
  return out;
}

const baseName = (p) => String(p || '').split(/[\\/]/).pop();

export async function run({ index, storageFile, idbKeys } = {}) {
  const entries = Array.isArray(index) ? index : [];
  const result = { at: Date.now(), dir: '', desktop: false, error: '', summary: null, rows: [], orphans: [], session: stats() };
  let fileRows = null;
  if (storageFile && typeof storageFile.galleryAudit === 'function') {
    try {
      const r = await storageFile.galleryAudit(entries);
      if (r && r.ok) {
        result.desktop = true;
        result.dir = r.dir || '';
        fileRows = new Map((r.rows || []).map((row) => [row.name, row]));
        const referenced = new Set((r.rows || []).map((row) => baseName(row.origPath)).filter(Boolean));
        result.orphans = (r.galleryFiles || []).filter((f) => !referenced.has(f));
      } else if (r) result.error = String(r.error || '');
    } catch (e) { result.error = String((e && e.message) || e); }
  }
  const keys = new Set(Array.isArray(idbKeys) ? idbKeys : []);
  for (const e of entries) {
    let facts;
    if (fileRows) {
      const row = fileRows.get(e.name) || {};
      facts = { orig: !!row.orig, thumb: !!row.thumb, origPath: row.origPath || '', thumbPath: row.thumbPath || '', origKeyKnown: !!row.origKey };
    } else {
      facts = { orig: keys.has(e.origIdb || 'out_orig_' + e.name), thumb: keys.has(e.idb || 'out_' + e.name), origKeyKnown: !!e.origIdb };
    }
    result.rows.push(classify(e, facts));
  }
  result.summary = summarize(result.rows);
  return result;
}

export function report(result = {}) {
  const s = result.summary || summarize(result.rows);
  const st = result.session || stats();
  const lines = ['图库落盘自检' + (result.at ? ' · ' + new Date(result.at).toISOString() : '')];
  if (result.dir) lines.push('资料目录：' + result.dir);
  lines.push('索引 ' + s.total + ' 条：原图 OK ' + s.orig + ' / 仅缩略图 ' + s.thumb + ' / 全丢 ' + s.lost);
  if (result.desktop) lines.push('磁盘上未被索引引用的原图：' + (result.orphans || []).length + ' 个');
  else lines.push('未读取磁盘文件（浏览器环境或资料目录未就绪），判定依据仅为 IDB 键集合' + (result.error ? '：' + result.error : ''));
  lines.push('本次会话原图写入：成功 ' + st.origOk + ' / 失败 ' + st.origFail);
  for (const r of (st.reasons || []).slice(0, 5)) lines.push('  · 失败原因 ×' + r.count + '：' + r.reason);
  lines.push('');
  lines.push('明细（前 20 条）：');
  const rows = result.rows || [];
  for (const r of rows.slice(0, 20)) lines.push('  [' + r.label + '] ' + r.name + ' — ' + r.reason + (r.origPath ? ' · ' + r.origPath : ''));
  if (!rows.length) lines.push('  （图库索引为空）');
  return lines.join('\n');
}

export const QLMGalleryAudit = { STATES, LABELS, classify, summarize, run, report, noteWrite, stats, resetSession };
globalThis.QLMGalleryAudit = QLMGalleryAudit;
