// What the user gets when a run ends: a notification with the counts (the
// desktop's own through the host, the browser's elsewhere), the browser's
// permission asked once per page when a run starts, and a short chime.
// Nothing here may ever affect the run: every failure is swallowed.
//
// Global: QLMRunNotify {notifyBrowserGenerationDone, prepareBrowserNotifications,
//   playDoneSound, textsOf, TAG, CLOSE_MS, resetForTests}.
// Reads: QLMUIShell (notifyGenerationDone), __ORVELLE__ (desktop or not),
//   the browser's Notification and AudioContext.

const g = globalThis;
const TAG = 'qlm-generation-completed';
const CLOSE_MS = 8000;

function isDesktop() {
  const h = g.__ORVELLE__;
  return !!(h && typeof h === 'object' && h.core);
}

function textsOf(counts) {
  const total = Math.max(0, Number(counts && counts.total) || 0);
  const failed = Math.max(0, Number(counts && counts.failed) || 0);
  if (failed > 0) return { title: '出图完成（部分失败）', body: '成功 ' + Math.max(0, total - failed) + ' 张，失败 ' + failed + ' 张' };
  return { title: '出图完成', body: '共生成 ' + total + ' 张图片' };
}

let requested = false;
let pendingRequest = null;

function showBrowser(N, texts) {
  try {
    const n = new N(texts.title, { body: texts.body, tag: TAG, renotify: true });
    setTimeout(() => { try { n.close(); } catch { /* already gone */ } }, CLOSE_MS);
  } catch { /* the browser refused to show it */ }
}

function notifyBrowserGenerationDone(counts) {
  try {
    if (isDesktop()) {
      const S = g.QLMUIShell;
      if (S && typeof S.notifyGenerationDone === 'function') S.notifyGenerationDone(counts || {});
      return;
    }
    const N = g.Notification;
    if (typeof N !== 'function') return;
    const texts = textsOf(counts);
    if (N.permission === 'granted') { showBrowser(N, texts); return; }
    if (pendingRequest) pendingRequest.then((p) => { if (p === 'granted') showBrowser(N, texts); }, () => {});
  } catch { /* never reaches the run */ }
}

function prepareBrowserNotifications() {
  try {
    if (isDesktop() || requested) return;
    const N = g.Notification;
    if (typeof N !== 'function' || N.permission !== 'default' || typeof N.requestPermission !== 'function') return;
    requested = true;
    pendingRequest = new Promise((resolve) => {
      try {
        const r = N.requestPermission((p) => resolve(p));
        if (r && typeof r.then === 'function') r.then(resolve, () => resolve('denied'));
      } catch { resolve('denied'); }
    });
  } catch { /* ignored */ }
}

function tone(ctx, freq, start, length) {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = 'sine';
  osc.frequency.setValueAtTime(freq, ctx.currentTime + start);
  const t0 = ctx.currentTime + start;
  const end = t0 + length;
  gain.gain.setValueAtTime(0.0001, t0);
  gain.gain.exponentialRampToValueAtTime(0.28, t0 + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, end);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(t0);
  osc.stop(end + 0.05);
}

function playDoneSound() {
  try {
    const AC = g.AudioContext || g.webkitAudioContext;
    if (typeof AC !== 'function') return;
    const ctx = new AC();
    tone(ctx, 880, 0, 0.15);
    tone(ctx, 1318.5, 0.18, 0.3);
    setTimeout(() => { try { const r = ctx.close(); if (r && typeof r.catch === 'function') r.catch(() => {}); } catch { /* closed */ } }, 1400);
  } catch { /* no sound, the run is unaffected */ }
}

function resetForTests() { requested = false; pendingRequest = null; }

const QLMRunNotify = { notifyBrowserGenerationDone, prepareBrowserNotifications, playDoneSound, textsOf, TAG, CLOSE_MS, resetForTests };
g.QLMRunNotify = QLMRunNotify;
export { QLMRunNotify };
