// What the node bodies show, worked out from plain data: image counts per
// task (the same rule the run uses to make jobs, so a card never shows a
// count the run would not send), the live state of a task from the run
// progress records, durations and estimates, the result groups of an output
// node, the layer node's region parsing, and the small naming rules of the
// reference, output and layer bodies (the layer prompt, tier and price rules
// are the layer runs' own). Nothing here renders or touches storage.
//
// Globals: QLMNodeBodyLogic. Reads nothing.

export const STALL_DEFAULT_MS = 300000;

const isRec = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const trim = (v) => (typeof v === 'string' ? v.trim() : '');

// ------------------------------------------------------------------ counts

// 1–10; anything unreadable counts 1.
export function clampCount(v) {
  return Math.min(10, Math.max(1, Math.floor(Number(v)) || 1));
}

// Images one task asks for: its own entry, else the node's count, else 1 —
// exactly what a run of it sends and bills.
export function taskCountFor(data, taskId) {
  const d = isRec(data) ? data : {};
  const tv = isRec(d.taskVariants) ? d.taskVariants : {};
  const raw = tv[taskId] != null ? tv[taskId] : (d.variants != null ? d.variants : 1);
  return clampCount(raw);
}

export function bulkCountOf(data) {
  const d = isRec(data) ? data : {};
  return clampCount(d.bulkTaskVariants != null ? d.bulkTaskVariants : (d.variants != null ? d.variants : 1));
}

export const isTaskActive = (data, taskId) => !(isRec(data) && isRec(data.taskActive) && data.taskActive[taskId] === false);

// ------------------------------------------------------------------ durations

// Whole seconds + "s" under a minute; minutes + "分" (+ seconds + "s") under an
// hour; else hours + "时" + two-digit minutes + "分".
export function fmtDur(ms) {
  const s = Math.max(0, Math.floor(num(ms) / 1000));
  if (s < 60) return s + 's';
  if (s < 3600) { const r = s % 60; return Math.floor(s / 60) + '分' + (r ? r + 's' : ''); }
  const m = Math.floor((s % 3600) / 60);
  return Math.floor(s / 3600) + '时' + String(m).padStart(2, '0') + '分';
}

// "预计还需约 …" when some are done, some remain and an average is known.
export function estimateText(rec, concurrency) {
  if (!isRec(rec)) return '';
  const done = num(rec.done);
  const total = num(rec.total);
  const avg = num(rec.avgMs);
  const remaining = total - done;
  if (!(done > 0 && remaining > 0 && avg > 0)) return '';
  const conc = num(concurrency) > 0 ? num(concurrency) : 4;
  const secs = Math.round((avg / 1000) * remaining / conc);
  if (secs < 60) return '预计还需约 ' + secs + 's';
  const r = secs % 60;
  return '预计还需约 ' + Math.floor(secs / 60) + ' 分' + (r ? ' ' + r + 's' : '');
}

// ------------------------------------------------------------------ task state

// The record a task row shows: its own run's entry, else the node run's entry
// for it, else the last finished run of it from `taskStats`.
export function taskLive(nodeId, taskId, progress, busy, data, count) {
  const p = isRec(progress) ? progress : {};
  const b = isRec(busy) ? busy : {};
  const own = p[nodeId + '::' + taskId];
  const all = p[nodeId + '::all'];
  let live = null;
  if (isRec(own)) live = isRec(own.perTask) && isRec(own.perTask[taskId]) ? own.perTask[taskId] : own;
  else if (isRec(all) && isRec(all.perTask) && isRec(all.perTask[taskId])) live = all.perTask[taskId];
  const nodeRunning = !!b[nodeId + '::all'];
  if (live) {
    const done = num(live.done);
    const total = num(live.total);
    const finished = live.state === 'done' || (total > 0 && done >= total);
    if (!finished) {
      return { kind: live.t0 ? 'running' : 'queued', done, total, t0: num(live.t0), lastDoneAt: num(live.lastDoneAt), nodeRunning };
    }
    return { kind: 'done', done, total, wallMs: num(live.wallMs != null ? live.wallMs : live.ms), nodeRunning };
  }
  const stats = isRec(data) && isRec(data.taskStats) ? data.taskStats[taskId] : null;
  if (isRec(stats)) {
    return { kind: 'done', done: num(stats.images) || count, total: count, wallMs: num(stats.ms), nodeRunning, fromStats: true };
  }
  return { kind: nodeRunning ? 'idle' : 'none', nodeRunning };
}

// Whether the chosen model may be run: no service, no model, a service
// without models, or a listed model of that name that is not hidden.
export function modelUsable(config, providerId, model) {
  const list = isRec(config) && Array.isArray(config.providers) ? config.providers : [];
  const p = list.find((x) => x && x.id === providerId);
  if (!p || !model) return true;
  const models = Array.isArray(p.models) ? p.models : [];
  if (!models.length) return true;
  return models.some((m) => (typeof m === 'string' ? m === model : isRec(m) && m.name === model && m.visible !== false));
}

// ------------------------------------------------------------------ result groups

export function outGroupsOf(producers, tasksOf) {
  const list = (Array.isArray(producers) ? producers : []).filter(Boolean)
    .map((p, i) => ({ p, i }))
    .sort((a, b) => (num(a.p.y) - num(b.p.y)) || (num(a.p.x) - num(b.p.x)) || (a.i - b.i));
  const groups = [];
  let seq = 0;
  list.forEach(({ p }, order) => {
    let tasks = [];
    try { tasks = typeof tasksOf === 'function' ? (tasksOf(p) || []) : []; } catch { tasks = []; }
    const index = new Map();
    tasks.forEach((t, i) => { if (t && !index.has(t.id)) index.set(t.id, { i, t }); });
    const byKey = new Map();
    let counter = 0;
    const entries = p.data && Array.isArray(p.data.result) ? p.data.result : [];
    entries.forEach((e, pos) => {
      if (!isRec(e)) return;
      const taskId = e.promptId != null && e.promptId !== '' ? String(e.promptId) : 'gen_' + p.id + '_' + counter++;
      const key = taskId + '@' + p.id;
      let g = byKey.get(key);
      if (!g) {
        const hit = index.get(taskId);
        const at = num(e.at) > 0 ? num(e.at) : 0;
        g = {
          genId: p.id, promptId: taskId, taskTitle: e.taskTitle, taskTitleNow: hit ? hit.t.title : undefined,
          label: e.label || '结果', at, known: !!hit, rank: hit ? hit.i : 1e9, seq: seq++, order, entries: [],
        };
        byKey.set(key, g);
        groups.push(g);
      }
      g.entries.push({ e, vi: num(e.vi), at: num(e.at) > 0 ? num(e.at) : 0, pos });
    });
  });
  groups.sort((a, b) => (a.order - b.order) || (a.rank - b.rank) || (a.at - b.at) || (a.seq - b.seq));
  return groups.map((g) => {
    const best = new Map();
    for (const x of g.entries) {
      const cur = best.get(x.vi);
      if (!cur || x.at >= cur.at) best.set(x.vi, x);
    }
    const kept = Array.from(best.values()).sort((a, b) => (a.vi - b.vi) || (a.at - b.at));
    const items = [];
    for (const x of kept) for (const it of Array.isArray(x.e.items) ? x.e.items : []) if (isRec(it) && it.ok && it.url) items.push(it);
    return { genId: g.genId, promptId: g.promptId, taskTitle: g.taskTitle, taskTitleNow: g.taskTitleNow, label: g.label, at: g.at, known: g.known, items };
  });
}

const MARKS = ['②', '③', '④', '⑤'];
export function groupBaseName(g) {
  return trim(g && g.taskTitle) || trim(g && g.taskTitleNow)
    || trim(String((g && g.label) || '').replace(/ · \d+$/, '')) || '结果';
}
// Repeated names: the first plain, then " ②", " ③", " ④", and " ⑤" for every later one.
export function groupNames(groups) {
  const seen = new Map();
  return (groups || []).map((g) => {
    const base = groupBaseName(g);
    const n = seen.get(base) || 0;
    seen.set(base, n + 1);
    return n === 0 ? base : base + ' ' + MARKS[Math.min(n - 1, MARKS.length - 1)];
  });
}

// Items of groups whose task no longer exists, when others still do.
export function staleCount(groups) {
  const gs = groups || [];
  if (!gs.some((g) => g.known) || !gs.some((g) => !g.known)) return 0;
  return gs.filter((g) => !g.known).reduce((s, g) => s + g.items.length, 0);
}

// Progress shown on an output node: its own run's record, else the sum of
// its sources' running records.
export function outProgress(nodeId, busy, progress, sourceBusy, sourceProgress) {
  const own = isRec(progress) ? progress[nodeId + '::out'] : null;
  if (isRec(busy) && busy[nodeId + '::out'] && isRec(own)) return own;
  const sb = isRec(sourceBusy) ? sourceBusy : {};
  const keys = Object.keys(sb).filter((k) => sb[k]);
  if (!keys.length) return null;
  const sp = isRec(sourceProgress) ? sourceProgress : {};
  const sum = { done: 0, total: 0, groups: 0, waitMs: 0, avgMs: 0 };
  for (const k of keys) {
    const r = sp[k];
    if (!isRec(r)) continue;
    sum.done += num(r.done);
    sum.total += num(r.total);
    sum.groups += Math.max(1, num(r.groups));
    sum.waitMs = Math.max(sum.waitMs, num(r.waitMs));
    sum.avgMs = Math.max(sum.avgMs, num(r.avgMs));
  }
  return sum;
}

export function progressTexts(rec, concurrency) {
  const done = num(rec.done);
  const total = num(rec.total);
  const wait = num(rec.waitMs);
  const est = estimateText(rec, concurrency);
  const waiting = wait >= 1500 ? '已等 ' + fmtDur(wait) : '';
  const count = done + '/' + total;
  const time = (waiting || '生成中') + (est ? ' · ' + est : '');
  const line = count + ' ' + time;
  const title = '生成中 · ' + num(rec.groups) + ' 组 · 共 ' + total + ' 张 · 已完成 ' + done + ' 张 · 剩余 ' + (total - done) + ' 张'
    + (waiting ? ' · ' + waiting : '') + (est ? ' · ' + est : '');
  return { line, count, time, title };
}

// ------------------------------------------------------------------ reference node

export const isHttpUrl = (s) => /^https?:\/\//i.test(String(s || ''));

// The last path segment of an address, without query or fragment.
export function urlFileName(url, fallback) {
  let seg = '';
  try { seg = new URL(url).pathname.split('/').pop() || ''; } catch {
    seg = String(url).split('#')[0].split('?')[0].split('/').pop() || '';
  }
  return seg || fallback;
}

// ------------------------------------------------------------------ layer node

// "x1 y1 x2 y2" with spaces, commas, "x" or "×" between: four whole numbers, else null.
export function parseRegion(textValue) {
  const parts = String(textValue == null ? '' : textValue).split(/[\s,，x×]+/).filter((s) => s !== '');
  const nums = parts.map(Number).filter((n) => Number.isFinite(n));
  if (nums.length !== 4) return null;
  return nums.map((n) => Math.max(0, Math.round(n)));
}

// The name a layer image is saved under (the media type of its bytes may
// still change the extension when it is saved).
export function layerFileName(name) {
  return (trim(name) || 'layer').replace(/[\\/:*?"<>|]/g, '_') + '.png';
}

export const QLMNodeBodyLogic = Object.freeze({
  STALL_DEFAULT_MS,
  clampCount, taskCountFor, bulkCountOf, isTaskActive, fmtDur, estimateText, taskLive, modelUsable,
  outGroupsOf, groupBaseName, groupNames, staleCount, outProgress, progressTexts,
  isHttpUrl, urlFileName, parseRegion, layerFileName,
});
globalThis.QLMNodeBodyLogic = QLMNodeBodyLogic;
