// Mounts the real settings dialog in the built page, outside the main screen
// (which opens it from the frame once that exists): the dialog gets the
// page start's dependency record and the service API's configuration, saving
// reloads the configuration as the main screen does, closing unmounts it.
//
//   await page.evaluate(settingsStageSource({initialTab}))     (Playwright)
//   await app.eval(settingsStageSource({initialTab}))          (desktop, CDP)
//   window.__qlmSettings → {saved, closed, remount(props), close()}
// Options: initialTab, nodes (the open board's nodes), privateTools (true or
// false: set through the module's switch first), fromMainScreen (take the
// mounted main screen's nodes, hand the reloaded configuration back to it
// after a save).

export function settingsStageSource(opts = {}) {
  return '(' + stageInPage.toString() + ')(' + JSON.stringify(opts) + ')';
}

// Page side (stringified: no closures over this module).
function stageInPage(o) {
  return (async () => {
    const old = document.getElementById('qlm-boot-static');
    if (old) old.remove();
    const SM = globalThis.QLMUISettingsModal;
    const ctx = (globalThis.QLMBoot && globalThis.QLMBoot.ctx) || {};
    if (!SM.__qlmInjected) { SM.inject(ctx); SM.__qlmInjected = true; }
    if (typeof o.privateTools === 'boolean') SM.setPrivateToolsOn(o.privateTools);
    const api = globalThis.QLMServiceApi.api;
    const prev = globalThis.__qlmSettings;
    if (prev && prev.root) prev.root.unmount();
    let host = document.getElementById('qlm-settings-stage');
    if (!host) {
      host = document.createElement('div');
      host.id = 'qlm-settings-stage';
      document.body.appendChild(host);
    }
    // With the main screen mounted, the dialog gets its board's nodes and its
    // configuration, and a save makes the screen load the configuration again.
    const app = o.fromMainScreen && globalThis.QLMMainScreen ? globalThis.QLMMainScreen.current() : null;
    const stage = { saved: 0, closed: 0, root: null, config: await api('config') };
    const R = React;
    let setProps = null;
    function Stage() {
      const [cfg, setCfg] = R.useState(stage.config);
      const [extra, setExtra] = R.useState({});
      setProps = setExtra;
      return R.createElement(SM.SettingsModal, Object.assign({
        config: cfg, initialTab: o.initialTab || 'general', nodes: app ? app.refs.nodes : (o.nodes || []),
        onClose: () => { stage.closed += 1; stage.close(); },
        onSaved: () => {
          stage.saved += 1;
          api('config').then((c) => { stage.config = c; setCfg(c); if (app && typeof app.setConfig === 'function') app.setConfig(c); });
        },
      }, extra));
    }
    stage.root = ReactDOM.createRoot(host);
    stage.close = () => { if (stage.root) { stage.root.unmount(); stage.root = null; } };
    stage.remount = (props) => { if (setProps) setProps(props || {}); };
    ReactDOM.flushSync(() => stage.root.render(R.createElement(Stage)));
    globalThis.__qlmSettings = stage;
    return true;
  })();
}
