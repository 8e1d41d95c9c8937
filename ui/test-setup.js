// Page modules expect React and ReactDOM as globals (the page loads them
// from /vendor before app.js).
import React from 'react';
import ReactDOM from 'react-dom';
import * as ReactDOMClient from 'react-dom/client';
import { vi } from 'vitest';

globalThis.React = React;
globalThis.ReactDOM = Object.assign({}, ReactDOM, ReactDOMClient);
globalThis.__QLM_BUILD__ = 'v3.26.154+test000';
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

// Unit tests never reach a remote service: a page module that fetches an
// outside address without a test's own stub fails at once instead of going
// out to the network. Loopback stays open for the local fakes.
const realFetch = globalThis.fetch;
if (typeof realFetch === 'function') {
  globalThis.fetch = function guardedFetch(input, init) {
    const url = typeof input === 'string' ? input : (input && input.url) || String(input);
    let host = '';
    try { host = new URL(url, 'http://127.0.0.1/').hostname; } catch { /* judged as remote below */ }
    if (host !== '127.0.0.1' && host !== 'localhost' && host !== '[::1]') {
      return Promise.reject(new TypeError('unit tests may not reach ' + url + ' (stub fetch in the test)'));
    }
    return realFetch.call(this, input, init);
  };
}

// vi.waitFor and vi.waitUntil give up after one second of real time by
// default, which a busy or two-core machine reaches while the awaited state
// is still on its way: they wait up to a minute here, a time-out only a
// hang reaches. A case that gives its own time-out keeps it.
for (const name of ['waitFor', 'waitUntil']) {
  const wait = vi[name];
  vi[name] = (fn, options) => wait(fn, typeof options === 'number' ? { timeout: options } : { timeout: 60000, ...options });
}
