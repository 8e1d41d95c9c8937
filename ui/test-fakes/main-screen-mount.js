// Mounts the main screen in jsdom the way the end-to-end helper does in a
// page: the held-back start run to where it stops today, the interface
// modules it would inject injected with its hook, then the component.
import { act } from 'react';

export async function injectStartModules() {
  const B = globalThis.QLMBoot;
  await B.start();
  const ctx = B.ctx || {};
  const hooks = globalThis.QLMBootHooks;
  const depsOf = hooks && typeof hooks.injectDeps === 'function' ? hooks.injectDeps : null;
  for (const name of ['QLMUICanvasView', 'QLMUISettingsModal', 'QLMUINodeCard', 'QLMUIBackupModal']) {
    const m = globalThis[name];
    if (!m || typeof m.inject !== 'function' || m.__qlmInjected) continue;
    m.inject((depsOf && depsOf(name, ctx)) || ctx.deps || ctx);
    try { m.__qlmInjected = true; } catch { /* frozen */ }
  }
  return ctx;
}

// → {app, el, root}; waits until the stored board is in the canvas.
export async function mountMainScreen() {
  const ctx = await injectStartModules();
  const el = document.createElement('div');
  document.body.appendChild(el);
  const root = globalThis.ReactDOM.createRoot(el);
  await act(async () => { root.render(React.createElement(globalThis.QLMMainScreen.MainScreen, { boot: ctx })); });
  for (let i = 0; i < 200; i++) {
    const app = globalThis.QLMMainScreen.current();
    if (app && app.refs.loaded && app.refs.historyWsId) break;
    await act(async () => { await new Promise((r) => setTimeout(r, 10)); });
  }
  return { app: globalThis.QLMMainScreen.current(), el, root };
}
