import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { createCanvasWebview, cardClip, clampZoom, scaleOfTransform, sameAddress, overlaps } from './canvas-webview.js';

// Rectangles come from data-rect="x,y,w,h" (jsdom has no layout).
function stubRects() {
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function rect() {
    const [x, y, w, h] = (this.getAttribute('data-rect') || '0,0,0,0').split(',').map(Number);
    return { left: x, top: y, width: w, height: h, right: x + w, bottom: y + h, x, y };
  });
}

const flush = () => new Promise((r) => setTimeout(r, 0));

// A controller over a fake host and a manual clock; step() runs one frame.
function harness(answers = {}) {
  let t = 10000;
  const frames = [];
  const timers = [];
  const calls = [];
  const debugs = [];
  const states = [];
  const listeners = {};
  // The host's views by id, as the real host keeps them.
  const views = new Map();
  const table = {
    canvas_webview_metrics: () => ({ frameW: window.innerWidth, frameH: window.innerHeight, scale: 1 }),
    canvas_webview_ensure: (a) => { if (views.has(a.id)) return false; views.set(a.id, a.url); return true; },
    canvas_webview_bounds: (a) => views.has(a.id),
    canvas_webview_navigate: (a) => { views.set(a.id, a.url); return true; },
    canvas_webview_action: (a) => { if (a.action === 'close') views.delete(a.id); return true; },
    canvas_webview_close_all: () => { const n = views.size; views.clear(); return n; },
    canvas_webview_state: (a) => ({ open: views.has(a.id), url: views.get(a.id) || '' }),
    ...answers,
  };
  const invoke = async (name, args) => {
    calls.push({ name, args, t });
    const a = table[name];
    const v = typeof a === 'function' ? a(args) : a;
    if (v instanceof Error || (v && v.reject)) throw v.reject || v;
    return v;
  };
  document.addEventListener('qlm-cwv-state', (e) => states.push({ ...e.detail, t }));
  const c = createCanvasWebview({
    win: window, doc: document, invoke,
    listen: (name, fn) => { listeners[name] = fn; return Promise.resolve(() => {}); },
    now: () => t,
    raf: (f) => { frames.push(f); return frames.length; },
    caf: () => {},
    setTimer: (f, ms) => { timers.push({ at: t + ms, f }); return timers.length - 1; },
    clearTimer: (i) => { timers[i] = null; },
    debug: (...a) => debugs.push(a.join(' ')),
  });
  const h = {
    c, calls, debugs, states, listeners, table,
    get t() { return t; },
    named: (name) => calls.filter((x) => x.name === name),
    async step(ms = 40) {
      t += ms;
      timers.forEach((x, i) => { if (x && x.at <= t) { timers[i] = null; x.f(); } });
      frames.splice(0).forEach((f) => f());
      await flush();
    },
    async run(ms, every = 40) { for (let k = 0; k < ms; k += every) await h.step(every); },
    async start() { c.install(); await flush(); await h.step(); },
  };
  return h;
}

// A canvas 1000×700 at (0,0) with one card at (100,100) 320×260, a 30 px
// toolbar and the anchor below it.
function canvas({ url = 'https://a.example/x', id = 'n1', scale = 1 } = {}) {
  document.body.innerHTML = `
    <div class="qlm-canvas" data-rect="0,0,1000,700">
      <div class="qlm-world" style="transform: matrix(${scale}, 0, 0, ${scale}, 0, 0)">
        <div class="qlm-node" data-rect="100,100,320,260">
          <div class="qlm-cwv-bar" data-rect="100,100,320,30"></div>
          <div class="anchor" data-qlm-cwv="${id}" data-qlm-cwv-url="${url}" data-rect="100,130,320,230"></div>
        </div>
      </div>
    </div>`;
  return document.querySelector('[data-qlm-cwv]');
}

function moveCard(dx, dy, { w = 320, h = 260 } = {}) {
  const card = document.querySelector('.qlm-node');
  const [x, y] = card.getAttribute('data-rect').split(',').map(Number);
  card.setAttribute('data-rect', `${x + dx},${y + dy},${w},${h}`);
  document.querySelector('.qlm-cwv-bar').setAttribute('data-rect', `${x + dx},${y + dy},${w},30`);
  document.querySelector('[data-qlm-cwv]').setAttribute('data-rect', `${x + dx},${y + dy + 30},${w},${h - 30}`);
}

beforeEach(() => { stubRects(); document.documentElement.removeAttribute('style'); });
afterEach(() => { document.body.innerHTML = ''; });

describe('geometry helpers', () => {
  it('clips a canvas anchor to its card: 1 px in at left and top (below the toolbar), 6 px at right and bottom', () => {
    const anchor = { x: 100, y: 130, w: 320, h: 230 };
    expect(cardClip(anchor, { x: 100, y: 100, w: 320, h: 260 }, { x: 100, y: 100, w: 320, h: 30 }))
      .toEqual({ x: 101, y: 131, w: 313, h: 223 });
    // a toolbar under 4 px is ignored; no card: the anchor as it is
    expect(cardClip({ x: 100, y: 100, w: 50, h: 50 }, { x: 100, y: 100, w: 320, h: 260 }, { x: 100, y: 100, w: 320, h: 3 }))
      .toEqual({ x: 101, y: 101, w: 49, h: 49 });
    expect(cardClip(anchor, null, null)).toBe(anchor);
  });

  it('reads the world scale, the zoom range and addresses', () => {
    expect(scaleOfTransform('matrix(2, 0, 0, 2, 10, 20)')).toBe(2);
    expect(scaleOfTransform('matrix3d(0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)')).toBe(0.5);
    for (const bad of ['none', '', 'matrix(0.01, 0, 0, 1, 0, 0)', 'matrix(9, 0, 0, 9, 0, 0)']) expect(scaleOfTransform(bad)).toBe(1);
    expect([clampZoom(0.1), clampZoom(5), clampZoom(1.23456)]).toEqual([0.2, 3, 1.235]);
    expect(sameAddress('a.cn', 'https://a.cn/')).toBe(true);
    expect(sameAddress('https://a.cn/x', 'https://a.cn/y')).toBe(false);
    expect(overlaps({ x: 0, y: 0, w: 10, h: 10 }, { x: 10, y: 0, w: 5, h: 5 })).toBe(false);
    expect(overlaps({ x: 0, y: 0, w: 10, h: 10 }, { x: 9, y: 9, w: 5, h: 5 })).toBe(true);
  });
});

describe('QLMCanvasWebview controller', () => {
  it('without the host writes one debug line and does nothing else', async () => {
    canvas();
    const h = harness();
    const c = createCanvasWebview({ win: window, doc: document, invoke: null, debug: (...a) => h.debugs.push(a.join(' ')),
      raf: () => { throw new Error('no frames outside the desktop'); } });
    c.install();
    c.install();
    expect(h.debugs).toEqual(['[canvas-webview] 非桌面环境，跳过']);
    expect(c.stats().anchors).toBe(0);
  });

  it('creates one view over the anchor less the card insets, then sends nothing while nothing moves', async () => {
    canvas({ scale: 1.5 });
    const h = harness();
    await h.start();
    await h.run(200);
    const ensures = h.named('canvas_webview_ensure');
    expect(ensures).toHaveLength(1);
    expect(ensures[0].args).toEqual({ id: 'n1', url: 'https://a.example/x', x: 101, y: 131, w: 313, h: 223, ox: 0, oy: 0,
      zoom: 1.5, radius: 14 });
    expect(h.c.stats()).toMatchObject({ anchors: 1, open: 1, shown: 1, scale: 1.5 });
    const before = h.named('canvas_webview_bounds').length;
    await h.run(2000);
    expect(h.named('canvas_webview_bounds').length).toBe(before);
    expect(h.named('canvas_webview_ensure')).toHaveLength(1);
  });

  it('follows moves at once, sends a new size only once it has settled and a zoom at most every 120 ms', async () => {
    canvas();
    const h = harness();
    await h.start();
    await h.run(200);
    const bounds = () => h.named('canvas_webview_bounds').map((c) => c.args);

    moveCard(40, 30);
    await h.step(40);
    expect(bounds().at(-1)).toMatchObject({ x: 141, y: 161, w: 313, h: 223, visible: true, zoom: null });

    // A resize: the position follows, the size waits 100 ms after the last change.
    moveCard(10, 0, { w: 400, h: 300 });
    await h.step(40);
    expect(bounds().at(-1)).toMatchObject({ x: 151, w: 313, h: 223 });
    await h.run(160);
    expect(bounds().at(-1)).toMatchObject({ x: 151, y: 161, w: 393, h: 263 });

    // The canvas zoom changes: the zoom goes with the rectangle, at most every 120 ms.
    document.querySelector('.qlm-world').style.transform = 'matrix(2, 0, 0, 2, 0, 0)';
    await h.step(40);
    expect(bounds().at(-1)).toMatchObject({ zoom: 2 });
    const n = bounds().length;
    document.querySelector('.qlm-world').style.transform = 'matrix(2.5, 0, 0, 2.5, 0, 0)';
    await h.step(40);
    expect(bounds().length).toBe(n);
    await h.run(120);
    expect(bounds().at(-1)).toMatchObject({ zoom: 2.5 });
  });

  it('parks under a menu, an overlay, a dock resize and a hidden canvas, and shows again after', async () => {
    canvas();
    const h = harness();
    await h.start();
    await h.run(200);
    const last = () => h.named('canvas_webview_bounds').at(-1).args;
    const cases = [
      ['context menu', () => { const m = document.createElement('div'); m.className = 'qlm-ctxmenu'; m.setAttribute('data-rect', '300,300,120,200'); document.body.appendChild(m); return () => m.remove(); }],
      ['modal mask', () => { const m = document.createElement('div'); m.className = 'qlm-modal-mask'; m.setAttribute('data-rect', '0,0,1024,768'); document.body.appendChild(m); return () => m.remove(); }],
      ['dock resize', () => { window.dispatchEvent(new CustomEvent('qlm:dock-resizing', { detail: { active: true } })); return () => window.dispatchEvent(new CustomEvent('qlm:dock-resizing', { detail: { active: false } })); }],
      ['hidden canvas', () => { document.querySelector('.qlm-canvas').classList.add('qlm-canvas-hidden'); return () => document.querySelector('.qlm-canvas').classList.remove('qlm-canvas-hidden'); }],
    ];
    for (const [what, cover] of cases) {
      const undo = cover();
      await h.run(200);
      expect(last(), what).toMatchObject({ visible: false, w: 313, h: 223 });
      expect(h.c.stats().shown, what).toBe(0);
      undo();
      await h.run(200);
      expect(last(), what).toMatchObject({ visible: true, x: 101, y: 131 });
    }
    expect(h.named('canvas_webview_ensure')).toHaveLength(1);
  });

  it('the full-window layer the anchor lives in is not an overlay; a full-window layer beside it is', async () => {
    // The application draws everything inside one fixed root layer as big as
    // the window; a dialog's backdrop is another such layer next to the canvas.
    canvas();
    const root = document.createElement('div');
    root.className = 'qlm-overlay';
    root.style.cssText = 'position: fixed';
    root.setAttribute('data-rect', '0,0,1024,768');
    root.appendChild(document.querySelector('.qlm-canvas'));
    document.body.appendChild(root);
    const h = harness();
    await h.start();
    await h.run(200);
    const last = () => h.named('canvas_webview_bounds').at(-1)?.args;
    expect(h.named('canvas_webview_ensure')).toHaveLength(1);
    expect(h.c.stats().shown).toBe(1);

    const backdrop = document.createElement('div');
    backdrop.className = 'qlm-settings-backdrop';
    backdrop.style.cssText = 'position: fixed';
    backdrop.setAttribute('data-rect', '0,0,1024,768');
    root.appendChild(backdrop);
    await h.run(200);
    expect(last()).toMatchObject({ visible: false });
    expect(h.c.stats().shown).toBe(0);
    backdrop.remove();
    await h.run(200);
    expect(last()).toMatchObject({ visible: true, x: 101, y: 131 });
    // a faded layer (the splash on its way out) covers nothing
    const splash = document.createElement('div');
    splash.style.cssText = 'position: fixed; opacity: 0';
    splash.setAttribute('data-rect', '0,0,1024,768');
    document.body.appendChild(splash);
    await h.run(200);
    expect(h.c.stats().shown).toBe(1);
    expect(h.named('canvas_webview_ensure')).toHaveLength(1);
  });

  it('another screen over the canvas parks the page at once: the root switching screens, or a screen added before any class change', async () => {
    canvas();
    const root = document.createElement('div');
    root.className = 'qlm-overlay qlm-view-canvas';
    root.appendChild(document.querySelector('.qlm-canvas'));
    document.body.appendChild(root);
    const h = harness();
    await h.start();
    await h.run(200);
    expect(h.c.stats().shown).toBe(1);
    const card = () => document.querySelector('.qlm-node');
    const cases = [
      ['the root shows another screen', () => { root.className = 'qlm-overlay qlm-view-home'; return () => { root.className = 'qlm-overlay qlm-view-canvas'; }; }],
      ['a card changes class after a screen was added', () => {
        const other = document.createElement('div');
        other.className = 'qlm-overlay qlm-view-plugins';
        document.body.appendChild(other);
        card().classList.add('qlm-node-selected');
        return () => { other.remove(); card().classList.remove('qlm-node-selected'); };
      }],
    ];
    for (const [what, cover] of cases) {
      // a card changing class on the canvas alone parks nothing
      card().classList.add('qlm-node-dragging');
      await flush();
      expect(h.c.stats().shown, what).toBe(1);
      card().classList.remove('qlm-node-dragging');
      const undo = cover();
      await flush();
      expect(h.c.stats().shown, what).toBe(0);
      undo();
      await h.run(200);
      expect(h.c.stats().shown, what).toBe(1);
    }
  });

  it('a failed create shows the host text as plain text and retries no sooner than 1.5 s later', async () => {
    canvas({ url: 'ftp://x' });
    const h = harness({ canvas_webview_ensure: (a) => (a.url.startsWith('ftp') ? { reject: '只允许 http/https' } : true) });
    await h.start();
    await h.run(200);
    const hint = document.querySelector('[data-qlm-cwv-hint]');
    expect(hint.textContent).toBe('画布网页启动失败：只允许 http/https\n（1.5 秒后自动重试）');
    expect(hint.children).toHaveLength(0);
    expect(hint.style.color).toBe('rgb(224, 82, 82)');
    expect(h.states.at(-1)).toMatchObject({ id: 'n1', failed: true });
    await h.run(3000);
    const times = h.named('canvas_webview_ensure').map((c) => c.t);
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(1500);
    expect(times.length).toBeGreaterThanOrEqual(2);
    // A good address: created, the hint goes.
    document.querySelector('[data-qlm-cwv]').setAttribute('data-qlm-cwv-url', 'https://ok.example/');
    await h.run(1600);
    expect(h.c.stats().open).toBe(1);
    expect(document.querySelector('[data-qlm-cwv-hint]')).toBeNull();
  });

  it('a create answered false asks the state: same page counts as loaded, another address is navigated to', async () => {
    canvas({ url: 'a.example/page' });
    const h = harness({ canvas_webview_ensure: false, canvas_webview_state: { open: true, url: 'https://a.example/page' } });
    await h.start();
    await h.run(200);
    expect(h.named('canvas_webview_state').length).toBeGreaterThanOrEqual(1);
    expect(h.named('canvas_webview_navigate')).toHaveLength(0);
    expect(h.states.at(-1)).toMatchObject({ id: 'n1', loading: false, failed: false });
    await h.run(16000, 400);
    expect(h.states.filter((s) => s.failed)).toHaveLength(0);

    canvas({ id: 'n2', url: 'https://b.example/new' });
    const h2 = harness({ canvas_webview_ensure: false, canvas_webview_state: { open: true, url: 'https://b.example/old' } });
    await h2.start();
    await h2.run(200);
    expect(h2.named('canvas_webview_navigate').map((c) => c.args)).toEqual([{ id: 'n2', url: 'https://b.example/new' }]);
  });

  it('an address the host refuses to navigate to closes the view and shows the host text through create', async () => {
    const anchor = canvas();
    const h = harness({
      canvas_webview_navigate: (a) => (/^https?:/.test(a.url) ? true : new Error('只允许 http/https')),
      canvas_webview_ensure: (a) => (/^https?:/.test(a.url) ? true : new Error('只允许 http/https')),
    });
    await h.start();
    await h.run(200);
    expect(h.c.stats().open).toBe(1);
    anchor.setAttribute('data-qlm-cwv-url', 'ftp://x');
    await h.run(200);
    expect(h.named('canvas_webview_navigate').map((c) => c.args.url)).toEqual(['ftp://x']);
    expect(h.named('canvas_webview_action').map((c) => c.args)).toEqual([{ id: 'n1', action: 'close' }]);
    expect(h.c.stats().open).toBe(0);
    expect(document.querySelector('[data-qlm-cwv-hint]').textContent).toBe('画布网页启动失败：只允许 http/https\n（1.5 秒后自动重试）');
    expect(h.states.at(-1)).toMatchObject({ id: 'n1', failed: true, loading: false });
    // A good address again: made anew, no hint.
    anchor.setAttribute('data-qlm-cwv-url', 'https://a.example/y');
    await h.run(1600);
    expect(h.c.stats().open).toBe(1);
    expect(h.named('canvas_webview_ensure').at(-1).args.url).toBe('https://a.example/y');
    expect(document.querySelector('[data-qlm-cwv-hint]')).toBeNull();
  });

  it('pausing or clearing the address closes the view; a new address navigates without a new view', async () => {
    const anchor = canvas();
    const h = harness();
    await h.start();
    await h.run(200);
    anchor.setAttribute('data-qlm-cwv-url', 'https://a.example/other');
    await h.run(80);
    expect(h.named('canvas_webview_navigate').map((c) => c.args)).toEqual([{ id: 'n1', url: 'https://a.example/other' }]);

    anchor.setAttribute('data-qlm-cwv-url', '');
    await h.run(200);
    expect(h.named('canvas_webview_action').map((c) => c.args)).toEqual([{ id: 'n1', action: 'close' }]);
    expect(h.named('canvas_webview_navigate')).toHaveLength(1);
    expect(h.c.stats().open).toBe(0);

    anchor.setAttribute('data-qlm-cwv-url', 'https://a.example/x');
    await h.run(200);
    expect(h.named('canvas_webview_ensure')).toHaveLength(2);
    anchor.setAttribute('data-qlm-cwv-paused', '1');
    await h.run(200);
    expect(h.named('canvas_webview_action')).toHaveLength(2);
    await h.run(1000);
    expect(h.named('canvas_webview_ensure')).toHaveLength(2);
  });

  it('an anchor re-added within 900 ms keeps its view; removed for longer, the view closes', async () => {
    const anchor = canvas();
    const h = harness();
    await h.start();
    await h.run(200);
    const parent = anchor.parentNode;
    anchor.remove();
    await h.run(400);
    expect(h.named('canvas_webview_bounds').at(-1).args).toMatchObject({ visible: false });
    const again = anchor.cloneNode(true);
    parent.appendChild(again);
    await h.run(2000);
    // The new anchor asks again; the host answers that the view is there.
    expect(h.named('canvas_webview_action')).toHaveLength(0);
    expect(h.named('canvas_webview_ensure').length).toBeLessThanOrEqual(2);
    expect(h.c.stats()).toMatchObject({ open: 1, shown: 1 });
    expect(h.states.at(-1)).toMatchObject({ id: 'n1', failed: false });

    again.remove();
    await h.run(1200);
    expect(h.named('canvas_webview_action').map((c) => c.args)).toEqual([{ id: 'n1', action: 'close' }]);
    expect(h.c.stats().anchors).toBe(0);
  });

  it('closes a view hidden for more than five minutes and makes it again when it is shown', async () => {
    canvas();
    const h = harness();
    await h.start();
    await h.run(200);
    document.querySelector('.qlm-canvas').classList.add('qlm-canvas-hidden');
    await h.run(299000, 1000);
    expect(h.named('canvas_webview_action')).toHaveLength(0);
    await h.run(3000, 1000);
    expect(h.named('canvas_webview_action')).toHaveLength(1);
    document.querySelector('.qlm-canvas').classList.remove('qlm-canvas-hidden');
    await h.run(200);
    expect(h.named('canvas_webview_ensure')).toHaveLength(2);
  });

  it('reports page loads, marks a page failed after 15 s without "finished", and re-creates a view the host lost', async () => {
    canvas();
    let gone = false;
    const h = harness({ canvas_webview_bounds: () => !gone });
    await h.start();
    await h.run(200);
    h.listeners['cwv-page']({ event: 'cwv-page', payload: { id: 'n1', kind: 'started', url: 'https://a.example/x' } });
    expect(h.states.at(-1)).toMatchObject({ id: 'n1', loading: true, failed: false, url: 'https://a.example/x' });
    h.listeners['cwv-page']({ event: 'cwv-page', payload: { id: 'n1', kind: 'finished', url: 'https://a.example/y' } });
    expect(h.states.at(-1)).toMatchObject({ id: 'n1', loading: false, failed: false, url: 'https://a.example/y' });

    canvas({ id: 'n3' });
    const h3 = harness();
    await h3.start();
    await h3.run(200);
    moveCard(1, 0); // keeps pushes going
    await h3.run(15200, 200);
    expect(h3.states.at(-1)).toMatchObject({ id: 'n3', failed: true, loading: false });

    // The host answers a move with false: the view is gone; it is made again.
    gone = true;
    canvas();
    const h4 = harness({ canvas_webview_bounds: () => false });
    await h4.start();
    await h4.run(200);
    moveCard(30, 0);
    await h4.run(200);
    expect(h4.named('canvas_webview_ensure').length).toBe(2);
  });
});
