// The plugin host: plugin scripts register a manifest and a factory here;
// the host checks the manifest, keeps the registry and one persisted state
// record (enabled flag, settings and namespaced storage per plugin) and builds
// each plugin's context on activation. Nothing a plugin does may throw into
// the application: every plugin callback is guarded and logged. The host's
// API is how a plugin is meant to join, not a wall around it: a plugin
// script runs in the page with the application's full rights, configured
// keys included, whatever capabilities its manifest names.

const API_VERSION = 1;
const CAPABILITIES = ['panels', 'commands', 'nodeTypes', 'generationHooks', 'providers', 'canvas', 'canvasWrite',
  'nodeActions', 'gallery', 'grouplib', 'promptlib', 'files', 'images'];
const MEMBER = {
  panels: 'ui', commands: 'commands', nodeTypes: 'nodes', generationHooks: 'generation', providers: 'providers',
  canvas: 'canvas', canvasWrite: 'canvas', nodeActions: 'nodeActions', gallery: 'gallery', grouplib: 'grouplib',
  promptlib: 'promptlib', files: 'files', images: 'images',
};
const ID_RE = /^[a-z][a-z0-9-]{2,31}$/;

const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// Names a plugin may not use for a storage namespace, a stored key or a
// setting: as members of the host's plain records they would reach the
// prototype every object of the page shares.
const RESERVED = new Set(['__proto__', 'constructor', 'prototype']);
const usableName = (name) => !RESERVED.has(name);
const own = (obj, name) => Object.prototype.hasOwnProperty.call(obj, name);
const msgOf = (e) => (e && e.message) || String(e);

function validateManifest(m) {
  if (!m || typeof m !== 'object') return '清单必须是对象';
  for (const f of ['id', 'name', 'version', 'apiVersion', 'capabilities']) {
    if (m[f] === undefined || m[f] === null) return '清单缺少必填字段 ' + f;
  }
  if (!ID_RE.test(String(m.id))) return '清单 id 不合法（须 ^[a-z][a-z0-9-]{2,31}$）';
  if (!Number.isInteger(m.apiVersion) || m.apiVersion < 1) return '清单 apiVersion 必须是正整数';
  if (!Array.isArray(m.capabilities)) return '清单 capabilities 必须是数组';
  if (m.settings !== undefined && !isPlain(m.settings)) return '清单 settings 必须是对象';
  if (m.main !== undefined && !(typeof m.main === 'string' && m.main.endsWith('.js'))) return '清单 main 必须是 .js 文件名';
  if (m.style !== undefined && !(typeof m.style === 'string' && m.style.endsWith('.css'))) return '清单 style 必须是 .css 文件名';
  if (m.permissions !== undefined && !(Array.isArray(m.permissions) && m.permissions.every((p) => typeof p === 'string'))) {
    return '清单 permissions 必须是字符串数组';
  }
  if (m.data !== undefined && !isPlain(m.data)) return '清单 data 必须是对象';
  for (const c of m.capabilities) if (!CAPABILITIES.includes(c)) return '未知能力 ' + c;
  return null;
}

const compatible = (m) => Number.isInteger(m.apiVersion) && m.apiVersion <= API_VERSION;

function createPluginHost(options) {
  const opts = isPlain(options) ? options : {};
  const registry = new Map();
  let listeners = [];
  let provider = null;
  let state = {};
  let initialized = false;

  function log(label, ...details) {
    try { if (typeof opts.log === 'function') opts.log(label, ...details); } catch { /* a failing logger is ignored */ }
    try { if (provider && typeof provider.log === 'function') provider.log(label, ...details); } catch { /* same */ }
  }

  function entryOf(id) {
    const key = String(id);
    let e = state[key];
    if (!isPlain(e)) {
      e = { enabled: true, settings: {}, data: {} };
      state[key] = e;
    }
    if (!isPlain(e.settings)) e.settings = {};
    if (!isPlain(e.data)) e.data = {};
    return e;
  }

  function persist() {
    if (!provider) return true;
    if (typeof provider.writeState !== 'function') return true;
    try {
      provider.writeState(state);
      return true;
    } catch (e) {
      log('plugin-state-write-failed', msgOf(e));
      return false;
    }
  }

  function broadcast(ev) {
    for (const fn of listeners.slice()) {
      try { fn(ev); } catch (e) { log('plugin-listener-failed', msgOf(e)); }
    }
  }

  function on(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.push(fn);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      listeners = listeners.filter((l) => l !== fn);
    };
  }

  function callbackFailed(rec, e) {
    rec.error = msgOf(e);
    log('plugin-callback-failed', rec.manifest.id, rec.error);
  }

  function defaultsOf(manifest) {
    const out = {};
    if (isPlain(manifest.settings)) {
      for (const [k, v] of Object.entries(manifest.settings)) {
        if (usableName(k) && isPlain(v) && 'default' in v) out[k] = v.default;
      }
    }
    return out;
  }

  function buildContext(rec) {
    const id = String(rec.manifest.id);
    const manifest = rec.manifest;
    entryOf(id);
    const defaults = defaultsOf(manifest);
    const cur = () => entryOf(id);
    const track = (unsub) => { rec.subscriptions.push(unsub); return unsub; };

    const pluginLog = (...args) => log('[plugin:' + id + ']', ...args);
    const settings = {
      all: () => Object.assign({}, defaults, cur().settings),
      get: (name) => {
        const n = String(name);
        if (!usableName(n)) return undefined;
        const v = own(cur().settings, n) ? cur().settings[n] : undefined;
        return v !== undefined ? v : (own(defaults, n) ? defaults[n] : undefined);
      },
      set: (name, value) => {
        if (!usableName(String(name))) return false;
        cur().settings[String(name)] = value;
        persist();
        broadcast({ kind: 'settings', id, name: String(name) });
        return true;
      },
      onChange: (fn) => {
        if (typeof fn !== 'function') return () => {};
        return track(on((ev) => {
          if (ev && ev.kind === 'settings' && ev.id === id) {
            try { fn(ev.name); } catch (e) { callbackFailed(rec, e); }
          }
        }));
      },
    };
    const storage = {
      namespace: (ns) => {
        const name = ns === undefined || ns === null ? '' : String(ns);
        if (!usableName(name)) {
          pluginLog('storage namespace refused: ' + name);
          return { get: () => undefined, set: () => false, remove: () => false, keys: () => [] };
        }
        const space = () => {
          const data = cur().data;
          if (!own(data, name) || !isPlain(data[name])) data[name] = {};
          return data[name];
        };
        return {
          get: (key) => { const k = String(key); return usableName(k) && own(space(), k) ? space()[k] : undefined; },
          set: (key, value) => {
            const k = String(key);
            if (!usableName(k)) return false;
            space()[k] = value;
            persist();
            return true;
          },
          remove: (key) => {
            const k = String(key);
            if (!usableName(k)) return false;
            delete space()[k];
            persist();
            return true;
          },
          keys: () => Object.keys(space()),
        };
      },
    };
    const events = {
      on: (name, fn) => {
        if (typeof fn !== 'function') return () => {};
        return track(on((ev) => {
          if (ev && ev.kind === 'event' && ev.name === name) {
            try { fn(ev.payload); } catch (e) { callbackFailed(rec, e); }
          }
        }));
      },
      emit: (name, payload) => { broadcast({ kind: 'event', id, name, payload }); return true; },
    };

    const ctx = { id, manifest, apiVersion: API_VERSION, log: pluginLog, settings, storage, events };
    const dataOpts = isPlain(manifest.data) ? manifest.data : {};
    try {
      let store = null;
      if (provider && typeof provider.data === 'function') store = provider.data(id, dataOpts);
      else if (globalThis.QLMPluginData && typeof globalThis.QLMPluginData.create === 'function') store = globalThis.QLMPluginData.create(id, dataOpts);
      if (store) ctx.data = store;
    } catch (e) { callbackFailed(rec, e); }

    const capCtx = { id, manifest, settings, storage, events, log: pluginLog };
    const factories = provider && isPlain(provider.capabilities) ? provider.capabilities : {};
    for (const cap of manifest.capabilities) {
      const make = factories[cap];
      if (typeof make !== 'function') continue;
      try {
        const api = make(capCtx);
        if (api && typeof api === 'object') {
          const member = MEMBER[cap];
          ctx[member] = Object.assign(ctx[member] || {}, api);
          if (typeof api.dispose === 'function') rec.capabilityApis.push(api);
        }
      } catch (e) { callbackFailed(rec, e); }
    }
    return ctx;
  }

  function notRegistered(id) { return { ok: false, error: '未注册的插件：' + id }; }

  function activate(id) {
    const rec = registry.get(String(id));
    if (!rec) return notRegistered(id);
    if (!compatible(rec.manifest)) {
      rec.error = `apiVersion 不兼容（插件 ${rec.manifest.apiVersion} > 宿主 ${API_VERSION}）`;
      log('plugin-incompatible', rec.manifest.id, rec.error);
      return { ok: false, error: rec.error };
    }
    if (rec.active) return { ok: true, id: rec.manifest.id, already: true };
    let instance;
    try {
      instance = rec.factory(buildContext(rec));
    } catch (e) {
      rec.error = msgOf(e);
      log('plugin-activate-failed', rec.manifest.id, rec.error);
      // Listeners and capability objects made for the failed context go away.
      for (const un of rec.subscriptions.splice(0)) { try { un(); } catch { /* ignored */ } }
      for (const api of rec.capabilityApis.splice(0)) { try { api.dispose(); } catch { /* ignored */ } }
      return { ok: false, error: rec.error };
    }
    rec.active = true;
    rec.instance = instance === undefined ? null : instance;
    rec.error = null;
    try { if (provider && typeof provider.onActivate === 'function') provider.onActivate(rec.manifest.id); } catch (e) {
      log('plugin-activate-hook-failed', rec.manifest.id, msgOf(e));
    }
    broadcast({ kind: 'lifecycle', id: rec.manifest.id, active: true });
    return { ok: true, id: rec.manifest.id };
  }

  function deactivate(id) {
    const rec = registry.get(String(id));
    if (!rec) return notRegistered(id);
    if (!rec.active) return { ok: true, id: rec.manifest.id, already: true };
    const inst = rec.instance;
    rec.active = false;
    rec.instance = null;
    if (inst && typeof inst.dispose === 'function') {
      try { inst.dispose(); } catch (e) { rec.error = msgOf(e); log('plugin-dispose-failed', rec.manifest.id, rec.error); }
    }
    for (const un of rec.subscriptions.splice(0)) {
      try { un(); } catch (e) { log('plugin-unsubscribe-failed', rec.manifest.id, msgOf(e)); }
    }
    for (const api of rec.capabilityApis.splice(0)) {
      try { api.dispose(); } catch (e) { log('plugin-capability-dispose-failed', rec.manifest.id, msgOf(e)); }
    }
    try { if (provider && typeof provider.onDeactivate === 'function') provider.onDeactivate(rec.manifest.id); } catch (e) {
      log('plugin-deactivate-hook-failed', rec.manifest.id, msgOf(e));
    }
    broadcast({ kind: 'lifecycle', id: rec.manifest.id, active: false });
    return { ok: true, id: rec.manifest.id };
  }

  function register(manifest, factory) {
    const err = validateManifest(manifest);
    if (err) {
      log('plugin-register-rejected', err);
      return { ok: false, error: err };
    }
    if (typeof factory !== 'function') return { ok: false, error: '插件工厂必须是函数' };
    const id = String(manifest.id);
    if (registry.has(id)) return { ok: false, error: '插件 id 重复：' + id };
    registry.set(id, { manifest, factory, active: false, instance: null, error: null, subscriptions: [], capabilityApis: [] });
    return { ok: true, id };
  }

  function list() {
    return Array.from(registry.values()).map((rec) => {
      const m = rec.manifest;
      const e = state[String(m.id)];
      return {
        id: m.id, name: m.name, version: m.version, apiVersion: m.apiVersion,
        capabilities: m.capabilities.slice(),
        settingsSchema: isPlain(m.settings) ? m.settings : {},
        settings: Object.assign({}, isPlain(e) && isPlain(e.settings) ? e.settings : {}),
        enabled: isPlain(e) ? e.enabled !== false : false,
        active: rec.active, compatible: compatible(m), error: rec.error,
      };
    }).sort((a, b) => (String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0));
  }

  function init(p) {
    provider = p && typeof p === 'object' ? p : {};
    // Values plugins keep through storage.namespace live in each entry's
    // `data` and must outlive a restart, so the start does not move them to
    // the plugin data store's legacy record.
    let read = {};
    try {
      const s = typeof provider.readState === 'function' ? provider.readState() : null;
      if (s && typeof s === 'object') read = s;
    } catch (e) { log('plugin-state-read-failed', msgOf(e)); }
    state = read;
    initialized = true;
    const results = [];
    for (const rec of registry.values()) {
      if (entryOf(rec.manifest.id).enabled !== false) results.push(activate(rec.manifest.id));
    }
    broadcast({ kind: 'ready', apiVersion: API_VERSION, plugins: registry.size });
    return results;
  }

  function setEnabled(id, onFlag) {
    if (!registry.has(String(id))) return notRegistered(id);
    entryOf(id).enabled = !!onFlag;
    persist();
    return onFlag ? activate(id) : deactivate(id);
  }

  function isEnabled(id) {
    if (registry.has(String(id))) return entryOf(id).enabled !== false;
    const e = state[String(id)];
    return isPlain(e) ? e.enabled !== false : true;
  }

  function setSetting(id, name, value) {
    if (!registry.has(String(id))) return notRegistered(id);
    if (!usableName(String(name))) return { ok: false, error: '设置名不可用：' + String(name) };
    entryOf(id).settings[String(name)] = value;
    persist();
    broadcast({ kind: 'settings', id: String(id), name: String(name) });
    return { ok: true, id: String(id) };
  }

  function disposeAll() {
    return Array.from(registry.keys()).map((id) => deactivate(id));
  }

  function snapshot() {
    let active = 0;
    let errors = 0;
    for (const r of registry.values()) { if (r.active) active++; if (r.error) errors++; }
    return { apiVersion: API_VERSION, registered: registry.size, active, errors, listeners: listeners.length, initialized };
  }

  return {
    apiVersion: API_VERSION,
    capabilities: CAPABILITIES.slice(),
    register, list, init, setEnabled, isEnabled, activate, deactivate, disposeAll, setSetting,
    persist, on, snapshot,
    emit: (name, payload) => { broadcast({ kind: 'event', id: null, name, payload }); return true; },
  };
}

const QLMPluginHostFactory = createPluginHost;
const QLMPluginHost = createPluginHost();

globalThis.QLMPluginHostFactory = QLMPluginHostFactory;
globalThis.QLMPluginHost = QLMPluginHost;
export { QLMPluginHostFactory, QLMPluginHost, validateManifest, CAPABILITIES };
