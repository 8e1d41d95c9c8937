#!/usr/bin/env node
// Runs the fake image and language-model services on their own, e.g. for a
// manual check of the desktop page (whose content-security policy allows
// plain http only to 127.0.0.1 and localhost on port 30092):
//   node e2e/fake-services/cli.mjs --port 30092 [--no-cors] [--config services.json]
// The config file holds {"services": [...]} as startFakeServices takes them.
// Control: GET /__fake/log, /__fake/stats, /__fake/release, /__fake/reset.
import fs from 'node:fs';
import { startFakeServices } from './server.mjs';

const args = process.argv.slice(2);
const opt = { port: 30092, cors: true };
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--port') opt.port = Number(args[++i]);
  else if (a === '--no-cors') opt.cors = false;
  else if (a === '--config') Object.assign(opt, JSON.parse(fs.readFileSync(args[++i], 'utf8')));
  else if (a === '--help' || a === '-h') {
    console.log('usage: cli.mjs [--port N] [--no-cors] [--config file.json]');
    process.exit(0);
  }
}
const fake = await startFakeServices(opt);
console.log('[qlm][fake-services] listening on ' + fake.url);
for (const s of opt.services || []) console.log('  service ' + fake.url + s.prefix);
if (!opt.services) console.log('  service ' + fake.base() + ' (bearer sk-fake-1)');
const stop = () => fake.close().then(() => process.exit(0));
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
