// Two copies of the real program, each with a configuration folder of its
// own (so the single-instance guard does not meet them), on one home and so
// one default data directory: they would write their boards and data.json
// over each other's. The second is held on the splash with the reason while
// the first runs, and starts on the shared data once the first has ended.
import { afterAll, beforeAll, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../lib/desktop.mjs';

let xvfb;
let home;
const apps = [];
beforeAll(async () => {
  xvfb = await startXvfb();
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-two-programs-'));
});
afterAll(async () => {
  for (const a of apps) await a.stop({ keepHome: true }).catch(() => {});
  await xvfb?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('a second program on a data directory another one uses is refused it on the splash; 重试 after the first has ended starts on the same data', async () => {
  const first = await startApp({ home, display: xvfb.display, name: 'two-programs-first' });
  apps.push(first);
  const data = await first.storeReady();
  await first.eval(`(QLMStorageFile.storage().setItem('qlm_e2e_two_programs', '"from the first"'), QLMStorageFile.flushAll())`);
  expect(JSON.parse(fs.readFileSync(path.join(data, 'data.json'), 'utf8')).keys.qlm_e2e_two_programs).toBe('"from the first"');

  const second = await startApp({ home, display: xvfb.display, name: 'two-programs-second', env: { XDG_CONFIG_HOME: path.join(home, 'config-second') } });
  apps.push(second);
  // Its first start takes the default folder: the one the first program holds.
  await second.waitFor(`!!window.QLMStorageFile && !!document.querySelector('.qlm-first-start')`, { timeoutMs: 90000 });
  await second.eval(`document.querySelectorAll('.qlm-first-start button')[1].click(), true`);
  const sub = `(document.querySelector('#qlm-boot-static .qlm-splash-sub') || {}).textContent || ''`;
  const shown = await second.waitFor(`(${sub}).startsWith('资料目录装载失败：') && (${sub})`, { timeoutMs: 90000 });
  expect(shown).toBe('资料目录装载失败：资料目录正被另一个运行中的星野绘台使用：' + data);
  expect(await second.eval('QLMStorageFile.isReady()')).toBe(false);
  // Nothing of the second program reached the shared data.
  expect(JSON.parse(fs.readFileSync(path.join(data, 'data.json'), 'utf8')).keys.qlm_e2e_two_programs).toBe('"from the first"');

  await first.stop({ how: 'term', keepHome: true });
  apps.splice(apps.indexOf(first), 1);
  await second.eval(`document.querySelector('.qlm-splash-retry').click(), true`);
  // The refused folder was never recorded as this program's: a retry asks
  // the first start's question again, and the same choice now starts.
  const next = await second.waitFor(`(window.QLMStorageFile && QLMStorageFile.isReady() && 'ready') || (!!document.querySelector('.qlm-first-start button') && 'asked')`, { timeoutMs: 90000 });
  if (next === 'asked') await second.eval(`document.querySelectorAll('.qlm-first-start button')[1].click(), true`);
  await second.waitFor('QLMStorageFile.isReady()', { timeoutMs: 90000 });
  expect(await second.eval('QLMStorageFile.dir()')).toBe(data);
  expect(await second.eval(`QLMStorageFile.storage().getItem('qlm_e2e_two_programs')`)).toBe('"from the first"');
});
