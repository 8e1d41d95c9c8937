import { describe, test, expect } from 'vitest';
import './image-blob-store.js';
import { QLMImageAdmit as A, QLMImageDedupe as D } from './image-admit.js';

describe('admission', () => {
  test.each([
    [{ name: 'a.HEIC' }, 'blocked', 'HEIC 照片浏览器解不了：iPhone「设置 → 相机 → 格式」选「兼容性最佳」，或先在相册里另存为 JPG'],
    [{ name: 'a.tiff', type: '' }, 'blocked', 'TIFF 浏览器解不了：先转成 PNG / JPG'],
    [{ name: 'scan.bin', type: 'image/tiff' }, 'blocked', 'scan.bin 的格式浏览器无法解码，请先转成 PNG / JPG'],
    [{ name: 'IMG.CR2' }, 'blocked', 'RAW 原片浏览器解不了：先导出成 JPG'],
    [{ name: 'a.txt', type: 'image/png' }, 'image', ''],
    [{ name: 'a.txt', type: 'text/plain' }, 'other', '暂不支持粘贴 / 拖入 a.txt（只接受 PNG、JPG、WebP、GIF、AVIF、BMP、SVG 图片）'],
    [{ name: ' photo.JPG ' }, 'image', ''],
    [{ name: '', type: 'application/pdf' }, 'other', '暂不支持粘贴 / 拖入 该文件（只接受 PNG、JPG、WebP、GIF、AVIF、BMP、SVG 图片）'],
    [{ name: 'x.psd' }, 'blocked', 'PSD 是分层工程文件：先在 PS/Affinity 里导出成 PNG'],
  ])('%j is %s', (file, kind, hint) => {
    expect(A.of(file)).toBe(kind);
    expect(A.why(file)).toBe(hint);
  });

  test('extOf takes 1 to 5 letters or digits after the last dot', () => {
    expect(A.extOf(' a.b.PNG ')).toBe('png');
    expect(A.extOf('a.toolong')).toBe('');
    expect(A.extOf('noext')).toBe('');
  });
});

describe('de-duplication', () => {
  const B = globalThis.QLMImageBlobStore;
  const IMG = 'data:image/png;base64,AQIDBA==';

  test('a data URL and the blob reference stored from it share one key', async () => {
    const store = B.create({ idb: { put: async () => true, get: async () => null } });
    const put = await store.put(IMG);
    expect(D.keyOf(IMG)).toBe('img:' + B.hashOf(IMG));
    expect(D.keyOf({ __blob: put.key })).toBe(D.keyOf(IMG));
    expect(D.keyOf({ __blob: 'not-a-key' })).toBe('');
    expect(D.keyOf('https://x/a.png')).toBe('');
  });

  test('the index finds the first reference node holding an image', () => {
    const idx = D.index([
      { id: 'a', type: 'ref', data: { data: IMG } },
      { id: 'b', type: 'ref', data: { data: IMG } },
      { id: 'c', type: 'prompt', data: { data: 'data:image/png;base64,AA==' } },
    ]);
    expect(idx.hit(IMG)).toBe('a');
    expect(idx.hit('data:image/png;base64,AA==')).toBe('');
    idx.add('data:image/png;base64,AA==', 'd');
    expect(idx.hit('data:image/png;base64,AA==')).toBe('d');
    expect(idx.size()).toBe(2);
  });
});
