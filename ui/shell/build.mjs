// Build hook: writes the browser edition's service worker (sw.js at the site
// root) from ui/shell/sw.js with the release's build text as its VERSION, so
// every release ships a worker whose bytes differ from the last one's and
// browsers notice the new release.
import fs from 'node:fs';
import path from 'node:path';

const VERSION_LINE = /^const VERSION = '[^'\n]*';$/m;

export function workerSource(source, buildText) {
  if (!VERSION_LINE.test(source)) throw new Error('sw.js: the VERSION line is missing');
  return source.replace(VERSION_LINE, () => 'const VERSION = ' + JSON.stringify(String(buildText)) + ';');
}

export default async function buildServiceWorker({ root, out, buildText }) {
  const source = fs.readFileSync(path.join(root, 'ui', 'shell', 'sw.js'), 'utf8');
  fs.writeFileSync(path.join(out, 'sw.js'), workerSource(source, buildText));
}
