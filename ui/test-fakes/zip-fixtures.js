// Hand-made ZIP archives for tests and benchmarks (node only): every header
// field can be set, so damaged and crafted archives are easy to build.
import zlib from 'node:zlib';

const TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = TABLE[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// rawZip([{name, data, plain?, method?, crc?, size?, compSize?, flags?,
// localName?, localExtra?, offset?}]) → Buffer. `data` is what is stored; `plain` the
// bytes it stands for (for the default CRC and size of deflated entries).
export function rawZip(entries) {
  const locals = [];
  const centrals = [];
  let off = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name);
    const localName = Buffer.from(e.localName ?? e.name);
    const data = Buffer.from(e.data);
    const plain = e.plain !== undefined ? Buffer.from(e.plain) : data;
    const crc = e.crc ?? crc32(plain);
    const size = e.size ?? plain.length;
    const comp = e.compSize ?? data.length;
    const extra = Buffer.from(e.localExtra ?? []);
    const l = Buffer.alloc(30);
    l.writeUInt32LE(0x04034b50, 0); l.writeUInt16LE(20, 4); l.writeUInt16LE(e.flags ?? 0, 6); l.writeUInt16LE(e.method ?? 0, 8);
    l.writeUInt32LE(crc, 14); l.writeUInt32LE(comp, 18); l.writeUInt32LE(size, 22); l.writeUInt16LE(localName.length, 26);
    l.writeUInt16LE(extra.length, 28);
    locals.push(l, localName, extra, data);
    const c = Buffer.alloc(46);
    c.writeUInt32LE(0x02014b50, 0); c.writeUInt16LE(20, 4); c.writeUInt16LE(20, 6); c.writeUInt16LE(e.flags ?? 0, 8); c.writeUInt16LE(e.method ?? 0, 10);
    c.writeUInt32LE(crc, 16); c.writeUInt32LE(comp, 20); c.writeUInt32LE(size, 24); c.writeUInt16LE(name.length, 28); c.writeUInt32LE(e.offset ?? off, 42);
    centrals.push(c, name);
    off += 30 + localName.length + extra.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(off, 16);
  return Buffer.concat([...locals, cd, end]);
}

// Raw deflate of `mib` MiB of zeros, made without holding them. The whole
// stream is there once its reading side has ended (its writing side ends
// before the last compressed bytes come out).
export function zeroDeflate(mib) {
  const d = zlib.createDeflateRaw({ level: 9 });
  const chunks = [];
  d.on('data', (c) => chunks.push(c));
  const done = new Promise((resolve, reject) => { d.on('end', () => resolve(Buffer.concat(chunks))); d.on('error', reject); });
  const zero = Buffer.alloc(1048576);
  for (let i = 0; i < mib; i++) d.write(zero);
  d.end();
  return done;
}

// An archive whose one entry declares `declared` bytes but inflates to `mib` MiB.
export async function bombZip(mib, declared = 1024) {
  return rawZip([{ name: 'bomb.bin', data: await zeroDeflate(mib), method: 8, size: declared, crc: 0 }]);
}
