// The page-side API of the desktop host: one global object, defined before
// any page script runs. Every call travels over the web channel to the host
// and answers a promise; calls made before the channel is up wait for it.
(function () {
  'use strict';
  if (window.__ORVELLE__) return;

  var bridge = null;
  var waiting = [];
  var pending = new Map();
  var nextId = 1;
  var listeners = new Map();
  // This start's key of the page's own scheme (file bytes, kept answers).
  var fileKey = '@ORVELLE_FILE_KEY@';

  function connect() {
    if (!(window.qt && window.qt.webChannelTransport) || typeof QWebChannel !== 'function') {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      bridge = channel.objects.orvelle;
      bridge.reply.connect(onReply);
      bridge.replyKept.connect(onReplyKept);
      bridge.hostEvent.connect(onHostEvent);
      var queued = waiting;
      waiting = [];
      queued.forEach(function (send) { send(); });
    });
  }

  function onReply(id, ok, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (p.url) URL.revokeObjectURL(p.url);
    var value = null;
    try { value = text === '' ? null : JSON.parse(text); } catch (e) { value = text; }
    if (ok) p.resolve(value);
    else p.reject(typeof value === 'string' ? value : JSON.stringify(value));
  }

  function dispatchLocal(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (fn) {
      try { fn({ event: name, payload: payload }); } catch (e) { console.error('[qlm][host] listener failed', e); }
    });
  }

  function onHostEvent(name, text) {
    var payload = null;
    try { payload = text === '' ? null : JSON.parse(text); } catch (e) { payload = text; }
    dispatchLocal(name, payload);
  }

  // Neither a call's argument text nor an answer of many kilobytes crosses
  // the channel (which would carry it as JSON inside JSON, parsed twice):
  // the arguments go as a blob address the host reads, the answer is kept
  // by the host and read here from the page's own scheme.
  var LARGE_CALL = 256 * 1024;

  function onReplyKept(id, token) {
    var x = new XMLHttpRequest();
    var failed = function () { onReply(id, false, JSON.stringify('读取应答失败')); };
    try {
      x.open('GET', '/_answer/' + encodeURIComponent(token));
      x.setRequestHeader('X-Orvelle-File', fileKey);
      x.responseType = 'text';
      x.onload = function () { if (x.status === 200) onReply(id, true, x.responseText); else failed(); };
      x.onerror = x.onabort = x.ontimeout = failed;
      x.send();
    } catch (e) { failed(); }
  }

  function call(op, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e && e.message || e)); return; }
      var entry = { resolve: resolve, reject: reject };
      pending.set(id, entry);
      var send = function () {
        if (text.length >= LARGE_CALL && typeof bridge.callBlob === 'function') {
          entry.url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
          bridge.callBlob(id, op, entry.url);
        } else {
          bridge.call(id, op, text);
        }
      };
      if (bridge) send(); else waiting.push(send);
    });
  }

  function bytesOf(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (Array.isArray(data)) return Uint8Array.from(data);
    throw new TypeError('writeFile expects bytes');
  }
  // Small binary data crosses the channel as Base64.
  function toBase64(data) {
    var bytes = bytesOf(data);
    var out = '';
    for (var i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(out);
  }
  function fromBase64(text) {
    var bin = atob(text || '');
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  // File bytes do not cross the channel, which carries JSON text (bytes on
  // it travel as Base64 and are parsed twice). A read asks the page's own
  // scheme for the file's address with this start's key (XMLHttpRequest:
  // the engine's fetch does not serve custom schemes); a write hands the
  // host a blob address of the bytes, which it saves beside the target,
  // syncs and renames over it. Small writes take the channel. Whatever the
  // byte path does not answer goes through the channel too, so answers and
  // refusal texts are the same either way.
  // From these sizes on a blob is quicker than the channel (text crosses
  // the channel as it is, bytes as Base64).
  var BLOB_WRITE_MIN = 64 * 1024;
  var BLOB_TEXT_MIN = 256 * 1024;

  // A read's answer taken as an array buffer reaches the page in pieces of
  // 64 KiB, each a task of the page's thread: fine for the usual files, but
  // tens of megabytes take seconds (more on a busy machine). Taken as a blob
  // it is gathered outside the page, which then takes the bytes in one
  // piece; that costs a few more hops, slower for small files. So a read
  // whose first progress names a size from this one on starts again as a
  // blob.
  var BLOB_READ_MIN = 4 * 1024 * 1024;

  function readBytes(p, asBlob) {
    return new Promise(function (resolve) {
      var x;
      try {
        x = new XMLHttpRequest();
        x.open('GET', '/_file/' + encodeURIComponent(p));
        x.setRequestHeader('X-Orvelle-File', fileKey);
        x.responseType = asBlob ? 'blob' : 'arraybuffer';
        x.onload = function () {
          var r = x.response;
          if (x.status !== 200) resolve(null);
          else if (!asBlob) resolve(r instanceof ArrayBuffer ? new Uint8Array(r) : null);
          else if (!(r instanceof Blob)) resolve(null);
          else r.arrayBuffer().then(function (b) { resolve(new Uint8Array(b)); }, function () { resolve(null); });
        };
        x.onerror = x.onabort = x.ontimeout = function () { resolve(null); };
        if (!asBlob) {
          x.onprogress = function (e) {
            if (!e.lengthComputable || e.total < BLOB_READ_MIN) return;
            x.onload = x.onerror = x.onabort = x.ontimeout = x.onprogress = null;
            x.abort();
            resolve(readBytes(p, true));
          };
        }
        x.send();
      } catch (e) { resolve(null); }
    });
  }
  function readFileBytes(p) {
    var viaChannel = function () { return call('fs.readFile', { path: p }).then(fromBase64); };
    if (typeof p !== 'string' || p.charAt(0) !== '/') return viaChannel();
    return readBytes(p).then(function (b) { return b || viaChannel(); });
  }
  function writeBlob(p, blob, append, sync) {
    var url = URL.createObjectURL(blob);
    var done = function () { URL.revokeObjectURL(url); };
    var args = { path: p, url: url, append: append };
    if (sync === false) args.sync = false;
    return call('fs.writeBlob', args).then(function (v) { done(); return v; }, function (e) { done(); throw e; });
  }
  function writeFileBytes(p, data, o) {
    var bytes;
    try { bytes = bytesOf(data); } catch (e) { return Promise.reject(String(e.message || e)); }
    var append = !!(o && o.append);
    if (typeof p === 'string' && bytes.byteLength >= BLOB_WRITE_MIN) return writeBlob(p, new Blob([bytes]), append);
    return call('fs.writeFile', { path: p, base64: toBase64(bytes), append: append });
  }
  function writeText(p, text, o) {
    var t = String(text);
    var append = !!(o && o.append);
    if (typeof p === 'string' && t.length >= BLOB_TEXT_MIN) return writeBlob(p, new Blob([t]), append);
    return call('fs.writeTextFile', { path: p, text: t, append: append });
  }
  // Base64 the page already holds (a data URL's payload) is decoded by the
  // engine (a data address read as a Blob), not by a loop; text that is not
  // strict Base64 goes to the channel, which answers its refusal.
  var BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
  function writeBase64(p, b64, o) {
    var t = String(b64);
    var append = !!(o && o.append);
    var viaChannel = function () { return call('fs.writeFile', { path: p, base64: t, append: append }); };
    if (typeof p !== 'string' || t.length < BLOB_TEXT_MIN || t.length % 4 !== 0 || !BASE64.test(t)) return viaChannel();
    var blob;
    return fetch('data:application/octet-stream;base64,' + t).then(function (r) { return r.blob(); }).then(
      function (b) { blob = b; }, function () { blob = null; }).then(function () {
      return blob ? writeBlob(p, blob, append) : viaChannel();
    });
  }

  function deepFreeze(o) {
    Object.keys(o).forEach(function (k) { if (o[k] && typeof o[k] === 'object') deepFreeze(o[k]); });
    return Object.freeze(o);
  }

  var sep = '/';
  function normalizeSync(p) {
    p = String(p);
    var abs = p.charAt(0) === '/';
    var parts = [];
    p.split('/').forEach(function (seg) {
      if (!seg || seg === '.') return;
      if (seg === '..') { if (parts.length && parts[parts.length - 1] !== '..') parts.pop(); else if (!abs) parts.push('..'); return; }
      parts.push(seg);
    });
    var s = (abs ? '/' : '') + parts.join('/');
    return s || (abs ? '/' : '.');
  }
  function joinSync(parts) { return normalizeSync(parts.filter(function (x) { return x !== ''; }).join('/')); }
  function basenameSync(p, ext) {
    var b = normalizeSync(p).split('/').pop() || '';
    if (ext && b.endsWith(ext) && b !== ext) b = b.slice(0, -ext.length);
    return b;
  }
  function extnameSync(p) {
    var b = basenameSync(p);
    var i = b.lastIndexOf('.');
    return i > 0 ? b.slice(i) : '';
  }
  function dirnameSync(p) {
    var n = normalizeSync(p);
    var i = n.lastIndexOf('/');
    if (i < 0) return '.';
    return i === 0 ? '/' : n.slice(0, i);
  }
  function resolved(v) { return Promise.resolve(v); }

  var api = {
    core: {
      invoke: function (command, args) { return call('core.invoke', { command: String(command), args: args === undefined ? {} : args }); },
    },
    event: {
      listen: function (name, handler) {
        if (typeof handler !== 'function') return Promise.reject('handler must be a function');
        var set = listeners.get(name);
        if (!set) { set = new Set(); listeners.set(name, set); }
        set.add(handler);
        return Promise.resolve(function () { api.event.unlisten(name, handler); });
      },
      unlisten: function (name, handler) {
        var set = listeners.get(name);
        if (set) set.delete(handler);
        return Promise.resolve();
      },
      emit: function (name, payload) {
        dispatchLocal(name, payload);
        return call('event.emit', { name: String(name), payload: payload === undefined ? null : payload });
      },
    },
    path: {
      sep: sep,
      delimiter: ':',
      join: function () { return resolved(joinSync(Array.prototype.slice.call(arguments).map(String))); },
      normalize: function (p) { return resolved(normalizeSync(p)); },
      dirname: function (p) { return resolved(dirnameSync(p)); },
      basename: function (p, ext) { return resolved(basenameSync(p, ext)); },
      extname: function (p) { return resolved(extnameSync(p)); },
      isAbsolute: function (p) { return resolved(String(p).charAt(0) === '/'); },
      resolve: function () { return call('path.resolve', { parts: Array.prototype.slice.call(arguments).map(String) }); },
      appConfigDir: function () { return call('path.dir', { which: 'config' }); },
      appDataDir: function () { return call('path.dir', { which: 'data' }); },
      documentDir: function () { return call('path.dir', { which: 'documents' }); },
      homeDir: function () { return call('path.dir', { which: 'home' }); },
      downloadDir: function () { return call('path.dir', { which: 'downloads' }); },
    },
    window: {
      current: function () { return call('window.current', {}); },
    },
    dialog: {
      open: function (options) { return call('dialog.open', options || {}); },
      save: function (options) { return call('dialog.save', options || {}); },
      message: function (text, options) {
        var o = typeof options === 'string' ? { title: options } : (options || {});
        return call('dialog.message', { text: String(text), title: o.title || '', kind: o.kind || 'info' });
      },
    },
    fs: {
      exists: function (p) { return call('fs.exists', { path: p }); },
      mkdir: function (p, o) { return call('fs.mkdir', { path: p, recursive: !!(o && o.recursive) }); },
      readDir: function (p) { return call('fs.readDir', { path: p }); },
      readFile: function (p) { return readFileBytes(p); },
      readTextFile: function (p) { return call('fs.readTextFile', { path: p }); },
      remove: function (p, o) { return call('fs.remove', { path: p, recursive: !!(o && o.recursive) }); },
      rename: function (from, to) { return call('fs.rename', { from: from, to: to }); },
      stat: function (p) { return call('fs.stat', { path: p }); },
      writeFile: function (p, data, o) { return writeFileBytes(p, data, o); },
      writeTextFile: function (p, text, o) { return writeText(p, text, o); },
      // Bytes already held as Base64 (a data URL's payload).
      writeBase64: function (p, b64, o) { return writeBase64(p, b64, o); },
      // A Blob as it is (one made of other Blobs is never copied into the
      // page); {append, sync: false} for every piece of a file written in
      // pieces but its last, which syncs the whole file.
      writeBlob: function (p, blob, o) {
        if (!(blob instanceof Blob)) return Promise.reject('writeBlob expects a Blob');
        if (typeof p !== 'string') return Promise.reject('invalid option `path`');
        return writeBlob(p, blob, !!(o && o.append), !(o && o.sync === false));
      },
      // {size, crc}: a file's length and CRC-32, read by the host.
      crc32: function (p) { return call('fs.crc32', { path: p }); },
      // Writes out the file system holding the folder: new files written
      // with writeBlob {sync: false} are on disk once this answers.
      syncFs: function (p) { return call('fs.syncFs', { path: p }); },
      // Appends, in order, bytes and whole files ({from, size, crc?}) that the
      // host reads itself: an archive of files already on disk is written
      // without their bytes crossing to the page. {sync: false} for every
      // call but a file's last.
      appendParts: function (p, parts, o) {
        var list = [];
        try {
          (parts || []).forEach(function (x) {
            if (x && typeof x.from === 'string') {
              var part = { from: x.from, size: x.size };
              if (x.crc != null) part.crc = x.crc;
              list.push(part);
            } else {
              list.push({ base64: toBase64(x) });
            }
          });
        } catch (e) { return Promise.reject(String(e && e.message || e)); }
        var args = { path: p, parts: list };
        if (o && o.sync === false) args.sync = false;
        return call('fs.appendParts', args);
      },
    },
    http: {
      fetch: function (url, init) {
        init = init || {};
        var body = init.body;
        var args = { url: String(url), method: init.method || 'GET', headers: init.headers || {} };
        // A byte limit on the answer's body: the host stops reading past it.
        if (init.maxBytes != null) args.maxBytes = init.maxBytes;
        if (body != null) {
          if (typeof body === 'string') args.text = body;
          else args.base64 = toBase64(body);
        }
        return call('http.fetch', args).then(function (r) {
          var bytes = fromBase64(r.base64);
          var text = function () { return Promise.resolve(new TextDecoder().decode(bytes)); };
          return {
            status: r.status, ok: r.status >= 200 && r.status < 300, url: r.url, headers: r.headers,
            text: text,
            json: function () { return text().then(JSON.parse); },
            arrayBuffer: function () { return Promise.resolve(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)); },
          };
        });
      },
    },
    app: {
      getName: function () { return call('app.info', {}).then(function (i) { return i.name; }); },
      getVersion: function () { return call('app.info', {}).then(function (i) { return i.version; }); },
      // The plugin market's index address compiled into this program.
      marketIndex: function () { return call('app.info', {}).then(function (i) { return i.marketIndex; }); },
    },
    plugins: {
      // The page's own address of an installed plugin's file (a plain
      // plugin id and file name, in the data directory's plugins folder),
      // for a script or style sheet element with the file's integrity: the
      // engine reads and checks the bytes itself.
      fileAddress: function (id, name) {
        return '/_plugin/' + encodeURIComponent(String(id)) + '/' + encodeURIComponent(String(name));
      },
    },
    dpi: {}, image: {}, menu: {}, mocks: {}, tray: {}, webview: {}, webviewWindow: {},
    log: {}, notification: {}, updater: {},
  };

  Object.defineProperty(window, '__ORVELLE__', { value: deepFreeze(api), writable: false, configurable: false, enumerable: false });
  connect();
})();
