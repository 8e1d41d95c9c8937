#!/usr/bin/env node
// Builds the page into dist/web: the folder the desktop host compiles in and
// the browser edition any static server can serve. Also writes dist/web.qrc,
// the resource list the host's build reads.
import { build } from 'esbuild';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const finalOut = path.join(root, 'dist', 'web');
// The page is built next to dist/web and swapped in when complete, so a test
// or a host build reading dist/web never sees a half-written folder.
const out = path.join(root, 'dist', 'web.build-' + process.pid);
const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));

function commitId() {
  if (process.env.QLM_BUILD_COMMIT) return String(process.env.QLM_BUILD_COMMIT).slice(0, 7);
  try {
    return execFileSync('git', ['rev-parse', '--short=7', 'HEAD'], { cwd: root, stdio: ['ignore', 'pipe', 'ignore'] })
      .toString().trim().slice(0, 7) || '0000000';
  } catch { return '0000000'; }
}

export const COMMIT = commitId();
export const BUILD_TEXT = 'v' + pkg.version + '+' + COMMIT;

// One text, set as a meta tag on every page (the desktop engine cannot add
// response headers to its own scheme). frame-ancestors is ignored in a meta tag.
export const CSP = [
  "default-src 'self'",
  "script-src 'self' blob:",
  "worker-src 'self' blob:",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob: https:",
  "font-src 'self' data:",
  "connect-src 'self' ipc: http://ipc.localhost https: blob: data: http://127.0.0.1:30092 http://localhost:30092",
  "object-src 'none'",
  "base-uri 'none'",
  "frame-ancestors 'none'",
].join('; ');

function copy(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
}

async function main() {
  const t0 = Date.now();
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  try {
    await buildInto();
  } catch (e) {
    fs.rmSync(out, { recursive: true, force: true });
    throw e;
  }
  const old = path.join(root, 'dist', 'web.old-' + process.pid);
  if (fs.existsSync(finalOut)) fs.renameSync(finalOut, old);
  fs.renameSync(out, finalOut);
  fs.rmSync(old, { recursive: true, force: true });
  console.log(`[build-ui] ${fileCount} files, ${BUILD_TEXT}, ${Date.now() - t0} ms`);
}

let fileCount = 0;

async function buildInto() {

  await build({
    entryPoints: [path.join(root, 'ui', 'modules.js')],
    outfile: path.join(out, 'app.js'),
    bundle: true,
    format: 'iife',
    target: ['chrome102'],
    charset: 'utf8',
    jsxFactory: 'React.createElement',
    jsxFragment: 'React.Fragment',
    loader: { '.json': 'json', '.svg': 'text' },
    define: { __QLM_BUILD__: JSON.stringify(BUILD_TEXT) },
    minify: process.env.QLM_MINIFY !== '0',
    sourcemap: false,
    legalComments: 'none',
    logLevel: 'warning',
  });

  // Static page files: every file of ui/static is copied as it stands, the
  // index page gets its placeholders filled.
  const staticDir = path.join(root, 'ui', 'static');
  for (const name of fs.existsSync(staticDir) ? fs.readdirSync(staticDir, { recursive: true }) : []) {
    const from = path.join(staticDir, name);
    if (fs.statSync(from).isDirectory()) continue;
    copy(from, path.join(out, name));
  }
  const indexSrc = path.join(root, 'ui', 'boot', 'index.html');
  const html = fs.readFileSync(indexSrc, 'utf8')
    .replaceAll('%CSP%', CSP.replaceAll('"', '&quot;'))
    // The build text's "+" stays as it is: the version query must read the
    // same as the build text wherever it is compared.
    .replaceAll('%VERSION%', encodeURIComponent(BUILD_TEXT).replaceAll('%2B', '+'));
  fs.writeFileSync(path.join(out, 'index.html'), html);

  // Optional build hooks of other folders (style sheet, tokens, service worker).
  for (const hook of ['ui/theme/build.mjs', 'ui/shell/build.mjs']) {
    const p = path.join(root, hook);
    if (fs.existsSync(p)) {
      const mod = await import(p);
      await mod.default({ root, out, buildText: BUILD_TEXT, copy });
    }
  }

  copy(path.join(root, 'node_modules/react/umd/react.production.min.js'), path.join(out, 'vendor/react.production.min.js'));
  copy(path.join(root, 'node_modules/react-dom/umd/react-dom.production.min.js'), path.join(out, 'vendor/react-dom.production.min.js'));
  fs.writeFileSync(path.join(out, 'version.json'),
    JSON.stringify({ version: BUILD_TEXT, packageVersion: pkg.version, commit: COMMIT }) + '\n');

  // Resource list for the host (paths relative to dist/web).
  const files = [];
  (function walk(dir) {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p); else files.push(path.relative(out, p).split(path.sep).join('/'));
    }
  })(out);
  files.sort();
  const qrc = ['<!DOCTYPE RCC><RCC version="1.0">', '<qresource prefix="/web">',
    ...files.map((f) => `  <file alias="${f}">web/${f}</file>`), '</qresource>', '</RCC>', ''].join('\n');
  const qrcPath = path.join(root, 'dist', 'web.qrc');
  // Rewrite only on change so the host build does not recompile for nothing.
  if (!fs.existsSync(qrcPath) || fs.readFileSync(qrcPath, 'utf8') !== qrc) fs.writeFileSync(qrcPath, qrc);
  fileCount = files.length;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => { console.error(e); process.exit(1); });
}
