import { describe, test, expect } from 'vitest';
import { createHash } from 'node:crypto';
import './file-store-codec.js';

const C = () => globalThis.QLMStorageFileCodec;

describe('content names', () => {
  test('sha16 is the first 8 bytes of SHA-256 in hex; FNV-1a without a digest', async () => {
    const bytes = new TextEncoder().encode('hello');
    expect(await C().sha16(bytes)).toBe(createHash('sha256').update('hello').digest('hex').slice(0, 16));
    // FNV-1a 32 of "a" is 0xe40c292c; of nothing the offset basis.
    expect(C().fnv1a(new TextEncoder().encode('a'))).toBe('fe40c292c');
    expect(C().fnv1a(new Uint8Array(0))).toBe('f811c9dc5');
    const subtle = globalThis.crypto.subtle;
    const saved = Object.getOwnPropertyDescriptor(globalThis.crypto, 'subtle');
    try {
      Object.defineProperty(globalThis.crypto, 'subtle', { configurable: true, value: undefined });
      expect(await C().sha16(new TextEncoder().encode('a'))).toBe('fe40c292c');
    } finally {
      if (saved) Object.defineProperty(globalThis.crypto, 'subtle', saved);
      else Object.defineProperty(globalThis.crypto, 'subtle', { configurable: true, value: subtle });
    }
  });

  test.each([
    ['image/jpeg', 'jpg'], ['IMAGE/JPG', 'jpg'], ['image/webp', 'webp'], ['image/gif', 'gif'],
    ['image/svg+xml', 'svg'], ['image/avif', 'avif'], ['application/octet-stream', 'png'], ['', 'png'],
  ])('extension of %s is %s', (mime, ext) => expect(C().extOf(mime)).toBe(ext));

  test.each([
    ['out_orig_1', 'gallery'], ['out_1', 'thumbs'], ['imgblob_1', 'canvas'], ['https://a/b.png', 'legacy'],
    ['http://a', 'legacy'], ['ref_1', 'canvas'],
  ])('sub-folder of %s is %s', (key, sub) => expect(C().subFolderOf(key)).toBe(sub));
});

describe('data URLs and sniffing', () => {
  test('Base64 payloads decode exactly as atob reads them, and what atob refuses is refused', () => {
    // atob of the payload without white space as the reference: the same
    // bytes, or a refusal for both.
    const viaAtob = (b64) => { const bin = atob(b64.replace(/\s/g, '')); return Uint8Array.from(bin, (c) => c.charCodeAt(0)); };
    const cases = [];
    for (let n = 0; n <= 9; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 97 + n * 31 + 200) & 255);
      const b64 = Buffer.from(bytes).toString('base64');
      cases.push(b64, b64.replace(/=+$/, ''), b64.replace(/=$/, ''), ' ' + b64.slice(0, 2) + '\n\t' + b64.slice(2) + '\r\n');
    }
    cases.push('', '=', '==', '====', 'A', 'AB=', 'AB===', 'A=B=', 'ABC=D', 'AB==CD', 'AB*D', 'AB-_', 'ABC\u0100',
      'QUJD\u00a0RA==', 'QQ', 'QR==', 'QUI', 'QUJ=', '/+/+', '\ufeffQUJD');
    for (const b64 of cases) {
      let want;
      try { want = viaAtob(b64); } catch { want = 'refused'; }
      let got;
      try { got = C().dataUrlToBytes('data:image/png;base64,' + b64).bytes; } catch { got = 'refused'; }
      expect(got, JSON.stringify(b64)).toEqual(want);
    }
    // Every byte value, at every offset within a group.
    const all = Uint8Array.from({ length: 770 }, (_, i) => (i * 5 + (i >> 8)) & 255);
    for (const cut of [768, 769, 770]) {
      const part = all.subarray(0, cut);
      expect(C().dataUrlToBytes('data:image/png;base64,' + Buffer.from(part).toString('base64')).bytes).toEqual(part);
    }
  });

  test('a large payload round-trips through chunked Base64', () => {
    const bytes = new Uint8Array(100000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
    const url = C().bytesToDataUrl(bytes, 'image/webp');
    expect(url.startsWith('data:image/webp;base64,')).toBe(true);
    expect(url.slice(23)).toBe(Buffer.from(bytes).toString('base64'));
    const back = C().dataUrlToBytes(url);
    expect(back.mime).toBe('image/webp');
    expect(Buffer.from(back.bytes).equals(Buffer.from(bytes))).toBe(true);
    expect(C().bytesToDataUrl(new Uint8Array([1]), '')).toBe('data:image/png;base64,AQ==');
  });

  test('data URL forms', () => {
    expect(C().isDataUrl('data:,x')).toBe(true);
    expect(C().isDataUrl('data:image/png;base64,AA==')).toBe(true);
    expect(C().isDataUrl('hello')).toBe(false);
    expect(C().dataUrlToBytes('data:text/plain;charset=utf-8,%E4%BD%A0')).toEqual({ bytes: new TextEncoder().encode('你'), mime: 'text/plain' });
    expect(C().dataUrlToBytes('nope')).toBeNull();
  });

  test.each([
    [[0xff, 0xd8, 0xff], 'image/jpeg'],
    [[0x89, 0x50, 0x4e, 0x47], 'image/png'],
    [[0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x57, 0x45, 0x42, 0x50], 'image/webp'],
    [[0x47, 0x49, 0x46, 0x38], 'image/gif'],
    [[1, 2, 3], ''],
  ])('sniff %j → %s', (head, mime) => {
    const b = new Uint8Array(12);
    b.set(head);
    expect(C().sniffMime(b)).toBe(mime);
    expect(C().sniffMime(b.subarray(0, 11))).toBe('');
  });
});
