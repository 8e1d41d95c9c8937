// File bytes between the page and the real host without the command channel:
// reads from the page's own scheme (the start's key in a header), writes as
// the page's blob addresses saved by the engine beside the target and
// renamed over it. What callers see stays the page API's: the same bytes and
// the same refusal texts. Proven here on the real host:
//   - the bytes really take that path (no multi-megabyte message crosses the
//     channel) and come back exact, in both directions and when appended, as
//     do large call arguments and answers (a kept answer is read once, with
//     the key only);
//   - every escape form of a path, sent as a raw request with the key or
//     through the page API, is refused and nothing outside the data
//     directory is touched; a request without the key, with another one, or
//     another method, is refused with no content;
//   - a blob address of another origin is not written; a page of another
//     origin (a sandboxed frame) and a child web view read nothing;
//   - a write cut by a kill of the host leaves the old file whole, and the
//     next start sweeps the staging file away.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { startApp, startXvfb } from '../lib/desktop.mjs';
import { servePages, childTarget } from '../lib/child-pages.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Everything below a folder: type, size and digest, link targets.
function treeState(root) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isSymbolicLink()) out[p] = 'link:' + fs.readlinkSync(p);
      else if (e.isDirectory()) { out[p] = 'dir'; walk(p); } else out[p] = 'file:' + crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    }
  };
  walk(root);
  return out;
}

// In the page: byte helpers, a record of what crosses the channel, and a
// way to learn the key the page API sends (as the page itself could).
const PAGE_HELPERS = `(() => {
  if (window.__fc) return true;
  const sent = [];
  const received = [];
  const t = window.qt.webChannelTransport;
  const send = t.send.bind(t);
  t.send = (m) => { sent.push(typeof m === 'string' ? m.length : JSON.stringify(m).length); return send(m); };
  const on = t.onmessage;
  t.onmessage = (m) => { received.push(typeof m.data === 'string' ? m.data.length : JSON.stringify(m.data).length); return on(m); };
  // The path of every request the page opens on its own scheme, to tell a
  // read served as bytes from one that fell back to the channel.
  const opened = [];
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    try { opened.push(new URL(url, location.href).pathname.split('/').slice(0, 2).join('/')); } catch { opened.push(String(url)); }
    return open.call(this, method, url, ...rest);
  };
  const pattern = (n, seed) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (seed * 131 + i * 7 + (i >> 12)) & 255; return b; };
  const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
  const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
  let key = null;
  const learnKey = async (file) => {
    const orig = XMLHttpRequest.prototype.setRequestHeader;
    XMLHttpRequest.prototype.setRequestHeader = function (n, v) { if (/^x-orvelle-file$/i.test(n)) key = v; return orig.call(this, n, v); };
    try { await window.__ORVELLE__.fs.readFile(file); } finally { XMLHttpRequest.prototype.setRequestHeader = orig; }
    return !!key;
  };
  // A raw request of the page's own scheme: status and byte count (0 and
  // 'error' for a refusal).
  const raw = (address, { withKey = true, otherKey = false, method = 'GET' } = {}) => new Promise((resolve) => {
    const x = new XMLHttpRequest();
    // An address the engine will not even send is refused as well.
    try { x.open(method, address); } catch (e) { resolve({ status: 0, error: true, unsent: String(e.message) }); return; }
    if (withKey) x.setRequestHeader('X-Orvelle-File', otherKey ? 'f'.repeat(64) : key);
    x.responseType = 'arraybuffer';
    x.onload = () => resolve({ status: x.status, bytes: x.response ? x.response.byteLength : 0 });
    x.onerror = () => resolve({ status: x.status, error: true });
    x.send();
  });
  window.__fc = { sent, received, opened, pattern, same, settle, learnKey, raw };
  return true;
})()`;

describe('the byte path to files in the desktop host', () => {
  let app;
  let data;
  let outside;
  let pages;
  beforeAll(async () => {
    pages = await servePages();
    app = await startApp({ name: 'file-channel', timeoutMs: 90000 });
    data = await app.storeReady({ timeoutMs: 90000 });
    outside = path.join(app.home, 'outside');
    fs.mkdirSync(path.join(outside, 'dir'), { recursive: true });
    fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret');
    fs.mkdirSync(path.join(data, 'fc', 'sub'), { recursive: true });
    fs.writeFileSync(path.join(data, 'fc', 'sub', 'in.bin'), 'inside');
    fs.writeFileSync(path.join(data, 'fc', 'empty.bin'), '');
    // The page's pattern (seed 4) of 5,000,000 bytes.
    fs.writeFileSync(path.join(data, 'fc', 'large.bin'), Uint8Array.from({ length: 5000000 }, (_, i) => (4 * 131 + i * 7 + (i >> 12)) & 255));
    fs.symlinkSync(outside, path.join(data, 'fc', 'link-dir-out'));
    fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(data, 'fc', 'link-file-out'));
    fs.symlinkSync(path.join(data, 'fc', 'sub', 'in.bin'), path.join(data, 'fc', 'link-file-in'));
    await app.eval(PAGE_HELPERS);
    expect(await app.eval(`__fc.learnKey(${JSON.stringify(path.join(data, 'fc', 'sub', 'in.bin'))})`)).toBe(true);
  });
  afterAll(async () => {
    await app?.stop();
    await pages?.close();
  });

  test('bytes cross exact, appended too, without a large message on the channel; answers and texts stay the same', async () => {
    const f = path.join(data, 'fc', 'big.bin');
    const r = await app.eval(`(async () => {
      const fsApi = window.__ORVELLE__.fs;
      const a = __fc.pattern(3000000, 1), b = __fc.pattern(200000, 2);
      const from = __fc.sent.length;
      const wrote = await fsApi.writeFile(${JSON.stringify(f)}, a);
      const appended = await fsApi.writeFile(${JSON.stringify(f)}, b, { append: true });
      const receivedFrom = __fc.received.length;
      const readVia = [];
      const read = async (file) => {
        const from = __fc.opened.length;
        const bytes = await fsApi.readFile(file);
        readVia.push(__fc.opened.slice(from));
        return bytes;
      };
      const back = await read(${JSON.stringify(f)});
      const empty = await read(${JSON.stringify(path.join(data, 'fc', 'empty.bin'))});
      const large = await read(${JSON.stringify(path.join(data, 'fc', 'large.bin'))});
      const largestReceived = Math.max(0, ...__fc.received.slice(receivedFrom));
      const text = await fsApi.writeTextFile(${JSON.stringify(f + '.txt')}, '星野'.repeat(150000));
      const b64 = await fsApi.writeBase64(${JSON.stringify(f + '.b64')}, btoa(Array.from(__fc.pattern(300000, 3), (c) => String.fromCharCode(c)).join('')));
      const largest = Math.max(...__fc.sent.slice(from));
      const whole = new Uint8Array(a.length + b.length); whole.set(a); whole.set(b, a.length);
      return { wrote, appended, text, b64, same: __fc.same(back, whole), largest, readVia, largestReceived,
        empty: empty instanceof Uint8Array ? empty.length : String(empty), large: __fc.same(large, __fc.pattern(5000000, 4)),
        missing: await __fc.settle(fsApi.readFile(${JSON.stringify(path.join(data, 'fc', 'missing.bin'))})),
        outsideRead: await __fc.settle(fsApi.readFile(${JSON.stringify(path.join(outside, 'secret.txt'))})),
        outsideWrite: await __fc.settle(fsApi.writeFile(${JSON.stringify(path.join(outside, 'new.bin'))}, a)),
        notBytes: await __fc.settle(fsApi.writeFile(${JSON.stringify(f)}, 'text')),
      };
    })()`, { timeoutMs: 60000 });
    expect(r).toMatchObject({ wrote: null, appended: null, text: null, b64: null, same: true });
    // Each call is a short message; the bytes went another way.
    expect(r.largest).toBeLessThan(4096);
    // Every read was answered by the file's address, none by the channel;
    // the one of several megabytes was asked again to be taken whole.
    expect(r.readVia).toEqual([['/_file'], ['/_file'], ['/_file', '/_file']]);
    expect(r.largestReceived).toBeLessThan(4096);
    expect(r.empty).toBe(0);
    expect(r.large).toBe(true);
    expect(fs.readFileSync(f + '.txt', 'utf8')).toBe('星野'.repeat(150000));
    expect(fs.statSync(f + '.b64').size).toBe(300000);
    expect(fs.statSync(f).mode & 0o777).toBe(0o600);
    expect(r.missing).toEqual({ ok: false, e: `无法读取文件：${path.join(data, 'fc', 'missing.bin')}（No such file or directory）` });
    expect(r.outsideRead).toEqual({ ok: false, e: `路径不在允许的范围内：${path.join(outside, 'secret.txt')}` });
    expect(r.outsideWrite).toEqual({ ok: false, e: `路径不在允许的范围内：${path.join(outside, 'new.bin')}` });
    expect(r.notBytes).toEqual({ ok: false, e: 'writeFile expects bytes' });
    expect(fs.existsSync(path.join(outside, 'new.bin'))).toBe(false);
    // No staging file stays behind.
    expect(fs.readdirSync(path.join(data, 'fc')).filter((n) => n.startsWith('.orvelle-'))).toEqual([]);
  });

  test('a Blob made of other Blobs is written as it is: pieces appended unsynced, then a synced last one, exact', async () => {
    const f = path.join(data, 'fc', 'pieces.zip');
    const r = await app.eval(`(async () => {
      const fsApi = window.__ORVELLE__.fs;
      const a = __fc.pattern(3000000, 5), b = __fc.pattern(1000000, 6), c = __fc.pattern(70000, 7);
      const first = new Blob([new Uint8Array([1, 2]), new Blob([a]), new Blob([b])]);
      const wrote = await fsApi.writeBlob(${JSON.stringify(f)}, first, { sync: false });
      const appended = await fsApi.writeBlob(${JSON.stringify(f)}, new Blob([new Blob([c])]), { append: true, sync: false });
      const last = await fsApi.writeBlob(${JSON.stringify(f)}, new Blob([new Uint8Array([9])]), { append: true });
      const back = await fsApi.readFile(${JSON.stringify(f)});
      const whole = new Uint8Array(2 + a.length + b.length + c.length + 1);
      whole.set([1, 2]); whole.set(a, 2); whole.set(b, 2 + a.length); whole.set(c, 2 + a.length + b.length); whole[whole.length - 1] = 9;
      return { wrote, appended, last, same: __fc.same(back, whole),
        outside: await __fc.settle(fsApi.writeBlob(${JSON.stringify(path.join(outside, 'blob.bin'))}, first)),
        notBlob: await __fc.settle(fsApi.writeBlob(${JSON.stringify(f)}, a)),
      };
    })()`, { timeoutMs: 60000 });
    expect(r).toMatchObject({ wrote: null, appended: null, last: null, same: true });
    expect(r.outside).toEqual({ ok: false, e: `路径不在允许的范围内：${path.join(outside, 'blob.bin')}` });
    expect(r.notBlob).toEqual({ ok: false, e: 'writeBlob expects a Blob' });
    expect(fs.existsSync(path.join(outside, 'blob.bin'))).toBe(false);
    expect(fs.readdirSync(path.join(data, 'fc')).filter((n) => n.startsWith('.orvelle-'))).toEqual([]);
  });

  test('the host names a file\'s size and CRC-32 and appends bytes and whole files to another, exact; a changed or outside file is refused', async () => {
    const src = path.join(data, 'fc', 'src.png');
    const out = path.join(data, 'fc', 'appended.zip');
    const bytes = Buffer.alloc(3 * 1048576 + 7);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
    fs.writeFileSync(src, bytes);
    const r = await app.eval(`(async () => {
      const fsApi = window.__ORVELLE__.fs;
      const from = { sent: __fc.sent.length };
      const c = await fsApi.crc32(${JSON.stringify(src)});
      const first = await fsApi.appendParts(${JSON.stringify(out)}, [new Uint8Array([1, 2]), { from: ${JSON.stringify(src)}, size: c.size, crc: c.crc }], { sync: false });
      const last = await fsApi.appendParts(${JSON.stringify(out)}, [new Uint8Array([9])]);
      const sent = __fc.sent.slice(from.sent);
      return { c, first, last, largest: Math.max(...sent),
        changed: await __fc.settle(fsApi.appendParts(${JSON.stringify(out)}, [{ from: ${JSON.stringify(src)}, size: c.size + 1 }])),
        badCrc: await __fc.settle(fsApi.appendParts(${JSON.stringify(out)}, [{ from: ${JSON.stringify(src)}, size: c.size, crc: (c.crc ^ 1) >>> 0 }])),
        outsideFrom: await __fc.settle(fsApi.appendParts(${JSON.stringify(out)}, [{ from: ${JSON.stringify(path.join(outside, 'secret.txt'))}, size: 6 }])),
        outsideTo: await __fc.settle(fsApi.appendParts(${JSON.stringify(path.join(outside, 'x.zip'))}, [new Uint8Array([1])])),
        outsideCrc: await __fc.settle(fsApi.crc32(${JSON.stringify(path.join(outside, 'secret.txt'))})),
      };
    })()`, { timeoutMs: 60000 });
    expect(r.c).toEqual({ size: bytes.length, crc: zlib.crc32(bytes) });
    expect(r).toMatchObject({ first: null, last: null });
    // the file's bytes never crossed the channel
    expect(r.largest).toBeLessThan(4096);
    expect(r.changed).toEqual({ ok: false, e: `读取文件失败：${src}（文件已改变）` });
    expect(r.badCrc.ok).toBe(false);
    expect(r.outsideFrom).toEqual({ ok: false, e: `路径不在允许的范围内：${path.join(outside, 'secret.txt')}` });
    expect(r.outsideTo).toEqual({ ok: false, e: `路径不在允许的范围内：${path.join(outside, 'x.zip')}` });
    expect(r.outsideCrc).toEqual({ ok: false, e: `路径不在允许的范围内：${path.join(outside, 'secret.txt')}` });
    // what was refused appended nothing
    expect(fs.readFileSync(out).equals(Buffer.concat([Buffer.from([1, 2]), bytes, Buffer.from([9])]))).toBe(true);
    expect(fs.statSync(out).mode & 0o777).toBe(0o600);
    expect(fs.existsSync(path.join(outside, 'x.zip'))).toBe(false);
  });

  test('large call arguments and answers cross as bytes too, exact, and a kept answer is read once, with the key only', async () => {
    const f = path.join(data, 'fc', 'large.txt');
    const text = '星野绘台 ✓ "quoted" \\ back\n'.repeat(20000);
    fs.writeFileSync(f, text);
    const r = await app.eval(`(async () => {
      const api = window.__ORVELLE__;
      const from = { sent: __fc.sent.length, received: __fc.received.length };
      const read = await api.fs.readTextFile(${JSON.stringify(f)});
      const clip = 'clipboard ' + '剪贴板'.repeat(150000);
      await api.core.invoke('clipboard_write_text', { text: clip });
      const back = await api.core.invoke('clipboard_read_text', {});
      const emitted = await api.event.emit('qlm-fc-large', { big: 'x'.repeat(400000) });
      return { read: read === ${JSON.stringify(text)}, clip: back === clip, emitted,
        largestSent: Math.max(...__fc.sent.slice(from.sent)), largestReceived: Math.max(...__fc.received.slice(from.received)) };
    })()`, { timeoutMs: 60000 });
    expect(r).toMatchObject({ read: true, clip: true, emitted: null });
    expect(r.largestSent).toBeLessThan(4096);
    expect(r.largestReceived).toBeLessThan(4096);
    // A kept answer: its token is read once, and only with the key.
    const kept = await app.eval(`(async () => {
      const tokens = [];
      const t = window.qt.webChannelTransport;
      const on = t.onmessage;
      t.onmessage = (m) => { try { const d = typeof m.data === 'string' ? JSON.parse(m.data) : m.data; if (d && d.args && d.args.length === 2 && typeof d.args[1] === 'string' && /^[0-9a-f]{64}$/.test(d.args[1])) tokens.push(d.args[1]); } catch {} return on(m); };
      const got = await window.__ORVELLE__.fs.readTextFile(${JSON.stringify(f)});
      t.onmessage = on;
      const address = '/_answer/' + tokens[0];
      return { got: got.length, tokens: tokens.length, again: await __fc.raw(address), other: await __fc.raw('/_answer/' + 'a'.repeat(64)),
        withoutKey: await __fc.raw('/_answer/' + tokens[0], { withKey: false }) };
    })()`, { timeoutMs: 60000 });
    expect(kept.tokens).toBe(1);
    expect(kept.got).toBe(text.length);
    for (const refused of [kept.again, kept.other, kept.withoutKey]) expect(refused).toMatchObject({ status: 0, error: true });
  });

  test('every escape form is refused on both ends and nothing outside the data directory changes', async () => {
    const fc = path.join(data, 'fc');
    const enc = (p) => '/_file/' + encodeURIComponent(p);
    const forms = [
      ['parent steps', fc + '/sub/../../../../outside/secret.txt'],
      ['parent steps out of the home', fc + '/../../../outside/secret.txt'],
      ['an absolute path outside', path.join(outside, 'secret.txt')],
      ['a system file', '/etc/passwd'],
      ['a folder link out', fc + '/link-dir-out/secret.txt'],
      ['a file link out', fc + '/link-file-out'],
      ['a NUL byte', fc + '/sub/in.bin\u0000/../../../../outside/secret.txt'],
      ['an over-long name', fc + '/' + 'a'.repeat(256)],
      ['an over-long path', fc + ('/' + 'b'.repeat(200)).repeat(30)],
    ];
    // Addresses the page's encoder never makes: raw steps, encoded steps
    // and separators, doubled encoding, a bare or broken escape.
    const addresses = [
      ['raw parent steps', '/_file/' + encodeURIComponent(fc) + '/../../../outside/secret.txt'],
      ['encoded parent steps', '/_file/' + encodeURIComponent(fc) + '%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Foutside%2Fsecret.txt'],
      ['doubled encoding', '/_file/' + encodeURIComponent(fc) + '%252F..%252F..%252Foutside%252Fsecret.txt'],
      ['encoded NUL', '/_file/' + encodeURIComponent(fc + '/sub/in.bin') + '%00'],
      ['a broken escape', '/_file/' + encodeURIComponent(fc + '/sub/in.bin') + '%2'],
      ['a relative path', '/_file/' + encodeURIComponent('outside/secret.txt')],
      ['an empty path', '/_file/'],
      ['an encoded outside path with a trailing dot segment', enc(path.join(outside, 'secret.txt')) + '/.'],
    ];
    const snapshot = () => ({ outside: treeState(outside), home: fs.readdirSync(app.home).sort(),
      passwd: crypto.createHash('sha256').update(fs.readFileSync('/etc/passwd')).digest('hex') });
    const before = snapshot();
    const r = await app.eval(`(async () => {
      const forms = ${JSON.stringify(forms)}, addresses = ${JSON.stringify(addresses)};
      const fsApi = window.__ORVELLE__.fs;
      const out = [];
      const big = __fc.pattern(100000, 9);
      for (const [label, p] of forms) {
        out.push([label, 'raw', await __fc.raw(${JSON.stringify('/_file/')} + encodeURIComponent(p))]);
        out.push([label, 'read', await __fc.settle(fsApi.readFile(p))]);
        // A system file is only read: were its refusal ever to fail, the
        // machine running the test would lose it.
        if (p === '/etc/passwd') continue;
        out.push([label, 'write', await __fc.settle(fsApi.writeFile(p, big))]);
        out.push([label, 'append', await __fc.settle(fsApi.writeFile(p, big, { append: true }))]);
      }
      for (const [label, a] of addresses) out.push([label, 'raw', await __fc.raw(a)]);
      return out;
    })()`, { timeoutMs: 120000 });
    for (const [label, how, res] of r) {
      if (how === 'raw') expect(res, `${label} (${how})`).toMatchObject({ status: 0, error: true });
      else {
        expect(res.ok, `${label} (${how})`).toBe(false);
        expect(res.e, `${label} (${how})`).toMatch(/不在允许的范围内|路径不能包含空字符|文件名过长|路径过长/);
      }
    }
    expect(snapshot()).toEqual(before);
    // A link that stays inside is an ordinary path.
    expect(await app.eval(`__fc.raw(${JSON.stringify(enc(path.join(fc, 'link-file-in')))})`)).toEqual({ status: 200, bytes: 6 });
  });

  test('without the key, with another key or another method, nothing is answered', async () => {
    const inside = '/_file/' + encodeURIComponent(path.join(data, 'fc', 'sub', 'in.bin'));
    const r = await app.eval(`(async () => [
      await __fc.raw(${JSON.stringify(inside)}),
      await __fc.raw(${JSON.stringify(inside)}, { withKey: false }),
      await __fc.raw(${JSON.stringify(inside)}, { otherKey: true }),
      await __fc.raw(${JSON.stringify(inside)}, { method: 'POST' }),
      await __fc.raw(${JSON.stringify(inside)}, { method: 'HEAD' }),
    ])()`);
    expect(r[0]).toEqual({ status: 200, bytes: 6 });
    for (const refused of r.slice(1)) expect(refused).toEqual({ status: 0, error: true });
  });

  test('a frame of another origin reads nothing, with the key; its blob address, or any but the page\'s own, is never written', async () => {
    const target = path.join(data, 'fc', 'foreign.bin');
    fs.writeFileSync(target, 'old');
    const inside = 'orvelle://app/_file/' + encodeURIComponent(path.join(data, 'fc', 'sub', 'in.bin'));
    const key = await app.eval(`(async () => { let k; const o = XMLHttpRequest.prototype.setRequestHeader; XMLHttpRequest.prototype.setRequestHeader = function (n, v) { k = v; return o.call(this, n, v); }; try { await window.__ORVELLE__.fs.readFile(${JSON.stringify(path.join(data, 'fc', 'sub', 'in.bin'))}); } finally { XMLHttpRequest.prototype.setRequestHeader = o; } return k; })()`);
    // A sandboxed frame of the page has an origin of its own ("null").
    const contexts = [];
    const onContext = (e) => contexts.push(e.context);
    app.client.on('Runtime.executionContextCreated', onContext);
    await app.eval(`(() => { const f = document.createElement('iframe'); f.id = 'fc-frame'; f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = '<!doctype html><p>frame</p>'; document.body.appendChild(f); return true; })()`);
    const until = Date.now() + 60000;
    while (!contexts.some((c) => c.origin !== 'orvelle://app') && Date.now() < until) await sleep(50);
    app.client.removeListener('Runtime.executionContextCreated', onContext);
    const ctx = contexts.find((c) => c.origin !== 'orvelle://app');
    expect(ctx).toBeTruthy();
    const inFrame = async (expression) => {
      const r = await app.client.Runtime.evaluate({ contextId: ctx.id, expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.text);
      return r.result.value;
    };
    const frame = await inFrame(`new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', ${JSON.stringify(inside)});
      x.setRequestHeader('X-Orvelle-File', ${JSON.stringify(key)});
      x.responseType = 'arraybuffer';
      const blob = URL.createObjectURL(new Blob([new Uint8Array(100000).fill(7)]));
      const done = (read) => resolve({ origin: location.origin, read, blob, api: typeof window.__ORVELLE__, channel: typeof window.qt });
      x.onload = () => done('status ' + x.status + ' bytes ' + (x.response ? x.response.byteLength : 0));
      x.onerror = () => done('refused');
      x.send();
    })`);
    expect(frame).toMatchObject({ origin: 'null', read: 'refused', api: 'undefined', channel: 'undefined' });
    expect(frame.blob).toMatch(/^blob:null\//);
    await app.eval(`(document.getElementById('fc-frame').remove(), true)`);
    // The page API is handed a blob address that is not the page's own.
    const writes = await app.eval(`(async () => {
      const write = async (address) => {
        const orig = URL.createObjectURL;
        URL.createObjectURL = () => address;
        try { return await __fc.settle(window.__ORVELLE__.fs.writeFile(${JSON.stringify(target)}, new Uint8Array(100000).fill(9))); }
        finally { URL.createObjectURL = orig; }
      };
      return [await write(${JSON.stringify(frame.blob)}), await write('blob:https://example.com/1072b30f-fe3b-4ebb-b8f7-e01f07aa77b6'),
        await write('blob:orvelle://app/../1072b30f-fe3b-4ebb-b8f7-e01f07aa77'), await write('file:///etc/passwd')];
    })()`, { timeoutMs: 60000 });
    for (const w of writes) expect(w).toEqual({ ok: false, e: 'invalid option `url`: expected a blob address of the page' });
    expect(fs.readFileSync(target, 'utf8')).toBe('old');
    expect(fs.readdirSync(path.join(data, 'fc')).filter((n) => n.startsWith('.orvelle-'))).toEqual([]);
  });

  test('a child web view reads nothing through the address, with the key or without', async () => {
    const inside = 'orvelle://app/_file/' + encodeURIComponent(path.join(data, 'fc', 'sub', 'in.bin'));
    const key = await app.eval('(async () => { let k; const o = XMLHttpRequest.prototype.setRequestHeader; XMLHttpRequest.prototype.setRequestHeader = function (n, v) { k = v; return o.call(this, n, v); }; try { await window.__ORVELLE__.fs.readFile(' + JSON.stringify(path.join(data, 'fc', 'sub', 'in.bin')) + '); } finally { XMLHttpRequest.prototype.setRequestHeader = o; } return k; })()');
    expect(await app.invoke('canvas_webview_ensure', { id: 'fc1', url: pages.url('a.html'), x: 10, y: 20, w: 200, h: 150, ox: 0, oy: 0 })).toEqual({ ok: true, value: true });
    const child = await childTarget(app, pages.url('a.html'));
    try {
      // The target is listed while its page may still be committing: wait
      // for the loaded page (an evaluation meanwhile may lose its context).
      for (const until = Date.now() + 60000; ;) {
        const ready = await child.eval('document.readyState').catch(() => null);
        if (ready === 'complete' || Date.now() > until) break;
        await sleep(100);
      }
      const got = await child.eval(`Promise.all([true, false].map((withKey) => new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.open('GET', ${JSON.stringify(inside)});
        if (withKey) x.setRequestHeader('X-Orvelle-File', ${JSON.stringify(key)});
        x.onload = () => resolve('status ' + x.status);
        x.onerror = () => resolve('refused');
        x.send();
      })))`);
      expect(got).toEqual(['refused', 'refused']);
      expect(await child.eval(`fetch(${JSON.stringify(inside)}).then(() => 'fetched', () => 'refused')`)).toBe('refused');
      // Nor can it hand the host a blob to write: it has no page API and no channel.
      expect(await child.eval('[typeof window.__ORVELLE__, typeof window.qt]')).toEqual(['undefined', 'undefined']);
    } finally {
      await child.close();
      await app.invoke('canvas_webview_close_all');
    }
  });
});

// The bytes of version v of the kill test's file: its first four bytes say
// which version it is, and every other byte follows from v.
const KILL_SIZE = 12 * 1048576;
const PAGE_VERSION = `(v) => { const b = new Uint8Array(${KILL_SIZE}); const w = new Uint32Array(b.buffer); for (let i = 0; i < w.length; i++) w[i] = (v * 2654435761 + i * 40503) >>> 0; w[0] = v; return b; }`;
function versionBytes(v) {
  const b = Buffer.alloc(KILL_SIZE);
  for (let i = 0; i < KILL_SIZE / 4; i++) b.writeUInt32LE(((v * 2654435761 + i * 40503) >>> 0), i * 4);
  b.writeUInt32LE(v >>> 0, 0);
  return b;
}

describe('a write cut by a kill of the host', () => {
  test('leaves the old file whole, each round; the next start sweeps the staging file', async () => {
    const xvfb = await startXvfb();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-fc-kill-'));
    const digests = new Map();
    const digestOf = (v) => { if (!digests.has(v)) digests.set(v, crypto.createHash('sha256').update(versionBytes(v)).digest('hex')); return digests.get(v); };
    let acked = 0;
    let version = 0;
    try {
      for (let round = 0; round < 5; round++) {
        const app = await startApp({ home, display: xvfb.display, name: 'file-channel-kill', timeoutMs: 90000 });
        let file;
        try {
          const dir = await app.storeReady({ timeoutMs: 90000 });
          file = path.join(dir, 'export', 'whole.bin');
          fs.mkdirSync(path.dirname(file), { recursive: true });
          if (round === 0) {
            version += 1;
            await app.eval(`window.__ORVELLE__.fs.writeFile(${JSON.stringify(file)}, (${PAGE_VERSION})(${version}))`, { timeoutMs: 60000 });
            acked = version;
          } else {
            // The killed start's staging files are gone after a write.
            await app.eval(`window.__ORVELLE__.fs.writeFile(${JSON.stringify(path.join(path.dirname(file), 'probe.bin'))}, new Uint8Array(70000))`, { timeoutMs: 60000 });
            expect(fs.readdirSync(path.dirname(file)).filter((n) => n.startsWith('.orvelle-'))).toEqual([]);
          }
          // Writes one version after another; each answer is recorded in the page.
          const first = version + 1;
          await app.eval(`(() => {
            window.__acked = 0;
            (async () => {
              for (let v = ${first}; ; v++) {
                const bytes = (${PAGE_VERSION})(v);
                window.__writing = v;
                await window.__ORVELLE__.fs.writeFile(${JSON.stringify(file)}, bytes);
                window.__acked = v;
              }
            })();
            return true;
          })()`);
          await sleep(200 + Math.floor(Math.random() * 800));
          const before = await app.eval('({ acked: window.__acked, writing: window.__writing })');
          // The kill lands while a write's bytes are on their way: once its
          // staging file is there, after a random further moment.
          const staging = () => fs.readdirSync(path.dirname(file)).some((n) => n.startsWith('.orvelle-'));
          let seen = false;
          for (const until = Date.now() + 60000; !seen && Date.now() < until;) {
            seen = staging();
            if (!seen) await sleep(1);
          }
          expect(seen).toBe(true);
          await sleep(Math.floor(Math.random() * 40));
          app.proc.kill('SIGKILL');
          await app.exited;
          acked = Math.max(acked, before.acked);
          version = Math.max(version, before.writing + 10);
        } finally {
          await app.stop({ how: 'kill', keepHome: true });
        }
        // The file is one whole version, at least the last one answered.
        const got = fs.readFileSync(file);
        expect(got.length).toBe(KILL_SIZE);
        const v = got.readUInt32LE(0);
        expect(v).toBeGreaterThanOrEqual(acked);
        expect(crypto.createHash('sha256').update(got).digest('hex')).toBe(digestOf(v));
      }
    } finally {
      await xvfb.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 600000);
});

// Version v of a 50 MB file, made the same way in the page and here.
const BIG_SIZE = 50 * 1048576;
const PAGE_BIG = `(v) => { const b = new Uint8Array(${BIG_SIZE}); const w = new Uint32Array(b.buffer); for (let i = 0; i < w.length; i++) w[i] = (Math.imul(v, 2246822519) + Math.imul(i, 3266489917)) >>> 0; return b; }`;
function bigDigest(v) {
  const h = crypto.createHash('sha256');
  const chunk = Buffer.alloc(1048576);
  for (let at = 0; at < BIG_SIZE / 4;) {
    const n = chunk.length / 4;
    for (let j = 0; j < n; j++, at++) chunk.writeUInt32LE((Math.imul(v, 2246822519) + Math.imul(at, 3266489917)) >>> 0, j * 4);
    h.update(chunk);
  }
  return h.digest('hex');
}

describe('a 50 MB write cut by a kill of the host', () => {
  test('leaves no file or the whole file under a new name, and the old file or the whole new one under a replaced name', async () => {
    const xvfb = await startXvfb();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-fc-kill50-'));
    const old = crypto.randomBytes(1048576);
    const digestOld = crypto.createHash('sha256').update(old).digest('hex');
    try {
      for (let round = 1; round <= 2; round++) {
        const app = await startApp({ home, display: xvfb.display, name: 'file-channel-kill50', timeoutMs: 90000 });
        let dir;
        try {
          dir = path.join(await app.storeReady({ timeoutMs: 90000 }), 'export-' + round);
          fs.mkdirSync(dir, { recursive: true });
          fs.writeFileSync(path.join(dir, 'old.bin'), old);
          // The bytes are made first, so that both writes start at once. The
          // kill lands once a staging file is seen. On a machine so busy that
          // both writes end before a look at the folder finds one, the same
          // bytes are written again: what each name may hold after the kill
          // is the same.
          await app.eval(`(() => { const make = ${PAGE_BIG}; window.__big = [make(${round}), make(${round + 10})]; return true; })()`);
          const write = `(() => {
            const fsApi = window.__ORVELLE__.fs;
            const answers = window.__answers = [];
            const note = (name) => [() => answers.push(name + ' ok'), (e) => answers.push(name + ' failed: ' + e)];
            fsApi.writeFile(${JSON.stringify(path.join(dir, 'new.bin'))}, window.__big[0]).then(...note('new.bin'));
            fsApi.writeFile(${JSON.stringify(path.join(dir, 'old.bin'))}, window.__big[1]).then(...note('old.bin'));
            return true;
          })()`;
          let seen = false;
          for (let attempt = 1; !seen; attempt++) {
            expect(attempt, 'writes started before a staging file was seen').toBeLessThanOrEqual(20);
            const started = app.eval(write);
            let answers = [];
            let asking = null;
            for (const until = Date.now() + 60000; Date.now() < until && answers.length < 2;) {
              seen = fs.readdirSync(dir).some((n) => n.startsWith('.orvelle-'));
              if (seen) break;
              if (!asking) {
                asking = app.eval('window.__answers ? window.__answers.slice() : []')
                  .then((a) => { answers = a; }, () => {}).finally(() => { asking = null; });
              }
              await sleep(1);
            }
            await started;
            if (!seen) expect([...answers].sort()).toEqual(['new.bin ok', 'old.bin ok']);
          }
          await sleep((round - 1) * 60);
          app.proc.kill('SIGKILL');
          await app.exited;
        } finally {
          await app.stop({ how: 'kill', keepHome: true });
        }
        const digest = (f) => crypto.createHash('sha256').update(fs.readFileSync(f)).digest('hex');
        const fresh = path.join(dir, 'new.bin');
        if (fs.existsSync(fresh)) expect(digest(fresh)).toBe(bigDigest(round));
        expect([digestOld, bigDigest(round + 10)]).toContain(digest(path.join(dir, 'old.bin')));
      }
    } finally {
      await xvfb.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 300000);
});
