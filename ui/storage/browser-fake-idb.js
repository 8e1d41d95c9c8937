// A small in-memory indexed-database factory for the unit tests of the
// browser stores (jsdom has none). It follows the event order of a real
// database closely enough for the stores: open/upgrade/success, one
// transaction per operation, request success before transaction completion,
// and lets a test inject failures per operation.
//
// Not a page module: only the tests import it.

function domError(name, message) {
  const e = new Error(message || name);
  e.name = name;
  return e;
}

const later = (fn) => setTimeout(fn, 0);

function makeRequest() {
  return { result: undefined, error: null, onsuccess: null, onerror: null, onupgradeneeded: null, onblocked: null };
}

function nameList(names) {
  return {
    contains: (n) => names.has(n),
    get length() { return names.size; },
    item: (i) => Array.from(names)[i] || null,
  };
}

export function createFakeIndexedDB() {
  const dbs = new Map(); // name → {version, stores: Map<name, Map>, conns: Set}
  const factory = {
    dbs,
    opens: 0,
    // inject(op, store) → null | {request: name} | {abort: name} | {txError: name} | {throw: name}
    inject: null,
    // openFail: 'error' | 'blocked' | null (one-shot unless sticky)
    openFail: null,
    // the durability asked for by each readwrite transaction, in order
    durabilities: [],
    open(name, version) {
      factory.opens += 1;
      const req = makeRequest();
      later(() => {
        if (factory.openFail) {
          const kind = factory.openFail;
          if (!factory.openFailSticky) factory.openFail = null;
          if (kind === 'blocked') { req.onblocked && req.onblocked({}); return; }
          req.error = domError('UnknownError', 'open failed');
          req.onerror && req.onerror({ preventDefault() {} });
          return;
        }
        let rec = dbs.get(name);
        const v = version || (rec ? rec.version : 1);
        if (rec && v < rec.version) {
          req.error = domError('VersionError');
          req.onerror && req.onerror({ preventDefault() {} });
          return;
        }
        const upgrade = !rec || v > rec.version;
        if (!rec) { rec = { version: v, stores: new Map(), conns: new Set() }; dbs.set(name, rec); }
        const conn = makeConn(rec, name);
        req.result = conn;
        if (upgrade) {
          rec.version = v;
          conn._upgrading = true;
          req.onupgradeneeded && req.onupgradeneeded({});
          conn._upgrading = false;
        }
        rec.conns.add(conn);
        req.onsuccess && req.onsuccess({});
      });
      return req;
    },
    deleteDatabase(name) {
      const req = makeRequest();
      later(() => {
        const rec = dbs.get(name);
        if (rec) {
          for (const c of rec.conns) { if (!c._closed && c.onversionchange) c.onversionchange({}); }
          dbs.delete(name);
        }
        req.onsuccess && req.onsuccess({});
      });
      return req;
    },
    // Close every connection as the browser does when a database goes away.
    closeAll(name) {
      const rec = dbs.get(name);
      if (!rec) return;
      for (const c of rec.conns) { c._closed = true; c.onclose && c.onclose({}); }
      rec.conns.clear();
    },
  };

  function makeConn(rec, name) {
    const conn = {
      name,
      _closed: false,
      _upgrading: false,
      onclose: null,
      onversionchange: null,
      get objectStoreNames() { return nameList(new Set(rec.stores.keys())); },
      createObjectStore(s) {
        if (!conn._upgrading) throw domError('InvalidStateError');
        rec.stores.set(s, new Map());
        return {};
      },
      close() { conn._closed = true; rec.conns.delete(conn); },
      transaction(storeName, mode, options) {
        if (conn._closed) throw domError('InvalidStateError', 'The database connection is closing.');
        if (!rec.stores.has(storeName)) throw domError('NotFoundError', 'One of the specified object stores was not found.');
        if (mode === 'readwrite') factory.durabilities.push((options && options.durability) || 'default');
        return makeTx(rec, storeName, mode || 'readonly');
      },
    };
    return conn;
  }

  function makeTx(rec, storeName, mode) {
    const tx = { oncomplete: null, onerror: null, onabort: null, error: null, mode };
    let pending = 0;
    let finished = false;
    const staged = new Map(rec.stores.get(storeName));
    const finish = (kind, err) => {
      if (finished) return;
      finished = true;
      if (kind === 'complete') {
        if (mode === 'readwrite') rec.stores.set(storeName, staged);
        tx.oncomplete && tx.oncomplete({});
      } else if (kind === 'error') {
        tx.error = err;
        tx.onerror && tx.onerror({});
        tx.onabort && tx.onabort({});
      } else {
        tx.error = err;
        tx.onabort && tx.onabort({});
      }
    };
    const settle = () => { if (pending === 0) later(() => { if (pending === 0) finish('complete'); }); };
    function request(op, apply) {
      if (mode !== 'readwrite' && (op === 'put' || op === 'delete' || op === 'clear')) throw domError('ReadOnlyError');
      const inj = factory.inject ? factory.inject(op, storeName) : null;
      if (inj && inj.throw) throw domError(inj.throw);
      const req = makeRequest();
      pending += 1;
      later(() => {
        pending -= 1;
        if (inj && inj.request) {
          req.error = domError(inj.request);
          req.onerror && req.onerror({});
          finish('error', req.error);
          return;
        }
        if (inj && inj.abort) { finish('abort', domError(inj.abort)); return; }
        if (inj && inj.txError) {
          req.result = apply();
          req.onsuccess && req.onsuccess({});
          finish('error', domError(inj.txError));
          return;
        }
        req.result = apply();
        req.onsuccess && req.onsuccess({});
        settle();
      });
      return req;
    }
    tx.objectStore = (name) => {
      if (name !== storeName) throw domError('NotFoundError');
      return {
        put: (value, key) => request('put', () => { staged.set(key, value); return key; }),
        get: (key) => request('get', () => staged.get(key)),
        delete: (key) => request('delete', () => { staged.delete(key); return undefined; }),
        clear: () => request('clear', () => { staged.clear(); return undefined; }),
        getAllKeys: () => request('getAllKeys', () => Array.from(staged.keys()).sort()),
        getAll: () => request('getAll', () => Array.from(staged.keys()).sort().map((k) => staged.get(k))),
        openCursor: () => {
          const inj = factory.inject ? factory.inject('openCursor', storeName) : null;
          const keys = Array.from(staged.keys()).sort();
          const req = makeRequest();
          let i = 0;
          pending += 1;
          const step = () => later(() => {
            if (inj && inj.cursorFailAt !== undefined && i >= inj.cursorFailAt) {
              pending -= 1;
              req.error = domError('UnknownError');
              req.onerror && req.onerror({});
              finish('error', req.error);
              return;
            }
            if (i >= keys.length) {
              pending -= 1;
              req.result = null;
              req.onsuccess && req.onsuccess({});
              settle();
              return;
            }
            const k = keys[i];
            req.result = { key: k, value: staged.get(k), continue: () => { i += 1; step(); } };
            req.onsuccess && req.onsuccess({});
          });
          step();
          return req;
        },
      };
    };
    return tx;
  }

  return factory;
}

// A database left at the right version with no object stores at all.
export function seedEmptyDb(factory, name, version) {
  factory.dbs.set(name, { version, stores: new Map(), conns: new Set() });
}
