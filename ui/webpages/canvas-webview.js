// Live web pages over the page: any element carrying `data-qlm-cwv` (an id)
// and `data-qlm-cwv-url` asks the desktop host for a child web view exactly
// over the visible part of that element. Plugins place such anchors inside
// canvas node cards and docked panels. The controller measures the anchors
// once per frame (at most every 32 ms), keeps each view over its anchor at
// the canvas zoom, parks it off-screen while something of the page covers it,
// and closes it when it is paused, emptied, removed or hidden for too long.
// Page loads are reported as the document event "qlm-cwv-state". Outside the
// desktop host it does nothing.
//
// Anchor attributes: data-qlm-cwv (id), data-qlm-cwv-url, data-qlm-cwv-zoom,
// data-qlm-cwv-scope ("panel" or a canvas anchor), data-qlm-cwv-paused ("1").
//
// Globals: QLMCanvasWebview {install, stats, closeAll, parkAll, setSuspended,
// create}. `create(env)` makes an independent controller over injected
// window, document, host and clock (tests and benchmarks).
//
// Reads: window.__ORVELLE__ (core.invoke, event.listen); the canvas DOM
// classes qlm-canvas, qlm-canvas-hidden, qlm-world (its transform gives the
// world scale), qlm-world-left (a hidden world), qlm-node, qlm-cwv-bar; the
// frame's `qlm:dock-resizing` window event and the style variable
// --qlm-node-radius; the overlay and menu
// classes of the shell (qlm-modal-mask, qlm-imgpreview, qlm-prompt-modal,
// qlm-ctxmenu, qlm-nav-more-menu, qlm-ws-more, qlm-browser-bmmenu, qlm-modal,
// qlm-fullmask, qlm-overlay, qlm-view-canvas).

const FRAME_MS = 32;
const PUSH_PX = 0.5;
const OBSERVE_PX = 0.2;
const PUSH_MS = 40;
const SETTLE_MS = 100;
const ZOOM_EPS = 0.01;
const ZOOM_MS = 120;
const ZOOM_MIN = 0.2;
const ZOOM_MAX = 3;
const CACHE_MS = 120;
const OFFSET_REFRESH_MS = 3000;
const OFFSET_RETRY_MS = 500;
const RADIUS_DEFAULT = 14;
const RADIUS_EPS = 0.5;
const RETRY_MS = 1500;
const LOAD_TIMEOUT_MS = 15000;
const POLL_MS = 1200;
const REMOVE_CLOSE_MS = 900;
const HIDDEN_CLOSE_MS = 300000;
const HINT_COLOR = '#e05252';

const OVERLAY_SEL = '.qlm-modal-mask,.qlm-imgpreview,.qlm-prompt-modal';
const MENU_SEL = '.qlm-ctxmenu,.qlm-nav-more-menu,.qlm-ws-more,.qlm-browser-bmmenu,.qlm-modal,.qlm-fullmask';
const ATTR = 'data-qlm-cwv';

// ---------------------------------------------------------------- pure helpers

export function clampZoom(z) {
  const v = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
  return Math.round(v * 1000) / 1000;
}

export function anchorZoom(text) {
  const z = Number(text);
  return Number.isFinite(z) && z > 0 ? z : 1;
}

// The first value of a computed transform ("matrix(a, …)" or "matrix3d(a, …)").
export function scaleOfTransform(text) {
  const m = /^matrix(?:3d)?\(\s*([-+0-9.eE]+)/.exec(String(text || ''));
  const s = m ? Number(m[1]) : NaN;
  return Number.isFinite(s) && s > 0.02 && s < 8 ? s : 1;
}

const rectOf = (r) => ({ x: r.left, y: r.top, w: Math.max(0, r.width), h: Math.max(0, r.height) });

// Interiors intersect; touching edges do not count.
export function overlaps(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

export function clip(a, b) {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const r = Math.min(a.x + a.w, b.x + b.w);
  const btm = Math.min(a.y + a.h, b.y + b.h);
  return { x, y, w: Math.max(0, r - x), h: Math.max(0, btm - y) };
}

// A canvas anchor's rectangle inside its card: 1 px in at the left and top
// (1 px below the toolbar when it is at least 4 px high), 6 px at the right
// and bottom, so the card's border and resize corner stay visible.
export function cardClip(anchor, card, bar) {
  if (!card) return anchor;
  const left = Math.max(anchor.x, card.x + 1);
  let top = Math.max(anchor.y, card.y + 1);
  if (bar && bar.h >= 4) top = Math.max(top, bar.y + bar.h + 1);
  const right = Math.min(Math.max(anchor.x + anchor.w, left), card.x + card.w - 6);
  const bottom = Math.min(Math.max(anchor.y + anchor.h, top), card.y + card.h - 6);
  return { x: left, y: top, w: Math.max(0, right - left), h: Math.max(0, bottom - top) };
}

// Addresses as the host normalises them, so that "a.cn" and "https://a.cn/"
// count as the same page.
export function sameAddress(a, b) {
  const norm = (u) => {
    const s = String(u || '').trim();
    if (!s) return '';
    try { return new URL(s.includes('://') ? s : 'https://' + s).href; } catch { return s; }
  };
  return norm(a) === norm(b);
}

function hexAlpha(hex, alpha) {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) return 'transparent';
  const n = parseInt(m[1], 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

function errorText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  if (e !== undefined && e !== null && String(e)) return String(e);
  return '未知错误';
}

// ---------------------------------------------------------------- controller

const unset = () => ({ px: NaN, py: NaN, pw: NaN, ph: NaN, pz: NaN, pr: NaN });

function newEntry(id, el, scope) {
  return {
    id, el, scope, open: false, pending: false, retryAt: 0, shown: null, url: '', openUrl: '', pageUrl: '',
    loading: false, loaded: false, failed: false, warned: false, ...unset(),
    obsX: NaN, obsY: NaN, obsW: NaN, obsH: NaN, changedAt: 0, lastPush: 0, lastZoomPush: 0, hiddenAt: 0,
    openedAt: 0, urlPollAt: 0, hintEl: null, gen: 0,
  };
}

const CARRIED = ['open', 'pending', 'retryAt', 'url', 'openUrl', 'pageUrl', 'shown', 'px', 'py', 'pw', 'ph', 'pz', 'pr',
  'lastZoomPush', 'hiddenAt', 'obsX', 'obsY', 'obsW', 'obsH', 'changedAt', 'lastPush', 'openedAt', 'loaded', 'loading',
  'failed', 'warned', 'gen'];

function defaultHost() {
  const h = globalThis.__ORVELLE__;
  const invoke = h && h.core && typeof h.core.invoke === 'function' ? (c, a) => h.core.invoke(c, a) : null;
  const listen = h && h.event && typeof h.event.listen === 'function' ? (n, f) => h.event.listen(n, f) : null;
  return { invoke, listen };
}

// create({win, doc, invoke, listen, now, raf, caf, setTimer, clearTimer, debug}) → controller.
// Every member is optional; the defaults are the page's own.
export function createCanvasWebview(env = {}) {
  const win = env.win || globalThis.window;
  const doc = env.doc || globalThis.document;
  const now = env.now || (() => (win.performance ? win.performance.now() : Date.now()));
  const raf = env.raf || ((f) => win.requestAnimationFrame(f));
  const caf = env.caf || ((id) => win.cancelAnimationFrame(id));
  const setTimer = env.setTimer || ((f, ms) => setTimeout(f, ms));
  const clearTimer = env.clearTimer || ((t) => clearTimeout(t));
  const debug = env.debug || ((...a) => console.debug(...a));
  const hostOf = () => {
    if (env.invoke !== undefined) return { invoke: env.invoke, listen: env.listen || null };
    return defaultHost();
  };

  const entries = new Map();
  const closeTimers = new Map();
  const lastError = {};
  const offset = { x: 0, y: 0, ready: false, askedAt: -Infinity };
  let installed = false;
  let suspended = false;
  let frameReq = 0;
  let lastFrame = -Infinity;
  let running = false;
  let scale = 1;
  let radiusFound = NaN;
  const overlayCache = { at: -Infinity, list: [] };
  const menuCache = { at: -Infinity, list: [] };

  // One wrapper for every command: the answer, or null when the host is
  // missing or the command failed (its text is remembered).
  async function call(name, args) {
    const { invoke } = hostOf();
    if (!invoke) return null;
    try {
      const v = await invoke(name, args);
      delete lastError[name];
      return v;
    } catch (e) {
      const text = errorText(e);
      lastError[name] = text;
      debug('[canvas-webview] ' + name + ' failed: ' + text);
      return null;
    }
  }

  function dispatchState(e) {
    try {
      doc.dispatchEvent(new win.CustomEvent('qlm-cwv-state', {
        detail: { id: e.id, loading: !!e.loading, url: e.pageUrl || e.openUrl || '', failed: !!e.failed },
      }));
    } catch { /* no listeners matter more than the loop */ }
  }

  // ---------------------------------------------------------------- hint

  function setHint(e, text, color = HINT_COLOR) {
    if (!text) {
      if (e.hintEl) { try { e.hintEl.remove(); } catch { /* gone */ } }
      e.hintEl = null;
      return;
    }
    let h = e.hintEl;
    if (!h || h.parentNode !== e.el) {
      h = doc.createElement('div');
      h.setAttribute('data-qlm-cwv-hint', '');
      Object.assign(h.style, {
        position: 'absolute', left: '0', top: '0', right: '0', bottom: '0', display: 'flex', alignItems: 'center',
        justifyContent: 'center', textAlign: 'center', fontSize: 'var(--qlm-font-sm, 12px)', lineHeight: '1.7',
        whiteSpace: 'pre-wrap', pointerEvents: 'none', zIndex: '1', padding: '8px', boxSizing: 'border-box',
      });
      try { if (win.getComputedStyle(e.el).position === 'static') e.el.style.position = 'relative'; } catch { /* detached */ }
      e.el.appendChild(h);
      e.hintEl = h;
    }
    h.style.color = color;
    h.style.background = hexAlpha(color, 0.08);
    h.textContent = text;
  }

  // ---------------------------------------------------------------- commands

  function push(e, rect, shown, zoom, t) {
    e.px = rect.x; e.py = rect.y; e.pw = rect.w; e.ph = rect.h;
    e.shown = shown;
    e.lastPush = t;
    let z = null;
    if (zoom !== undefined && zoom !== null) { e.pz = zoom; e.lastZoomPush = t; z = zoom; }
    let r = null;
    if (shown) {
      const cur = radius();
      if (!Number.isFinite(e.pr) || Math.abs(cur - e.pr) > RADIUS_EPS) {
        r = cur;
        e.pr = cur;
        if (z === null) z = Number.isFinite(e.pz) ? e.pz : 1;
      }
    }
    const gen = e.gen;
    call('canvas_webview_bounds', { id: e.id, x: rect.x, y: rect.y, w: rect.w, h: rect.h, visible: shown, zoom: z,
      radius: r, ox: offset.x, oy: offset.y }).then((ok) => {
      if (ok !== false || e.gen !== gen) return;
      // The view is gone (closed by the host, e.g. when the page reloaded).
      e.open = false;
      e.shown = null;
      Object.assign(e, unset());
    });
  }

  function park(e, visible, t) {
    const keep = (v, d) => (Number.isFinite(v) ? v : d);
    const base = visible || { x: 0, y: 0, w: 2, h: 2 };
    push(e, { x: keep(e.px, base.x), y: keep(e.py, base.y), w: keep(e.pw, base.w), h: keep(e.ph, base.h) }, false,
      undefined, t);
  }

  function close(e) {
    call('canvas_webview_action', { id: e.id, action: 'close' });
    e.gen++;
    e.open = false;
    e.shown = null;
    e.pending = false;
    Object.assign(e, unset());
    e.loaded = false;
    e.loading = false;
    e.openedAt = 0;
    e.hiddenAt = 0;
  }

  // Hidden time-out: true when the open view has now been closed for it.
  function timedOut(e, t) {
    if (!e.open) return false;
    if (!e.hiddenAt) e.hiddenAt = t;
    if (t - e.hiddenAt > HIDDEN_CLOSE_MS) {
      close(e);
      return true;
    }
    return false;
  }

  function navigate(e, url, t) {
    e.openUrl = url;
    e.pageUrl = url;
    e.loaded = false;
    e.warned = false;
    e.failed = false;
    e.loading = true;
    e.openedAt = t;
    const gen = e.gen;
    call('canvas_webview_navigate', { id: e.id, url }).then((ok) => {
      // Refused (an address the host does not allow) or no view left: the
      // view would go on showing the old page under the new address. It is
      // closed, and the next pass makes it again through create, which
      // shows the host's text and tries again.
      const cur = entries.get(e.id);
      if (ok !== null || !cur || cur.gen !== gen || !cur.open || cur.openUrl !== url) return;
      close(cur);
    });
    dispatchState(e);
  }

  function create(e, rect, zoom, t) {
    if (!e.url || e.pending || t < e.retryAt) return;
    e.pending = true;
    const url = e.url;
    const r = radius();
    const gen = e.gen;
    call('canvas_webview_ensure', { id: e.id, url, x: rect.x, y: rect.y, w: rect.w, h: rect.h, ox: offset.x,
      oy: offset.y, zoom, radius: r }).then((answer) => {
      const cur = entries.get(e.id);
      const target = cur || e;
      e.pending = false;
      target.pending = false;
      const at = now();
      if (!cur || target.gen !== gen) {
        // Removed or closed while the view was being made: it must not stay.
        if (answer !== null && (!cur || !cur.open)) call('canvas_webview_action', { id: e.id, action: 'close' });
        return;
      }
      if (answer === null) {
        target.open = false;
        target.shown = null;
        target.pz = NaN;
        target.retryAt = at + RETRY_MS;
        target.failed = true;
        target.loading = false;
        setHint(target, '画布网页启动失败：' + (lastError.canvas_webview_ensure || '未知原因') + '\n（1.5 秒后自动重试）');
        dispatchState(target);
        return;
      }
      Object.assign(target, { open: true, shown: true, openUrl: url, px: rect.x, py: rect.y, pw: rect.w, ph: rect.h,
        pz: zoom, pr: r, lastPush: at, lastZoomPush: at, openedAt: at, loaded: false, warned: false, failed: false,
        loading: true });
      setHint(target, '');
      dispatchState(target);
      if (answer === false) adopt(target, url, gen);
    });
  }

  // A create answered false: a view for this id was already there (an anchor
  // re-added in time, or one a reload did not close). It is not loading
  // anything for us: navigate it when it shows another address, else it
  // shows ours and counts as loaded.
  function adopt(e, url, gen) {
    call('canvas_webview_state', { id: e.id }).then((st) => {
      if (!st || e.gen !== gen || !e.open || e.openUrl !== url) return;
      if (!st.open) {
        e.open = false;
        e.shown = null;
        Object.assign(e, unset());
        return;
      }
      const shows = typeof st.url === 'string' ? st.url : '';
      if (shows && shows !== 'about:blank' && !sameAddress(shows, url)) {
        navigate(e, url, now());
        return;
      }
      e.loaded = true;
      e.loading = false;
      e.failed = false;
      e.warned = false;
      if (shows && shows !== 'about:blank') e.pageUrl = shows;
      setHint(e, '');
      dispatchState(e);
    });
  }

  // ---------------------------------------------------------------- measuring

  function radius() {
    const root = doc.documentElement;
    let v = NaN;
    try { v = parseFloat(root.style.getPropertyValue('--qlm-node-radius')); } catch { /* none */ }
    if (!(v > 0)) {
      if (!Number.isFinite(radiusFound)) {
        try {
          const c = parseFloat(win.getComputedStyle(root).getPropertyValue('--qlm-node-radius'));
          if (c > 0) radiusFound = c;
        } catch { /* none */ }
      }
      v = radiusFound;
    }
    return v > 0 ? v : RADIUS_DEFAULT;
  }

  function shownElement(el) {
    const cs = win.getComputedStyle(el);
    if (cs.display === 'none' || cs.visibility === 'hidden') return null;
    const op = parseFloat(cs.opacity);
    if (Number.isFinite(op) && op <= 0.01) return null;
    return cs;
  }

  // The elements drawn over the page this frame: a modal mask, the image
  // preview or the prompt editor of at least 8 × 8, and (renewed at most
  // every 120 ms) every fixed element near the top of the body that covers
  // nine tenths of the window. A layer that holds an anchor is the page the
  // anchor lives on (the application's own root layer holds every anchor),
  // not something over it: `covered` leaves such layers out.
  function overlays(t) {
    const out = [];
    for (const el of doc.querySelectorAll(OVERLAY_SEL)) {
      const r = el.getBoundingClientRect();
      if (r.width >= 8 && r.height >= 8) out.push(el);
    }
    if (t - overlayCache.at >= CACHE_MS) {
      overlayCache.at = t;
      overlayCache.list = [];
      const body = doc.body;
      const W = win.innerWidth * 0.9;
      const H = win.innerHeight * 0.9;
      const scan = (el, depth) => {
        for (let c = el.firstElementChild; c; c = c.nextElementSibling) {
          if (c !== doc.documentElement) {
            const cs = win.getComputedStyle(c);
            if (cs.position === 'fixed' && shownElement(c)) {
              const r = c.getBoundingClientRect();
              if (r.width >= W && r.height >= H) overlayCache.list.push(c);
            }
          }
          if (depth < 3) scan(c, depth + 1);
        }
      };
      if (body) scan(body, 0);
    }
    for (const el of overlayCache.list) if (el.isConnected && !out.includes(el)) out.push(el);
    return out;
  }

  function covered(list, el) {
    for (const o of list) if (o !== el && !o.contains(el)) return true;
    return false;
  }

  function menuRects(t) {
    if (t - menuCache.at < CACHE_MS) return menuCache.list;
    menuCache.at = t;
    const list = [];
    for (const el of doc.querySelectorAll(MENU_SEL)) {
      if (!el.isConnected || !shownElement(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width >= 8 && r.height >= 8) list.push(rectOf(r));
    }
    menuCache.list = list;
    return list;
  }

  function worldScale() {
    const w = doc.querySelector('.qlm-world');
    if (!w) return 1;
    try { return scaleOfTransform(win.getComputedStyle(w).transform); } catch { return 1; }
  }

  function canvasRect() {
    const c = doc.querySelector('.qlm-canvas');
    if (!c || c.classList.contains('qlm-canvas-hidden')) return null;
    const r = c.getBoundingClientRect();
    return r.width >= 2 && r.height >= 2 ? rectOf(r) : null;
  }

  function panelRect() {
    let found = null;
    for (const e of entries.values()) {
      if (e.scope !== 'panel' || !e.el.isConnected) continue;
      const r = e.el.getBoundingClientRect();
      if (r.width >= 2 && r.height >= 2) found = rectOf(r);
    }
    return found;
  }

  function anchorRect(e) {
    const a = rectOf(e.el.getBoundingClientRect());
    if (e.scope === 'panel') return a;
    const card = e.el.closest('.qlm-node');
    if (!card) return a;
    const bar = card.querySelector('.qlm-cwv-bar');
    return cardClip(a, rectOf(card.getBoundingClientRect()), bar ? rectOf(bar.getBoundingClientRect()) : null);
  }

  // ---------------------------------------------------------------- offset

  function askOffset() {
    offset.askedAt = now();
    call('canvas_webview_metrics', {}).then((m) => {
      if (!m || typeof m !== 'object' || !Number.isFinite(m.frameW) || !Number.isFinite(m.frameH)) return;
      let x = Math.round(m.frameW - win.innerWidth);
      let y = Math.round(m.frameH - win.innerHeight);
      if (!(x >= 0 && x < 40)) x = 0;
      if (!(y >= 0 && y < 120)) y = 0;
      if (x !== offset.x || y !== offset.y) {
        debug('[canvas-webview] 坐标补偿', x, y);
        offset.x = x;
        offset.y = y;
        for (const e of entries.values()) { Object.assign(e, unset(), { shown: null }); }
      }
      offset.ready = true;
    });
  }

  // ---------------------------------------------------------------- anchors

  function register(el) {
    if (!el || typeof el.getAttribute !== 'function') return;
    const id = el.getAttribute(ATTR) || '';
    if (!id) return;
    const prev = entries.get(id);
    if (prev && prev.el === el) return;
    const timer = closeTimers.get(id);
    if (timer !== undefined) { clearTimer(timer); closeTimers.delete(id); }
    const e = newEntry(id, el, el.getAttribute('data-qlm-cwv-scope') === 'panel' ? 'panel' : 'canvas');
    if (prev) {
      for (const k of CARRIED) e[k] = prev[k];
      if (prev.hintEl) { try { prev.hintEl.remove(); } catch { /* gone */ } }
    }
    entries.set(id, e);
  }

  function scanAll(root) {
    if (!root || typeof root.querySelectorAll !== 'function') return;
    if (root.hasAttribute && root.hasAttribute(ATTR)) register(root);
    for (const el of root.querySelectorAll('[' + ATTR + ']')) register(el);
  }

  function removeEntry(e, t) {
    entries.delete(e.id);
    setHint(e, '');
    if (!e.open) return;
    if (e.shown !== false) park(e, null, t);
    const timer = setTimer(() => {
      closeTimers.delete(e.id);
      if (!entries.has(e.id)) close(e);
    }, REMOVE_CLOSE_MS);
    closeTimers.set(e.id, timer);
  }

  function onPageEvent(msg) {
    const p = msg && typeof msg === 'object' && 'payload' in msg ? msg.payload : msg;
    if (!p || typeof p !== 'object') return;
    const e = entries.get(String(p.id));
    if (!e) return;
    const url = typeof p.url === 'string' && p.url ? p.url : '';
    if (p.kind === 'started') {
      e.loading = true;
      if (url) e.pageUrl = url;
      e.openedAt = now();
      dispatchState(e);
    } else if (p.kind === 'finished') {
      e.loaded = true;
      e.loading = false;
      e.warned = false;
      e.failed = false;
      if (url) e.pageUrl = url;
      setHint(e, '');
      dispatchState(e);
    }
  }

  // ---------------------------------------------------------------- the pass

  function pass(t) {
    const canvas = canvasRect();
    const overlay = overlays(t);
    const menus = menuRects(t);
    scale = worldScale();
    const rad = radius();
    const panel = panelRect();
    const view = { x: 0, y: 0, w: win.innerWidth, h: win.innerHeight };

    for (const [id, e0] of Array.from(entries)) {
      let e = e0;
      if (!e.el.isConnected) {
        const other = doc.querySelector('[' + ATTR + '="' + (win.CSS && win.CSS.escape ? win.CSS.escape(id) : id.replace(/["\\]/g, '\\$&')) + '"]');
        if (other) {
          setHint(e, '');
          register(other);
          e = entries.get(id);
        } else {
          removeEntry(e, t);
          continue;
        }
      }
      const el = e.el;
      e.url = (el.getAttribute('data-qlm-cwv-url') || '').trim();
      // Paused or emptied: the view closes and stays closed.
      if (el.getAttribute('data-qlm-cwv-paused') === '1' || !e.url) {
        e.hiddenAt = 0;
        if (e.open) close(e);
        if (!e.url && e.hintEl) setHint(e, '');
        continue;
      }
      const base = anchorZoom(el.getAttribute('data-qlm-cwv-zoom'));
      const Z = clampZoom(e.scope === 'panel' ? base : base * scale);

      // a card of a board left for another tab (its world stays in the
      // page, hidden, and still answers its own boxes) is not on screen
      if (e.scope !== 'panel' && (!canvas || el.closest('.qlm-world-left'))) {
        if (e.open && !timedOut(e, t) && e.shown !== false) park(e, null, t);
        continue;
      }
      const a = anchorRect(e);
      if (menus.some((m) => overlaps(a, m))) {
        if (e.open && e.shown !== false) park(e, clip(a, e.scope === 'panel' ? view : canvas), t);
        continue;
      }
      if (e.scope !== 'panel' && panel && overlaps(a, panel)) {
        if (e.open && !timedOut(e, t) && e.shown !== false) park(e, clip(a, canvas), t);
        continue;
      }
      const v = clip(a, e.scope === 'panel' ? view : canvas);
      const canShow = !covered(overlay, el) && v.w >= 2 && v.h >= 2;
      if (!(Math.abs(v.x - e.obsX) <= OBSERVE_PX && Math.abs(v.y - e.obsY) <= OBSERVE_PX
        && Math.abs(v.w - e.obsW) <= OBSERVE_PX && Math.abs(v.h - e.obsH) <= OBSERVE_PX)) {
        e.obsX = v.x; e.obsY = v.y; e.obsW = v.w; e.obsH = v.h;
        e.changedAt = t;
      }
      if (!canShow) {
        if (e.open && !timedOut(e, t) && e.shown !== false) park(e, v, t);
        continue;
      }
      e.hiddenAt = 0;
      if (e.open && (!Number.isFinite(e.pr) || Math.abs(rad - e.pr) > RADIUS_EPS)) {
        push(e, v, true, undefined, t);
        continue;
      }
      if (e.open && e.url !== e.openUrl) navigate(e, e.url, t);
      if (!e.open) {
        create(e, v, Z, t);
        continue;
      }
      if (t - e.urlPollAt >= POLL_MS) {
        e.urlPollAt = t;
        const gen = e.gen;
        call('canvas_webview_state', { id: e.id }).then((st) => {
          if (!st || !st.open || e.gen !== gen) return;
          const u = typeof st.url === 'string' ? st.url : '';
          if (u && u !== e.pageUrl && u !== 'about:blank') {
            e.pageUrl = u;
            e.failed = false;
            dispatchState(e);
          }
        });
      }
      const moved = !(Math.abs(v.x - e.px) <= PUSH_PX && Math.abs(v.y - e.py) <= PUSH_PX);
      const resized = !(Math.abs(v.w - e.pw) <= PUSH_PX && Math.abs(v.h - e.ph) <= PUSH_PX);
      const zoomChanged = !(Math.abs(Z - e.pz) <= ZOOM_EPS);
      const zoomDue = zoomChanged && t - e.lastZoomPush >= ZOOM_MS;
      const pushDue = t - e.lastPush >= PUSH_MS;
      const settled = t - e.changedAt >= SETTLE_MS;
      if (pushDue) {
        if (resized || zoomChanged) {
          if (zoomDue || (resized && settled)) push(e, v, true, zoomDue ? Z : undefined, t);
          else if (moved) push(e, { x: v.x, y: v.y, w: e.pw, h: e.ph }, true, undefined, t);
        } else if (moved || e.shown !== true) {
          push(e, v, true, undefined, t);
        }
        if (e.open && !e.loaded && !e.warned && t - e.openedAt > LOAD_TIMEOUT_MS) {
          e.warned = true;
          e.failed = true;
          e.loading = false;
          setHint(e, '');
          dispatchState(e);
        }
      }
    }
  }

  function loop() {
    frameReq = raf(loop);
    const t = now();
    if (!entries.size || suspended || t - lastFrame < FRAME_MS) return;
    if (!offset.ready) {
      if (t - offset.askedAt > OFFSET_RETRY_MS) askOffset();
      return;
    }
    if (t - offset.askedAt > OFFSET_REFRESH_MS) askOffset();
    lastFrame = t;
    pass(t);
  }

  // ---------------------------------------------------------------- public

  function parkAll() {
    const t = now();
    for (const e of entries.values()) if (e.open && e.shown !== false) park(e, null, t);
  }

  function setSuspended(flag) {
    suspended = !!flag;
    if (suspended) parkAll();
  }

  function closeAll() { return call('canvas_webview_close_all', {}); }

  function install() {
    if (installed) return;
    installed = true;
    const { invoke, listen } = hostOf();
    if (!invoke) {
      debug('[canvas-webview] 非桌面环境，跳过');
      return;
    }
    askOffset();
    scanAll(doc.body);
    try {
      const p = listen && listen('cwv-page', onPageEvent);
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch { /* events stay off; loads are polled */ }
    const MO = win.MutationObserver;
    if (typeof MO === 'function' && doc.body) {
      // Whether the screens may have changed since the last look for one:
      // a screen was added, or the last look found one over the canvas.
      let mayHaveScreen = true;
      const holdsScreen = (n) => (n.classList && n.classList.contains('qlm-overlay'))
        || (typeof n.getElementsByClassName === 'function' && n.getElementsByClassName('qlm-overlay').length > 0);
      new MO((records) => {
        for (const r of records) {
          if (r.type === 'attributes') register(r.target);
          else {
            for (const n of r.addedNodes) {
              if (n.nodeType !== 1) continue;
              if (!mayHaveScreen && holdsScreen(n)) mayHaveScreen = true;
              scanAll(n);
            }
          }
        }
      }).observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: [ATTR] });
      const OVERLAY_RE = /(^|\s)qlm-overlay(\s|$)/;
      const touchesScreen = (r) => {
        const t = r.target;
        return !!(t && t.classList && t.classList.contains('qlm-overlay')) || OVERLAY_RE.test(r.oldValue || '');
      };
      let queued = false;
      new MO((records) => {
        // The class changes of the cards (a selection, a drag, cards shown)
        // do not open a screen: the document is searched only when a
        // screen's own classes changed or something was added since the
        // last search (a search of a 2,000-card board on every change took
        // a good part of a frame).
        if (queued || (!mayHaveScreen && !records.some(touchesScreen))) return;
        queued = true;
        Promise.resolve().then(() => {
          queued = false;
          mayHaveScreen = false;
          for (const el of doc.querySelectorAll('.qlm-overlay')) {
            if (!el.classList.contains('qlm-view-canvas')) { mayHaveScreen = true; parkAll(); break; }
          }
        });
      }).observe(doc.body, { subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
    }
    win.addEventListener('resize', askOffset);
    win.addEventListener('qlm:dock-resizing', (ev) => setSuspended(!!(ev && ev.detail && ev.detail.active)));
    const leave = () => {
      if (!running) return;
      running = false;
      if (frameReq) caf(frameReq);
      frameReq = 0;
      closeAll();
    };
    win.addEventListener('beforeunload', leave);
    win.addEventListener('pagehide', leave);
    running = true;
    frameReq = raf(loop);
  }

  return {
    install,
    stats: () => ({
      anchors: entries.size,
      open: Array.from(entries.values()).filter((e) => e.open).length,
      shown: Array.from(entries.values()).filter((e) => e.shown === true).length,
      offset: { x: offset.x, y: offset.y },
      scale,
    }),
    closeAll,
    parkAll,
    setSuspended,
    // Tests and benchmarks: one pass now, whatever the frame interval.
    runPass: (t = now()) => pass(t),
  };
}

// ---------------------------------------------------------------- the page's one controller

let pageController = null;
function page() {
  if (!pageController) pageController = createCanvasWebview();
  return pageController;
}

export const QLMCanvasWebview = Object.freeze({
  install: () => page().install(),
  stats: () => page().stats(),
  closeAll: () => page().closeAll(),
  parkAll: () => page().parkAll(),
  setSuspended: (flag) => page().setSuspended(flag),
  create: (env) => createCanvasWebview(env),
});

// Defined once: a second copy of the module (a plugin bundling it) keeps the first.
if (!globalThis.QLMCanvasWebview) {
  globalThis.QLMCanvasWebview = QLMCanvasWebview;
  const w = typeof window !== 'undefined' ? window : null;
  if (w && typeof document !== 'undefined' && typeof w.requestAnimationFrame === 'function') {
    const start = () => w.requestAnimationFrame(() => QLMCanvasWebview.install());
    if (document.readyState === 'complete') start();
    else w.addEventListener('load', start, { once: true });
  }
}
