// Constants shared by the page. A record of the same name set before this
// module loads (for example by a test or an embedding page) wins value by value.

const base = {
  app: '3.4.0',
  outputLimit: 500,
  galleryRanges: { today: 86400000, '7d': 604800000, '30d': 2592000000 },
  combineSep: ', ',
};

function build(prior) {
  const out = Object.assign({}, base, { galleryRanges: Object.assign({}, base.galleryRanges) });
  if (prior && typeof prior === 'object') {
    for (const k of Object.keys(prior)) {
      if (k === 'galleryRanges' && prior.galleryRanges && typeof prior.galleryRanges === 'object') {
        Object.assign(out.galleryRanges, prior.galleryRanges);
      } else {
        out[k] = prior[k];
      }
    }
  }
  return out;
}

const QLMRuntimeConstants = build(globalThis.QLMRuntimeConstants);
globalThis.QLMRuntimeConstants = QLMRuntimeConstants;
export { QLMRuntimeConstants, build };
