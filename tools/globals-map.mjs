#!/usr/bin/env node
// The map of the page's globals: which module publishes each `QLM…` global
// and its members, and which modules read them. Page modules never import
// each other; they meet only through these globals at call time and skip a
// call when the global is absent. That makes a misspelt or moved member
// silent at run time (the caller just takes its fallback), so this script
// reads the code and fails when a module reads a member that nobody
// publishes.
//
// It reads the dependency records modules hand each other the same way (the
// main screen's `app` record, what `inject` is given, …; see RECORDS below)
// and fails on a member one module reads and no builder provides.
//
//   node tools/globals-map.mjs            check; print problems and a summary
//   node tools/globals-map.mjs --map      the whole map (who provides what)
//   node tools/globals-map.mjs --map QLMGenerationClient   one global
//   node tools/globals-map.mjs --map app  one dependency record
//   node tools/globals-map.mjs --json     the analysis of the globals as JSON
//
// Members that later work will publish go into tools/globals-map.allow.json
// ({"QLMGlobal.member": "why it is not published yet"}; a bare "QLMGlobal"
// entry accepts a global that is only looked up, with no member read; a
// "record.member" entry an optional member of a dependency record).
//
// How it reads the code (no evaluation): each file under ui/ (tests and test
// fakes left out) is turned into plain JavaScript by esbuild and split into
// tokens. A global is published by `<root>.QLMX = value`; its members are the
// keys of the object the value resolves to (object literals, Object.freeze,
// Object.assign, spreads, a local factory's returned objects, a Proxy's
// target and the factory its handler calls) plus every `QLMX.member = …`
// assignment. A global is read through `<root>.QLMX`, a bare `QLMX` that the
// file does not declare, or a string 'QLMX' given to a lookup helper; a
// member read is `.member` after such a read, after a local alias
// (`const A = globalThis.QLMX`), after an accessor function
// (`function A() { return globalThis.QLMX; }`), in a destructuring
// (`const { m } = globalThis.QLMX`), or need('QLMX', 'member').
// A published value this cannot resolve is reported, and reads of that global
// are then left unchecked.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { transformSync } from 'esbuild';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const GLOBAL_RE = /^QLM[A-Za-z0-9_]*$/;

// ------------------------------------------------------------------ tokens

const KEYWORDS_BEFORE_EXPR = new Set(['return', 'typeof', 'case', 'do', 'else', 'in', 'of', 'new', 'delete',
  'void', 'throw', 'yield', 'await', 'instanceof']);
const PUNCT = ['>>>=', '...', '===', '!==', '**=', '<<=', '>>=', '>>>', '&&=', '||=', '??=',
  '=>', '==', '!=', '<=', '>=', '&&', '||', '??', '?.', '++', '--', '+=', '-=', '*=', '/=', '%=',
  '&=', '|=', '^=', '**', '<<', '>>'];

// tokenize(code) → [{t: 'id'|'str'|'num'|'p'|'re'|'tpl', v, line}] (line is 1-based in `code`)
export function tokenize(code) {
  const out = [];
  let i = 0;
  let line = 1;
  const n = code.length;
  // Each entry is the brace depth at which a template's `${` was opened.
  const tplStack = [];
  let depth = 0;
  const prevSig = () => out[out.length - 1];
  function regexAllowed() {
    const p = prevSig();
    if (!p) return true;
    if (p.t === 'num' || p.t === 'str' || p.t === 're' || p.t === 'tpl') return false;
    if (p.t === 'id') return KEYWORDS_BEFORE_EXPR.has(p.v);
    return !(p.v === ')' || p.v === ']' || p.v === '}');
  }
  function readTemplate() {
    // at the character after '`' or after the '}' closing a ${…}
    let s = '';
    while (i < n) {
      const c = code[i];
      if (c === '\\') { s += code.slice(i, i + 2); i += 2; continue; }
      if (c === '`') { i++; out.push({ t: 'tpl', v: s, line }); return; }
      if (c === '$' && code[i + 1] === '{') {
        i += 2;
        out.push({ t: 'tpl', v: s, line });
        tplStack.push(depth);
        depth++;
        out.push({ t: 'p', v: '(', line });
        return;
      }
      if (c === '\n') line++;
      s += c;
      i++;
    }
  }
  while (i < n) {
    const c = code[i];
    if (c === '\n') { line++; i++; continue; }
    if (c === ' ' || c === '\t' || c === '\r' || c === '\f' || c === '\v' || c === '\u00a0' || c === '\ufeff') { i++; continue; }
    if (c === '/' && code[i + 1] === '/') { while (i < n && code[i] !== '\n') i++; continue; }
    if (c === '/' && code[i + 1] === '*') {
      const end = code.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      for (let k = i; k < stop; k++) if (code[k] === '\n') line++;
      i = stop;
      continue;
    }
    if (c === '"' || c === "'") {
      let s = '';
      i++;
      while (i < n && code[i] !== c) {
        if (code[i] === '\\') { s += code[i + 1]; i += 2; continue; }
        if (code[i] === '\n') line++;
        s += code[i++];
      }
      i++;
      out.push({ t: 'str', v: s, line });
      continue;
    }
    if (c === '`') { i++; readTemplate(); continue; }
    if (/[A-Za-z_$\u0080-\uffff]/.test(c)) {
      let j = i + 1;
      while (j < n && /[A-Za-z0-9_$\u0080-\uffff]/.test(code[j])) j++;
      out.push({ t: 'id', v: code.slice(i, j), line });
      i = j;
      continue;
    }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(code[i + 1] || ''))) {
      let j = i + 1;
      while (j < n && /[0-9A-Za-z_.]/.test(code[j])) j++;
      out.push({ t: 'num', v: code.slice(i, j), line });
      i = j;
      continue;
    }
    if (c === '/' && regexAllowed()) {
      let j = i + 1;
      let cls = false;
      while (j < n) {
        const d = code[j];
        if (d === '\\') { j += 2; continue; }
        if (d === '\n') break;
        if (cls) { if (d === ']') cls = false; } else if (d === '[') cls = true; else if (d === '/') break;
        j++;
      }
      j++;
      while (j < n && /[a-z]/.test(code[j])) j++;
      out.push({ t: 're', v: code.slice(i, j), line });
      i = j;
      continue;
    }
    if (c === '{') { depth++; out.push({ t: 'p', v: c, line }); i++; continue; }
    if (c === '}') {
      depth--;
      if (tplStack.length && tplStack[tplStack.length - 1] === depth) {
        tplStack.pop();
        out.push({ t: 'p', v: ')', line });
        i++;
        readTemplate();
        continue;
      }
      out.push({ t: 'p', v: c, line });
      i++;
      continue;
    }
    let p = c;
    for (const cand of PUNCT) if (code.startsWith(cand, i)) { p = cand; break; }
    // `?.` followed by a digit is a conditional and a number, not optional chaining
    if (p === '?.' && /[0-9]/.test(code[i + 2] || '')) p = '?';
    out.push({ t: 'p', v: p, line });
    i += p.length;
  }
  return out;
}

// ------------------------------------------------------------- source maps

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// lineMap(mappings) → array: generated line (0-based) → original line (1-based)
function lineMap(mappings) {
  const lines = mappings.split(';');
  const map = [];
  let srcLine = 0;
  let last = 1;
  for (const l of lines) {
    let first = null;
    for (const seg of l.split(',')) {
      if (!seg) continue;
      const vals = [];
      let v = 0;
      let shift = 0;
      for (const ch of seg) {
        const d = B64.indexOf(ch);
        v += (d & 31) << shift;
        if (d & 32) { shift += 5; continue; }
        vals.push(v & 1 ? -(v >>> 1) : v >>> 1);
        v = 0;
        shift = 0;
      }
      if (vals.length >= 4) {
        srcLine += vals[2];
        if (first === null) first = srcLine + 1;
      }
    }
    if (first !== null) last = first;
    map.push(last);
  }
  return map;
}

// plainTokens(source, file) → tokens whose `line` is the line in the source
export function plainTokens(source, file) {
  const loader = file.endsWith('.jsx') ? 'jsx' : 'js';
  const r = transformSync(source, {
    loader, jsx: 'transform', jsxFactory: 'React.createElement', jsxFragment: 'React.Fragment',
    sourcemap: 'external', target: 'esnext', charset: 'utf8', sourcefile: file,
  });
  const map = lineMap(JSON.parse(r.map).mappings);
  return tokenize(r.code).map((tok) => ({ ...tok, line: map[tok.line - 1] || tok.line }));
}

// ---------------------------------------------------------------- helpers

const isP = (tok, v) => !!tok && tok.t === 'p' && tok.v === v;
const isId = (tok, v) => !!tok && tok.t === 'id' && (v === undefined || tok.v === v);
const OPEN = { '(': ')', '[': ']', '{': '}' };

// index of the token closing the bracket opened at i
function matchClose(T, i) {
  const open = T[i].v;
  const close = OPEN[open];
  let d = 0;
  for (let k = i; k < T.length; k++) {
    if (T[k].t !== 'p') continue;
    if (T[k].v === open) d++;
    else if (T[k].v === close) { d--; if (d === 0) return k; }
  }
  return T.length - 1;
}

// index of the token opening the bracket closed at i
function matchOpen(T, i) {
  const close = T[i].v;
  const open = Object.keys(OPEN).find((k) => OPEN[k] === close);
  let d = 0;
  for (let k = i; k >= 0; k--) {
    if (T[k].t !== 'p') continue;
    if (T[k].v === close) d++;
    else if (T[k].v === open) { d--; if (d === 0) return k; }
  }
  return 0;
}

// end (exclusive) of the expression starting at i: the first `;`, `,`, or
// unmatched closing bracket at depth 0
function exprEnd(T, i, stopAtComma = true) {
  let k = i;
  while (k < T.length) {
    const tok = T[k];
    if (tok.t === 'p') {
      if (OPEN[tok.v]) { k = matchClose(T, k) + 1; continue; }
      if (tok.v === ';' || tok.v === ')' || tok.v === ']' || tok.v === '}') return k;
      if (stopAtComma && tok.v === ',') return k;
    }
    k++;
  }
  return k;
}

// split tokens [a, b) at top-level commas
function splitArgs(T, a, b) {
  const parts = [];
  let s = a;
  let k = a;
  while (k < b) {
    if (T[k].t === 'p' && OPEN[T[k].v]) { k = matchClose(T, k) + 1; continue; }
    if (isP(T[k], ',')) { parts.push([s, k]); s = k + 1; }
    k++;
  }
  if (s < b) parts.push([s, b]);
  return parts;
}

const text = (T, a, b) => T.slice(a, b).map((t) => (t.t === 'str' ? JSON.stringify(t.v) : t.v)).join(' ');

// ------------------------------------------------------- one file's facts

// A reference to a global at tokens [s, e]: `<root>.QLMX`, `<root>['QLMX']`,
// bare `QLMX`, or `lookup('QLMX')`; `member` when the helper names one.
function findRefs(T, declared) {
  const refs = [];
  for (let i = 0; i < T.length; i++) {
    const tok = T[i];
    if (tok.t === 'id' && GLOBAL_RE.test(tok.v)) {
      const prev = T[i - 1];
      if (isP(prev, '.') || isP(prev, '?.')) {
        const root = T[i - 2];
        // `X.QLMY` where X is itself a global ref is a member, handled there
        if (root && (root.t === 'id' || isP(root, ')')) && !(root.t === 'id' && GLOBAL_RE.test(root.v) && !declared.has(root.v))) {
          const s = isP(root, ')') ? matchOpen(T, i - 2) - (isId(T[matchOpen(T, i - 2) - 1]) ? 1 : 0) : i - 2;
          refs.push({ name: tok.v, s, e: i, rooted: true, line: tok.line });
        }
        continue;
      }
      if (declared.has(tok.v)) continue;
      if (isP(T[i + 1], ':') && (isP(prev, '{') || isP(prev, ','))) continue; // object key
      refs.push({ name: tok.v, s: i, e: i, rooted: false, bare: true, line: tok.line });
      continue;
    }
    if (tok.t === 'str' && GLOBAL_RE.test(tok.v)) {
      const prev = T[i - 1];
      if (isP(prev, '[') && isP(T[i + 1], ']') && T[i - 2] && (T[i - 2].t === 'id' || isP(T[i - 2], ')'))) {
        refs.push({ name: tok.v, s: i - 2, e: i + 1, rooted: true, line: tok.line });
        continue;
      }
      if (isP(prev, '(') && isId(T[i - 2])) {
        if (isP(T[i + 1], ')')) { refs.push({ name: tok.v, s: i - 2, e: i + 1, rooted: false, line: tok.line }); continue; }
        // need('QLMX', 'member', …): the second text names the member
        if (isP(T[i + 1], ',') && T[i + 2] && T[i + 2].t === 'str' && (isP(T[i + 3], ')') || isP(T[i + 3], ','))) {
          refs.push({ name: tok.v, s: i - 2, e: i + 3, rooted: false, member: T[i + 2].v, line: tok.line });
          continue;
        }
      }
      refs.push({ name: tok.v, s: i, e: i, rooted: false, lookupOnly: true, line: tok.line });
    }
  }
  return refs;
}

function declaredNames(T) {
  const names = new Set();
  for (let i = 0; i < T.length - 1; i++) {
    const tok = T[i];
    if (tok.t !== 'id') continue;
    if (['const', 'let', 'var', 'function', 'class'].includes(tok.v)) {
      let k = i + 1;
      if (isP(T[k], '*')) k++;
      if (isId(T[k])) names.add(T[k].v);
    } else if (tok.v === 'import') {
      // import X from …, import { a as b } from …, import * as X from …
      let k = i + 1;
      while (k < T.length && !isId(T[k], 'from') && !isP(T[k], ';')) {
        if (isId(T[k]) && !isId(T[k], 'as') && (isP(T[k + 1], ',') || isP(T[k + 1], '}') || isId(T[k + 1], 'from'))) names.add(T[k].v);
        k++;
      }
    }
  }
  return names;
}

function braceDepths(T) {
  const d = new Array(T.length);
  let depth = 0;
  for (let i = 0; i < T.length; i++) {
    if (isP(T[i], '}')) depth--;
    d[i] = depth;
    if (isP(T[i], '{')) depth++;
  }
  return d;
}

// Keys named by a destructuring pattern { a, b: c, d = 1, ...rest } at [open, close]
function patternKeys(T, open, close) {
  const keys = [];
  for (const [a, b] of splitArgs(T, open + 1, close)) {
    if (isP(T[a], '...')) continue;
    if (isId(T[a]) || T[a].t === 'str') keys.push(T[a].v);
  }
  return keys;
}

// ------------------------------------------------------ published members

class FileScope {
  constructor(file, T) {
    this.file = file;
    this.T = T;
  }

  // declaration of `name` (preferring one inside [a, b)): {kind, a, b}
  findDecl(name, a = 0, b = this.T.length) {
    const T = this.T;
    const search = (lo, hi) => {
      for (let i = lo; i < hi - 1; i++) {
        if (!isId(T[i + 1], name)) continue;
        const kw = T[i];
        if (isId(kw, 'function') || (isP(kw, '*') && isId(T[i - 1], 'function'))) {
          const body = isP(T[i + 2], '(') ? matchClose(T, i + 2) + 1 : -1;
          if (!isP(T[body], '{')) return { kind: 'function', a: i + 1, b: i + 1 };
          return { kind: 'function', a: body, b: matchClose(T, body) };
        }
        if (isId(kw, 'class')) return { kind: 'class', a: i + 2, b: i + 2 };
        if ((isId(kw, 'const') || isId(kw, 'let') || isId(kw, 'var')) && isP(T[i + 2], '=')) {
          const s = i + 3;
          return { kind: 'value', a: s, b: exprEnd(T, s) };
        }
      }
      return null;
    };
    return (a > 0 || b < T.length ? search(a, b) : null) || search(0, T.length);
  }

  // members given later: `name.member = …` and `Object.assign(name, …)` anywhere in the file
  assignedMembers(name, seen) {
    const T = this.T;
    const out = { members: new Set(), open: null };
    for (let i = 0; i + 3 < T.length; i++) {
      if (isId(T[i], name) && !isP(T[i - 1], '.') && isP(T[i + 1], '.') && isId(T[i + 2]) && isP(T[i + 3], '=')) out.members.add(T[i + 2].v);
      if (isId(T[i], 'Object') && isP(T[i + 1], '.') && isId(T[i + 2], 'assign') && isP(T[i + 3], '(') && isId(T[i + 4], name) && isP(T[i + 5], ',')
        && !isP(T[i - 1], '=') && !isP(T[i - 1], '(')) {
        const args = splitArgs(T, i + 4, matchClose(T, i + 3));
        for (const [x, y] of args.slice(1)) {
          const r = this.resolve(x, y, seen);
          r.members.forEach((m) => out.members.add(m));
          if (r.open && !out.open) out.open = r.open;
        }
      }
    }
    return out;
  }

  // end of a function body starting at k (a `function`, an arrow with a
  // block, or a method `name(…) {`), else -1
  nestedBodyEnd(k) {
    const T = this.T;
    if (isId(T[k], 'function')) {
      let j = k + 1;
      while (j < T.length && !isP(T[j], '(')) j++;
      j = matchClose(T, j) + 1;
      return isP(T[j], '{') ? matchClose(T, j) : -1;
    }
    if (isP(T[k], '=>')) return isP(T[k + 1], '{') ? matchClose(T, k + 1) : -1;
    if (isId(T[k]) && isP(T[k + 1], '(') && !['if', 'for', 'while', 'switch', 'catch', 'with', 'function', 'return'].includes(T[k].v)
      && !isP(T[k - 1], '.')) {
      const j = matchClose(T, k + 1) + 1;
      if (isP(T[j], '{') && (isP(T[k - 1], ',') || isP(T[k - 1], '{') || isId(T[k - 1], 'async') || isId(T[k - 1], 'get') || isId(T[k - 1], 'set') || isId(T[k - 1], 'static'))) return matchClose(T, j);
    }
    return -1;
  }

  // resolve(a, b) → {members: Set, open: text|null}; `ctx` limits the search
  // for local names to a function body
  resolve(a, b, seen = new Set(), ctx = null) {
    const T = this.T;
    const res = { members: new Set(), open: null };
    const add = (r) => { r.members.forEach((m) => res.members.add(m)); if (r.open && !res.open) res.open = r.open; };
    while (a < b && isP(T[a], '(') && matchClose(T, a) === b - 1) { a++; b--; }
    if (a >= b) return res;
    // conditional: the members of either branch
    let q = -1;
    for (let k = a; k < b; k++) {
      if (T[k].t === 'p' && OPEN[T[k].v]) { k = matchClose(T, k); continue; }
      if (isP(T[k], '?')) { q = k; break; }
    }
    if (q > 0) {
      let d = 0;
      for (let k = q + 1; k < b; k++) {
        if (T[k].t === 'p' && OPEN[T[k].v]) { k = matchClose(T, k); continue; }
        if (isP(T[k], '?')) d++;
        if (isP(T[k], ':')) { if (d === 0) { add(this.resolve(q + 1, k, seen, ctx)); add(this.resolve(k + 1, b, seen, ctx)); return res; } d--; }
      }
    }
    const t0 = T[a];
    // Object.freeze(x) / Object.assign(a, b, …)
    if (isId(t0, 'Object') && isP(T[a + 1], '.') && isP(T[a + 3], '(') && matchClose(T, a + 3) === b - 1) {
      const fn = T[a + 2].v;
      if (fn === 'freeze' || fn === 'assign' || fn === 'seal' || fn === 'preventExtensions') {
        const args = splitArgs(T, a + 4, b - 1);
        for (const [x, y] of fn === 'assign' ? args : args.slice(0, 1)) add(this.resolve(x, y, seen, ctx));
        return res;
      }
    }
    // object literal
    if (isP(t0, '{') && matchClose(T, a) === b - 1) {
      for (const [x, y] of splitArgs(T, a + 1, b - 1)) {
        if (isP(T[x], '...')) { add(this.resolve(x + 1, y, seen, ctx)); continue; }
        let k = x;
        while (isId(T[k]) && ['get', 'set', 'async', 'static'].includes(T[k].v) && (isId(T[k + 1]) || T[k + 1].t === 'str')) k++;
        if (isP(T[k], '*')) k++;
        if (isId(T[k]) || T[k].t === 'str' || T[k].t === 'num') res.members.add(T[k].v);
      }
      return res;
    }
    // new Proxy(target, handler): the target's members and those of what the handler builds
    if (isId(t0, 'new') && isId(T[a + 1], 'Proxy') && isP(T[a + 2], '(')) {
      const args = splitArgs(T, a + 3, matchClose(T, a + 2));
      if (args[0]) add(this.resolve(args[0][0], args[0][1], seen, ctx));
      if (args[1]) {
        for (let k = args[1][0]; k < args[1][1]; k++) {
          if (isId(T[k]) && isP(T[k + 1], '(') && !isP(T[k - 1], '.')) {
            const d = this.findDecl(T[k].v);
            if (d && d.kind === 'function' && !seen.has('call:' + T[k].v)) add(this.returnsOf(T[k].v, d, seen));
          }
        }
      }
      return res;
    }
    // a reference to a global: its members are published where it is
    if (b - a >= 3 && isP(T[a + 1], '.') && T[a + 2] && T[a + 2].t === 'id' && GLOBAL_RE.test(T[a + 2].v) && b === a + 3) return res;
    if (b - a === 1 && t0.t === 'id' && GLOBAL_RE.test(t0.v) && !this.findDecl(t0.v)) return res;
    // literals and functions have no members of their own
    if (b - a === 1 && (t0.t === 'str' || t0.t === 'num' || isId(t0, 'null') || isId(t0, 'undefined') || isId(t0, 'true') || isId(t0, 'false'))) return res;
    if (isId(t0, 'function') || isId(t0, 'async') || (isP(t0, '(') && T.slice(a, b).some((t) => isP(t, '=>')))) return res;
    if (isId(t0) && isP(T[a + 1], '=>')) return res;
    // a local name
    if (b - a === 1 && isId(t0)) {
      const key = 'name:' + t0.v;
      if (seen.has(key)) return res;
      seen.add(key);
      add(this.assignedMembers(t0.v, seen));
      const d = this.findDecl(t0.v, ctx ? ctx.a : 0, ctx ? ctx.b : T.length);
      if (!d) { res.open = res.open || t0.v + ' (not declared in this file)'; return res; }
      if (d.kind === 'function' || d.kind === 'class') return res;
      add(this.resolve(d.a, d.b, seen, d));
      return res;
    }
    // a local factory: the objects it returns
    if (isId(t0) && isP(T[a + 1], '(') && matchClose(T, a + 1) === b - 1) {
      const d = this.findDecl(t0.v);
      if (d && d.kind === 'function') { add(this.returnsOf(t0.v, d, seen)); return res; }
      if (d && d.kind === 'value') {
        // const f = (…) => { … } or const f = function (…) { … }
        const body = T.slice(d.a, d.b).findIndex((t) => isP(t, '{'));
        if (body >= 0 && T.slice(d.a, d.a + body).some((t) => isP(t, '=>') || isId(t, 'function'))) {
          add(this.returnsOf(t0.v, { a: d.a + body, b: matchClose(T, d.a + body) }, seen));
          return res;
        }
      }
    }
    res.open = text(T, a, Math.min(b, a + 12));
    return res;
  }

  // members of every object returned directly by the function body [a, b]
  returnsOf(name, body, seen) {
    const T = this.T;
    const res = { members: new Set(), open: null };
    const key = 'call:' + name;
    if (seen.has(key)) return res;
    seen.add(key);
    for (let k = body.a + 1; k < body.b; k++) {
      // skip nested functions: their returns are not this function's
      const end = this.nestedBodyEnd(k);
      if (end > 0) { k = end; continue; }
      if (isId(T[k], 'return')) {
        const e = exprEnd(T, k + 1, false);
        const r = this.resolve(k + 1, e, seen, body);
        r.members.forEach((m) => res.members.add(m));
        if (r.open && !res.open) res.open = r.open;
      }
    }
    return res;
  }
}

// analyzeFile(file, tokens) → {publishes: [{name, line, members, open}], memberWrites: [{name, member, line}],
//   reads: [{name, member|null, line}]}
export function analyzeFile(file, T) {
  const declared = declaredNames(T);
  const refs = findRefs(T, declared);
  const depths = braceDepths(T);
  const scope = new FileScope(file, T);
  const publishes = [];
  const memberWrites = [];
  const reads = [];
  // alias declarations: token index of the alias name → {name, kind: 'value'|'call'}
  const aliasAt = new Map();

  const memberAfter = (k) => {
    if ((isP(T[k], '.') || isP(T[k], '?.')) && isId(T[k + 1])) return { member: T[k + 1].v, at: k + 1 };
    if (isP(T[k], '[') && T[k + 1] && T[k + 1].t === 'str' && isP(T[k + 2], ']')) return { member: T[k + 1].v, at: k + 2 };
    return null;
  };
  const isAssign = (tok) => isP(tok, '=');

  for (const r of refs) {
    const { name, s, e, line } = r;
    if (r.lookupOnly) { reads.push({ name, member: null, line }); continue; }
    if (r.member) { reads.push({ name, member: r.member, line }); continue; }
    const next = T[e + 1];
    if (r.rooted && isAssign(next)) {
      const end = exprEnd(T, e + 2, false);
      const v = scope.resolve(e + 2, end);
      publishes.push({ name, line, members: [...v.members], open: v.open });
      continue;
    }
    if (r.bare && isAssign(next)) {
      // a bare `QLMX = …` assigns the global too
      const end = exprEnd(T, e + 2, false);
      const v = scope.resolve(e + 2, end);
      publishes.push({ name, line, members: [...v.members], open: v.open });
      continue;
    }
    const m = memberAfter(e + 1);
    if (m) {
      if (isAssign(T[m.at + 1])) memberWrites.push({ name, member: m.member, line });
      else reads.push({ name, member: m.member, line });
      continue;
    }
    reads.push({ name, member: null, line });
    // what the plain reference is bound to
    const p1 = T[s - 1];
    const p2 = T[s - 2];
    const p3 = T[s - 3];
    if (isAssign(p1) && isId(p2) && !isP(p3, '.')) {
      aliasAt.set(s - 2, { name, kind: 'value' });
    } else if (isAssign(p1) && isP(p2, '}')) {
      const open = matchOpen(T, s - 2);
      if (['const', 'let', 'var'].some((kw) => isId(T[open - 1], kw))) {
        for (const key of patternKeys(T, open, s - 2)) reads.push({ name, member: key, line });
      }
    } else if (isId(p1, 'return') || isP(p1, '=>')) {
      // function A() { return <ref>; }   const A = () => <ref>;
      let fnName = null;
      if (isP(p1, '=>') && isP(p2, ')') && isP(p3, '(') && isAssign(T[s - 4]) && isId(T[s - 5])) fnName = s - 5;
      if (isId(p1, 'return') && isP(p2, '{') && isP(p3, ')') && isP(T[s - 4], '(') && isId(T[s - 5]) && isId(T[s - 6], 'function')) fnName = s - 5;
      if (fnName !== null) aliasAt.set(fnName, { name, kind: 'call' });
    } else if (isP(p1, '(')) {
      // (<ref> || fallback).member
      const close = matchClose(T, s - 1);
      const op = T[e + 1];
      if (close > e && (isP(op, '||') || isP(op, '??') || isP(op, '&&'))) {
        const mm = memberAfter(close + 1);
        if (mm && !isAssign(T[mm.at + 1])) reads.push({ name, member: mm.member, line });
      }
    }
  }

  // Uses of aliases, in one pass with block scoping: an alias lives until the
  // block it was declared in closes; a new declaration of the name shadows it.
  const live = new Map(); // local name → [{name, kind, depth}]
  const declKw = (i) => ['const', 'let', 'var', 'function'].some((kw) => isId(T[i - 1], kw));
  for (let i = 0; i < T.length; i++) {
    const tok = T[i];
    if (isP(tok, '}')) {
      for (const [k, stack] of live) {
        while (stack.length && stack[stack.length - 1].depth > depths[i]) stack.pop();
        if (!stack.length) live.delete(k);
      }
      continue;
    }
    if (tok.t !== 'id') continue;
    if (aliasAt.has(i)) {
      const a = aliasAt.get(i);
      if (!live.has(tok.v)) live.set(tok.v, []);
      // a function's name lives in the block around the function
      live.get(tok.v).push({ ...a, depth: depths[i] });
      continue;
    }
    if (declKw(i)) {
      // another declaration of the same name shadows an alias
      if (live.has(tok.v)) live.get(tok.v).push({ name: null, kind: null, depth: depths[i] });
      continue;
    }
    if (!live.has(tok.v) || isP(T[i - 1], '.') || isP(T[i - 1], '?.')) continue;
    const stack = live.get(tok.v);
    const a = stack[stack.length - 1];
    if (!a || !a.name) continue;
    let k = i + 1;
    if (a.kind === 'call') {
      if (!isP(T[k], '(') || !isP(T[k + 1], ')')) continue;
      k += 2;
    }
    const m = memberAfter(k);
    if (!m) continue;
    if (isAssign(T[m.at + 1])) memberWrites.push({ name: a.name, member: m.member, line: tok.line });
    else reads.push({ name: a.name, member: m.member, line: tok.line });
  }
  return { publishes, memberWrites, reads };
}

// ------------------------------------------------------------- the map

// analyze([{file, source}]) → {globals: {name: {publishers, members, open}}, reads: [{file, line, name, member}]}
export function analyze(sources) {
  const globals = new Map();
  const allReads = [];
  const files = [];
  const entry = (name) => {
    if (!globals.has(name)) globals.set(name, { publishers: [], members: new Map(), open: [] });
    return globals.get(name);
  };
  for (const { file, source } of sources) {
    let T;
    try {
      T = plainTokens(source, file);
    } catch (e) {
      throw new Error(file + ': cannot be read: ' + (e && e.message ? e.message.split('\n')[0] : e));
    }
    files.push({ file, T });
    const r = analyzeFile(file, T);
    for (const p of r.publishes) {
      const g = entry(p.name);
      g.publishers.push({ file, line: p.line });
      for (const m of p.members) {
        if (!g.members.has(m)) g.members.set(m, []);
        g.members.get(m).push({ file, line: p.line });
      }
      if (p.open) g.open.push({ file, line: p.line, expr: p.open });
    }
    for (const w of r.memberWrites) {
      const g = entry(w.name);
      if (!g.members.has(w.member)) g.members.set(w.member, []);
      g.members.get(w.member).push({ file, line: w.line });
    }
    for (const rd of r.reads) allReads.push({ file, line: rd.line, name: rd.name, member: rd.member });
  }
  return { globals, reads: allReads, files };
}

// check(analysis, allow) → {errors: [text], warnings: [text]}
export function check(analysis, allow = {}) {
  const errors = [];
  const warnings = [];
  const allowed = new Set(Object.keys(allow));
  const used = new Set();
  const seen = new Set();
  for (const r of analysis.reads) {
    const g = analysis.globals.get(r.name);
    const published = g && g.publishers.length > 0;
    const key = r.member ? r.name + '.' + r.member : r.name;
    if (r.member) {
      if (g && g.open.length) continue; // members not known: unchecked
      if (g && g.members.has(r.member)) continue;
      if (Object.prototype.hasOwnProperty.call(Object.prototype, r.member) && published) continue; // toString, hasOwnProperty …
      if (allowed.has(key)) { used.add(key); continue; }
    } else {
      if (published || (g && g.members.size)) continue;
      if (allowed.has(key) || [...allowed].some((a) => a.startsWith(key + '.'))) { used.add(key); continue; }
    }
    const id = key + '@' + r.file + ':' + r.line;
    if (seen.has(id)) continue;
    seen.add(id);
    errors.push(r.file + ':' + r.line + ': reads ' + key + (published
      ? ', which ' + g.publishers.map((p) => p.file).filter((f, i, a) => a.indexOf(f) === i).join(', ') + ' does not publish'
      : ', a global no module publishes') + ' (publish it, or list it in tools/globals-map.allow.json when later work publishes it)');
  }
  for (const [name, g] of analysis.globals) {
    for (const o of g.open) {
      warnings.push(o.file + ':' + o.line + ': the members of ' + name + ' cannot be listed from `' + o.expr + '`; its reads are not checked');
    }
  }
  for (const key of allowed) {
    if (used.has(key)) continue;
    const [name, member] = key.split('.');
    const g = analysis.globals.get(name);
    if (member ? g && g.members.has(member) : g && g.publishers.length) {
      warnings.push('tools/globals-map.allow.json: ' + key + ' is published now; remove it from the allow-list');
    }
  }
  return { errors, warnings };
}

// ------------------------------------------------------- dependency records
//
// Modules also meet through records one hands to another: the main screen's
// `app` record, the records given to a module's `inject`, the values the
// canvas hands its pointer, the page start's own record. A member that one
// module reads and no builder provides is the same silent fault as an
// unpublished member of a global (the reader takes its fallback, or a button
// does nothing), and no unit test with a fake record can see it. So the map
// reads these records too.
//
// RECORDS names each record and, per file that builds or reads it, the local
// names it goes by there: an identifier ('app'), a member path
// ('live.current') or what an accessor answers ('app()'). Aliases follow
// (`const d = deps || {}` inside a block makes d the record there).
// A file provides a member by declaring the record as an object
// (`const app = {…}`, with spreads of other records or of resolvable
// objects), by `name.member = …`, or by `Object.assign(name, …)`, where a
// factory of another module (`G('QLMBoardTabs').create(app)`,
// `L.createHistoryCommands(app)` with L a global's alias) adds the members
// of the objects it returns. A file reads a member by `name.member`,
// `name['member']`, a destructuring `const {member} = name`, or a lookup
// helper: a function whose parameter indexes the record (`app[name]`), called
// with a text (`call('copyRefNode')`). A lookup that names a module to fall
// back on (a 'QLM…' text among its arguments) or whose helper has a `case`
// for the name reads an optional member and is not checked.
// `given` lists what a record is made of where the page builds it at run
// time through a table or a loop: other records, or 'file#function' (the
// objects that function returns).
// Optional members that no builder provides go into the allow-list as
// "record.member".

export const RECORDS = {
  app: {
    about: "the main screen's app record",
    files: {
      'ui/mainscreen/main-screen.jsx': ['app'],
      'ui/mainscreen/board-surface.jsx': ['app'],
      'ui/mainscreen/board-docks.jsx': ['app'],
      'ui/mainscreen/home-screen.jsx': ['app'],
      'ui/mainscreen/node-ops.js': ['app'],
      'ui/mainscreen/placement.js': ['app'],
      'ui/mainscreen/memory-watch.js': ['app'],
      'ui/mainscreen/sessions.js': ['app', 'deps'],
      'ui/mainscreen/velora-logic.js': ['deps'],
      'ui/mainscreen/run-driver.js': ['deps'],
      'ui/mainscreen/board-sync.js': ['deps'],
      'ui/mainscreen/boot-load.js': ['deps'],
      'ui/generation/node-runs.js': ['deps'],
      'ui/canvas/board-canvas.jsx': ['app'],
      'ui/canvas/graph-paste.js': ['app'],
      'ui/plugins/plugin-providers.js': ['app()'],
    },
  },
  boardView: {
    about: "the main screen's view state handed to the canvas",
    files: { 'ui/mainscreen/main-screen.jsx': ['view'], 'ui/canvas/board-canvas.jsx': ['view', 'rest'] },
  },
  canvasValues: {
    about: 'the values the board canvas is drawn with and hands its pointer',
    files: {
      'ui/canvas/board-canvas.jsx': ['values', 'props', 'pointerValues', 'live.current'],
      'ui/canvas/canvas-pointer.js': ['V()', 'values'],
    },
  },
  pointerDeps: {
    about: "the pointer's injected record (the app record with the board logic's)",
    files: { 'ui/canvas/canvas-pointer.js': ['injected'] },
    given: ['app', 'logic'],
  },
  logic: {
    about: "the board logic's injected record",
    files: { 'ui/mainscreen/velora-logic.js': ['injectedDeps'], 'ui/mainscreen/run-driver.js': ['I'] },
    given: ['ui/mainscreen/page-services.js#logicDeps'],
  },
  nodeCard: {
    about: "the node card's injected record",
    files: { 'ui/nodes/node-card.jsx': ['deps'] },
    given: ['ui/canvas/canvas-boot.js#nodeCardDeps'],
  },
  canvasViewDeps: {
    about: "the canvas view's injected record",
    files: { 'ui/canvas/canvas-view.jsx': ['deps'] },
    given: ['ui/canvas/canvas-boot.js#canvasViewDeps'],
  },
  nodeBodies: {
    about: "the node bodies' injected record",
    files: { 'ui/nodes/node-bodies.jsx': ['deps'] },
    given: ['ui/nodes/node-card.jsx#bodiesRecord'],
  },
  boardStoreHooks: {
    about: "the board store's hooks from the main screen",
    files: { 'ui/storage/board-store.js': ['hooks'] },
    given: ['ui/mainscreen/main-state.js#storeHooks.board'],
  },
  imageRefsHooks: {
    about: "the image references' hooks from the main screen",
    files: { 'ui/images/image-refs.js': ['hooks'] },
    given: ['ui/mainscreen/main-state.js#storeHooks.images'],
  },
  boot: {
    about: "the page start's record (QLMBoot.ctx)",
    files: {
      'ui/boot/main.js': ['ctx'],
      'ui/canvas/canvas-boot.js': ['ctx'],
      'ui/mainscreen/page-services.js': ['ctx'],
      'ui/mainscreen/main-screen.jsx': ['ctx'],
      'ui/settings/settings-modal.jsx': ['injected'],
      'ui/settings/backup-modal.jsx': ['deps'],
    },
  },
};

const DECL_KW = ['const', 'let', 'var'];
const ASSIGN_OPS = new Set(['=', '+=', '-=', '||=', '&&=', '??=', '*=', '/=']);

// pattern text → tokens: 'app' → [app]; 'live.current' → [live . current]; 'app()' → [app ( )]
function patternTokens(p) {
  const out = [];
  for (const part of p.split(/(\.|\(\))/).filter(Boolean)) {
    if (part === '.') out.push({ t: 'p', v: '.' });
    else if (part === '()') out.push({ t: 'p', v: '(' }, { t: 'p', v: ')' });
    else out.push({ t: 'id', v: part });
  }
  return out;
}
// esbuild renames a name that a nested block declares again (app → app2), so
// a name also matches itself with a number after it
function matchAt(T, i, pat) {
  for (let k = 0; k < pat.length; k++) {
    const a = T[i + k];
    if (!a || a.t !== pat[k].t) return false;
    if (a.v !== pat[k].v && !(a.t === 'id' && a.v.startsWith(pat[k].v) && /^[0-9]+$/.test(a.v.slice(pat[k].v.length)))) return false;
  }
  return true;
}

// the named functions of a file: [{name, params: [names], a, b, expr}] (body [a, b]; expr: an arrow's expression body)
function namedFunctions(T) {
  const out = [];
  const paramsOf = (open) => {
    const close = matchClose(T, open);
    return { close, params: splitArgs(T, open + 1, close).map(([x]) => (isP(T[x], '...') ? T[x + 1] : T[x])).map((t) => (t && t.t === 'id' ? t.v : null)) };
  };
  for (let i = 0; i < T.length - 2; i++) {
    if (isId(T[i], 'function') && isId(T[i + 1]) && isP(T[i + 2], '(')) {
      const { close, params } = paramsOf(i + 2);
      if (isP(T[close + 1], '{')) out.push({ name: T[i + 1].v, at: i + 1, params, a: close + 1, b: matchClose(T, close + 1) });
      continue;
    }
    if (DECL_KW.includes(T[i].v) && T[i].t === 'id' && isId(T[i + 1]) && isP(T[i + 2], '=')) {
      let k = i + 3;
      if (isId(T[k], 'async')) k++;
      if (isId(T[k], 'function')) {
        let j = k + 1;
        while (j < T.length && !isP(T[j], '(')) j++;
        const { close, params } = paramsOf(j);
        if (isP(T[close + 1], '{')) out.push({ name: T[i + 1].v, at: i + 1, params, a: close + 1, b: matchClose(T, close + 1) });
        continue;
      }
      let params = null;
      let arrow = -1;
      if (isP(T[k], '(')) { const r = paramsOf(k); if (isP(T[r.close + 1], '=>')) { params = r.params; arrow = r.close + 1; } }
      else if (isId(T[k]) && isP(T[k + 1], '=>')) { params = [T[k].v]; arrow = k + 1; }
      if (arrow < 0) continue;
      if (isP(T[arrow + 1], '{')) out.push({ name: T[i + 1].v, at: i + 1, params, a: arrow + 1, b: matchClose(T, arrow + 1) });
      else out.push({ name: T[i + 1].v, at: i + 1, params, a: arrow + 1, b: exprEnd(T, arrow + 1, true), expr: true });
    }
  }
  return out;
}

// One file's facts about the records bound in it.
function recordFileFacts(file, T, bindings) {
  const depths = braceDepths(T);
  const scope = new FileScope(file, T);
  const pats = bindings.map(([local, record]) => ({ pat: patternTokens(local), record, local }));
  const boundAt = new Map(); // token index → {record, end}
  const reads = [];
  const provides = []; // {record, member, line}
  const providers = []; // {record, a, b, line}: expressions whose members the record gets
  const indexReads = []; // {record, k: token index of the indexing name, name}
  const live = new Map(); // alias name → [{record, depth}]

  const memberAfter = (k) => {
    if ((isP(T[k], '.') || isP(T[k], '?.')) && isId(T[k + 1])) return { member: T[k + 1].v, at: k + 1 };
    if (isP(T[k], '[') && T[k + 1] && T[k + 1].t === 'str' && isP(T[k + 2], ']')) return { member: T[k + 1].v, at: k + 2 };
    if (isP(T[k], '?.') && isP(T[k + 1], '[') && T[k + 2] && T[k + 2].t === 'str' && isP(T[k + 3], ']')) return { member: T[k + 2].v, at: k + 3 };
    return null;
  };
  const endsExpr = (tok) => !tok || isP(tok, ';') || isP(tok, ',') || isP(tok, ')') || isP(tok, '}') || isP(tok, '||') || isP(tok, '??');

  for (let i = 0; i < T.length; i++) {
    const tok = T[i];
    if (isP(tok, '}')) {
      for (const [k, stack] of live) {
        while (stack.length && stack[stack.length - 1].depth > depths[i]) stack.pop();
        if (!stack.length) live.delete(k);
      }
      continue;
    }
    if (isP(T[i - 1], '.') || isP(T[i - 1], '?.')) continue;
    let hit = null;
    for (const p of pats) if (matchAt(T, i, p.pat)) { hit = { record: p.record, end: i + p.pat.length - 1, listed: true }; break; }
    if (!hit && tok.t === 'id' && live.has(tok.v)) {
      const st = live.get(tok.v);
      const top = st[st.length - 1];
      if (top && top.record) hit = { record: top.record, end: i };
    }
    if (!hit) {
      // a declaration of an alias's name elsewhere shadows it
      if (tok.t === 'id' && live.has(tok.v) && DECL_KW.includes((T[i - 1] || {}).v)) live.get(tok.v).push({ record: null, depth: depths[i] });
      continue;
    }
    const { record, end: e } = hit;
    const prev = T[i - 1];
    const line = tok.line;
    if (isId(prev, 'function')) continue;
    if (e === i && isP(T[e + 1], ':') && (isP(prev, '{') || isP(prev, ','))) continue; // an object key
    boundAt.set(i, { record, end: e });
    // the record declared here: its members are those of the value
    // the record built here (an object, or Object.freeze/assign of one): its
    // members are those of the value; a declaration taking the record from
    // elsewhere (`const app = holder.current.app`) provides nothing
    if (isId(prev) && DECL_KW.includes(prev.v) && isP(T[e + 1], '=')) {
      let a = e + 2;
      while (isP(T[a], '(')) a++;
      if (hit.listed && (isP(T[a], '{') || isId(T[a], 'Object'))) providers.push({ record, a: e + 2, b: exprEnd(T, e + 2, false), line });
      continue;
    }
    if (isP(T[e + 1], '[') && isId(T[e + 2]) && isP(T[e + 3], ']')) { indexReads.push({ record, k: e + 2, name: T[e + 2].v }); continue; }
    if (isP(T[e + 1], '?.') && isP(T[e + 2], '[') && isId(T[e + 3]) && isP(T[e + 4], ']')) { indexReads.push({ record, k: e + 3, name: T[e + 3].v }); continue; }
    const m = memberAfter(e + 1);
    if (m) {
      const after = T[m.at + 1];
      if (after && after.t === 'p' && ASSIGN_OPS.has(after.v)) provides.push({ record, member: m.member, line });
      else reads.push({ record, member: m.member, line });
      continue;
    }
    // const X = <record> (|| {}) — an alias for the rest of the block
    if (isP(prev, '=') && isId(T[i - 2]) && DECL_KW.includes((T[i - 3] || {}).v) && endsExpr(T[e + 1])) {
      const name = T[i - 2].v;
      if (!live.has(name)) live.set(name, []);
      live.get(name).push({ record, depth: depths[i] });
      continue;
    }
    if (isP(prev, '(') && isP(T[i - 2], '=') && isId(T[i - 3]) && DECL_KW.includes((T[i - 4] || {}).v) && (isP(T[e + 1], '||') || isP(T[e + 1], '??'))) {
      const name = T[i - 3].v;
      if (!live.has(name)) live.set(name, []);
      live.get(name).push({ record, depth: depths[i] });
      continue;
    }
    // const { a, b } = <record>
    if (isP(prev, '=') && isP(T[i - 2], '}')) {
      const open = matchOpen(T, i - 2);
      if (DECL_KW.includes((T[open - 1] || {}).v)) for (const key of patternKeys(T, open, i - 2)) reads.push({ record, member: key, line });
      continue;
    }
    // Object.assign(<record>, …)
    if (isP(prev, '(') && isId(T[i - 2], 'assign') && isP(T[i - 3], '.') && isId(T[i - 4], 'Object') && isP(T[e + 1], ',')) {
      const close = matchClose(T, i - 1);
      for (const [x, y] of splitArgs(T, e + 2, close)) providers.push({ record, a: x, b: y, line: T[x].line });
      continue;
    }
    // (<record> || fallback).member
    const grouping = isP(prev, '(') && !(isId(T[i - 2]) && !KEYWORDS_BEFORE_EXPR.has(T[i - 2].v)) && !isP(T[i - 2], ')') && !isP(T[i - 2], ']');
    if (grouping && (isP(T[e + 1], '||') || isP(T[e + 1], '??'))) {
      const close = matchClose(T, i - 1);
      const mm = memberAfter(close + 1);
      if (mm && !(T[mm.at + 1] && T[mm.at + 1].t === 'p' && ASSIGN_OPS.has(T[mm.at + 1].v))) reads.push({ record, member: mm.member, line });
    }
  }

  // Lookup helpers: a named function whose parameter indexes the record;
  // a function handing its own parameter to a helper at that place is one too.
  const fns = namedFunctions(T);
  const helpers = new Map(); // function (by its name's token index) → {fn, record, index, cases, fallback}
  // names the helper answers without the record: its `case` labels and the
  // keys of a table it indexes with the same parameter
  const casesIn = (f, param) => {
    const s = new Set();
    for (let k = f.a; k < f.b; k++) {
      if (isId(T[k], 'case') && T[k + 1] && T[k + 1].t === 'str' && isP(T[k + 2], ':')) s.add(T[k + 1].v);
      if (isId(T[k]) && !isP(T[k - 1], '.') && isP(T[k + 1], '[') && isId(T[k + 2], param) && isP(T[k + 3], ']') && !boundAt.has(k)) {
        const d = scope.findDecl(T[k].v);
        if (d && d.kind === 'value') scope.resolve(d.a, d.b).members.forEach((m) => s.add(m));
      }
    }
    return s;
  };
  const innermost = (k, name) => {
    let best = null;
    for (const f of fns) if (f.a <= k && k <= f.b && f.params.includes(name) && (!best || f.a > best.a)) best = f;
    return best;
  };
  // the helper a call at token i names: the nearest declaration of that name whose block holds the call
  const helperAt = (i) => {
    const name = T[i].v;
    let best = null;
    for (const h of helpers.values()) {
      const f = h.fn;
      if (f.name !== name || f.at > i) continue;
      let inBlock = true;
      for (let k = f.at; k <= i; k++) if (depths[k] < depths[f.at]) { inBlock = false; break; }
      if (inBlock && (!best || f.at > best.fn.at)) best = h;
    }
    if (best) return best;
    for (const h of helpers.values()) if (h.fn.name === name && depths[h.fn.at] === 0) return h; // a hoisted function
    return null;
  };
  const isCall = (i) => isId(T[i]) && isP(T[i + 1], '(') && !isP(T[i - 1], '.') && !isP(T[i - 1], '?.') && !isId(T[i - 1], 'function');
  // a helper that looks the name up in modules when the record lacks it
  // (`globalThis[g][name]` over a list of globals) reads optional members
  const fallsBack = (f, param) => {
    let globals = false;
    let indexed = false;
    for (let k = f.a; k < f.b; k++) {
      if (isId(T[k], 'switch')) break;
      if ((T[k].t === 'str' || T[k].t === 'id') && GLOBAL_RE.test(T[k].v)) globals = true;
      if (isP(T[k], '[') && isId(T[k + 1], param) && isP(T[k + 2], ']') && !boundAt.has(k - 1) && !(isId(T[k - 1]) && live.has(T[k - 1].v))) indexed = true;
    }
    return globals && indexed;
  };
  for (const r of indexReads) {
    const f = innermost(r.k, r.name);
    if (f && !helpers.has(f.at)) {
      helpers.set(f.at, { fn: f, record: r.record, index: f.params.indexOf(r.name), cases: casesIn(f, r.name), fallback: fallsBack(f, r.name) });
    }
  }
  for (let changed = true; changed;) {
    changed = false;
    for (const f of fns) {
      if (helpers.has(f.at)) continue;
      for (let k = f.a; k < f.b && !helpers.has(f.at); k++) {
        const h = isCall(k) ? helperAt(k) : null;
        if (!h || h.fn === f) continue;
        const args = splitArgs(T, k + 2, matchClose(T, k + 1));
        const arg = args[h.index];
        if (arg && arg[1] === arg[0] + 1 && isId(T[arg[0]]) && f.params.includes(T[arg[0]].v)) {
          // a helper handing the lookup on with a module to fall back on reads optional members only
          const fallback = h.fallback || args.some(([x, y]) => y === x + 1 && T[x].t === 'str' && GLOBAL_RE.test(T[x].v));
          helpers.set(f.at, { fn: f, record: h.record, index: f.params.indexOf(T[arg[0]].v), fallback, cases: new Set([...h.cases, ...casesIn(f, T[arg[0]].v)]) });
          changed = true;
        }
      }
    }
  }
  for (let i = 0; i < T.length - 1; i++) {
    if (!isCall(i) || (i > 0 && DECL_KW.includes(T[i - 1].v))) continue;
    const h = helpers.size ? helperAt(i) : null;
    if (!h) continue;
    const args = splitArgs(T, i + 2, matchClose(T, i + 1));
    const arg = args[h.index];
    if (!arg || arg[1] !== arg[0] + 1 || T[arg[0]].t !== 'str') continue;
    const member = T[arg[0]].v;
    if (h.fallback || h.cases.has(member)) continue;
    if (args.some(([x, y]) => y === x + 1 && T[x].t === 'str' && GLOBAL_RE.test(T[x].v))) continue;
    reads.push({ record: h.record, member, line: T[i].line });
  }
  return { scope, fns, boundAt, reads, provides, providers };
}

// The declaration of `name` in scope at token `pos`: the nearest one before
// it whose block still holds `pos`, else the file's first.
function declAt(scope, name, pos) {
  const T = scope.T;
  if (!scope.depths) scope.depths = braceDepths(T);
  const D = scope.depths;
  if (pos !== undefined) {
    let low = D[pos];
    for (let k = pos - 1; k > 0; k--) {
      if (D[k] < low) low = D[k];
      if (isId(T[k], name) && DECL_KW.includes(T[k - 1].v) && T[k - 1].t === 'id' && isP(T[k + 1], '=') && D[k] <= low) {
        const a = k + 2;
        return { kind: 'value', a, b: exprEnd(T, a) };
      }
    }
  }
  return scope.findDecl(name);
}

// The global a local name stands for (`const L = G('QLMX')`, `= globalThis.QLMX`), else null.
function globalOfLocal(scope, name, pos) {
  const d = declAt(scope, name, pos);
  if (!d || d.kind !== 'value') return null;
  return globalOfExpr(scope.T, d.a, d.b);
}
function globalOfExpr(T, a, b) {
  while (a < b && isP(T[a], '(') && matchClose(T, a) === b - 1) { a++; b--; }
  if (b - a === 4 && isId(T[a]) && isP(T[a + 1], '(') && T[a + 2].t === 'str' && GLOBAL_RE.test(T[a + 2].v) && isP(T[a + 3], ')')) return T[a + 2].v;
  if (b - a === 3 && isId(T[a]) && isP(T[a + 1], '.') && isId(T[a + 2]) && GLOBAL_RE.test(T[a + 2].v)) return T[a + 2].v;
  if (b - a === 1 && isId(T[a]) && GLOBAL_RE.test(T[a].v)) return T[a].v;
  // G('QLMX') || {} and the like
  for (let k = a; k < b; k++) {
    if (T[k].t === 'p' && OPEN[T[k].v]) { k = matchClose(T, k); continue; }
    if (isP(T[k], '||') || isP(T[k], '??')) return globalOfExpr(T, a, k);
  }
  return null;
}

// analyzeRecords(analysis, records) → Map record → {members: Map member → [{file, line}], reads: [{file, line, member}], open: [{file, line, expr}]}
export function analyzeRecords(analysis, records = RECORDS) {
  const byFile = new Map(analysis.files.map((f) => [f.file, f.T]));
  const facts = new Map();
  const bindingsOf = (file) => {
    const out = [];
    for (const [id, rec] of Object.entries(records)) for (const local of (rec.files && rec.files[file]) || []) out.push([local, id]);
    return out;
  };
  const factsOf = (file) => {
    if (!facts.has(file)) facts.set(file, byFile.has(file) ? recordFileFacts(file, byFile.get(file), bindingsOf(file)) : null);
    return facts.get(file);
  };
  const result = new Map();
  const entry = (id) => {
    if (!result.has(id)) result.set(id, { members: new Map(), includes: new Set(), reads: [], open: [], missing: [] });
    return result.get(id);
  };
  const addMember = (r, m, file, line) => { if (!r.members.has(m)) r.members.set(m, []); r.members.get(m).push({ file, line }); };

  // The function published as QLMX.member, as {file, body}.
  const factoryFn = (gname, member) => {
    const g = analysis.globals.get(gname);
    const files = g ? [...new Set([...g.publishers.map((p) => p.file), ...(g.members.get(member) || []).map((p) => p.file)])] : [];
    for (const file of files) {
      const T = byFile.get(file);
      if (!T) continue;
      const scope = factsOf(file) ? factsOf(file).scope : new FileScope(file, T);
      // X.member = fn, with X the global or its alias
      for (let i = 0; i + 4 < T.length; i++) {
        if (!(isP(T[i + 1], '.') && isId(T[i + 2], member) && isP(T[i + 3], '=') && isId(T[i + 4]))) continue;
        const x = T[i].v;
        if (isId(T[i]) && (x === gname || (isP(T[i - 1], '.') && x === gname) || globalOfLocal(scope, x) === gname)) {
          const body = fnBody(scope, T[i + 4].v);
          if (body) return { file, scope, body };
        }
      }
      // the published object's member
      for (let i = 0; i + 1 < T.length; i++) {
        if (!(isId(T[i], gname) && isP(T[i + 1], '=') && (isP(T[i - 1], '.') || DECL_KW.includes((T[i - 1] || {}).v)))) continue;
        const v = memberValue(scope, i + 2, exprEnd(T, i + 2, false), member, new Set());
        if (!v) continue;
        if (v.body) return { file, scope, body: v.body };
        if (v.b === v.a + 1 && isId(T[v.a])) { const body = fnBody(scope, T[v.a].v); if (body) return { file, scope, body }; }
        const inline = inlineFnBody(T, v.a, v.b);
        if (inline) return { file, scope, body: inline };
      }
    }
    return null;
  };

  // provide(file, a, b) → {members: [[m, line]], includes: [record], open: [text]}
  const provide = (file, a, b, seen = new Set()) => {
    const F = factsOf(file);
    const T = byFile.get(file);
    const out = { members: [], includes: [], open: [] };
    const add = (r) => { out.members.push(...r.members); out.includes.push(...r.includes); out.open.push(...r.open); };
    while (a < b && isP(T[a], '(') && matchClose(T, a) === b - 1) { a++; b--; }
    if (a >= b) return out;
    const bound = F.boundAt.get(a);
    if (bound && bound.end === b - 1) { out.includes.push(bound.record); return out; }
    // x || y, x ?? y, c ? x : y: either
    const splits = [];
    let q = -1;
    for (let k = a; k < b; k++) {
      if (T[k].t === 'p' && OPEN[T[k].v]) { k = matchClose(T, k); continue; }
      if (isP(T[k], '||') || isP(T[k], '??')) splits.push(k);
      if (isP(T[k], '?') && q < 0) q = k;
    }
    if (q > 0) {
      let d = 0;
      for (let k = q + 1; k < b; k++) {
        if (T[k].t === 'p' && OPEN[T[k].v]) { k = matchClose(T, k); continue; }
        if (isP(T[k], '?')) d++;
        if (isP(T[k], ':')) { if (d === 0) { add(provide(file, q + 1, k, seen)); add(provide(file, k + 1, b, seen)); return out; } d--; }
      }
    }
    if (splits.length) {
      let s = a;
      for (const k of [...splits, b]) { add(provide(file, s, k, seen)); s = k + 1; }
      return out;
    }
    const t0 = T[a];
    if (isId(t0, 'Object') && isP(T[a + 1], '.') && isP(T[a + 3], '(') && matchClose(T, a + 3) === b - 1) {
      const fn = T[a + 2].v;
      const args = splitArgs(T, a + 4, b - 1);
      if (['freeze', 'assign', 'seal'].includes(fn)) { for (const [x, y] of fn === 'assign' ? args : args.slice(0, 1)) add(provide(file, x, y, seen)); return out; }
    }
    if (isP(t0, '{') && matchClose(T, a) === b - 1) {
      for (const [x, y] of splitArgs(T, a + 1, b - 1)) {
        if (isP(T[x], '...')) { add(provide(file, x + 1, y, seen)); continue; }
        let k = x;
        while (isId(T[k]) && ['get', 'set', 'async', 'static'].includes(T[k].v) && (isId(T[k + 1]) || T[k + 1].t === 'str')) k++;
        if (isP(T[k], '*')) k++;
        if (isId(T[k]) || T[k].t === 'str' || T[k].t === 'num') out.members.push([T[k].v, T[k].line]);
      }
      return out;
    }
    // a call: a factory of a global, or a local function
    if (isP(T[b - 1], ')')) {
      const open = matchOpen(T, b - 1);
      const callee = [a, open];
      let gname = null;
      let member = null;
      if (open - a >= 3 && isP(T[open - 2], '.') && isId(T[open - 1])) {
        member = T[open - 1].v;
        gname = globalOfExpr(T, a, open - 2) || (open - 2 - a === 1 && isId(T[a]) ? globalOfLocal(F.scope, T[a].v, a) : null);
      }
      // React.useMemo(() => value, …): the value
      if (member === 'useMemo' || (open - a === 1 && isId(T[a], 'useMemo'))) {
        const first = splitArgs(T, open + 1, b - 1)[0];
        const body = first ? inlineFnBody(T, first[0], first[1]) : null;
        if (body) { add(returnsProvide(file, body, seen)); return out; }
      }
      if (gname) {
        const key = 'factory:' + gname + '.' + member;
        if (seen.has(key)) return out;
        seen.add(key);
        const f = factoryFn(gname, member);
        if (!f) { out.open.push(gname + '.' + member + ' (its function is not found)'); return out; }
        add(returnsProvide(f.file, f.body, seen));
        return out;
      }
      if (callee[1] - callee[0] === 1 && isId(T[a])) {
        const key = 'call:' + file + ':' + T[a].v;
        if (seen.has(key)) return out;
        seen.add(key);
        const body = fnBody(F.scope, T[a].v);
        if (body) { add(returnsProvide(file, body, seen)); return out; }
      }
    }
    if (b - a === 1 && isId(t0)) {
      if (['null', 'undefined', 'true', 'false'].includes(t0.v)) return out;
      const key = 'name:' + file + ':' + t0.v + '@' + a;
      if (seen.has(key)) return out;
      seen.add(key);
      const d = declAt(F.scope, t0.v, a);
      if (d && (d.kind === 'function' || d.kind === 'class')) return out;
      if (d) { add(provide(file, d.a, d.b, seen)); return out; }
      // what `inject` is handed: the record's `given` says what that is
      if (F.fns.some((f) => f.name === 'inject' && f.a <= a && a <= f.b && f.params.includes(t0.v))) return out;
    }
    if (b - a === 1 && (t0.t === 'str' || t0.t === 'num')) return out;
    out.open.push(file + ':' + t0.line + ': `' + text(T, a, Math.min(b, a + 12)) + '`');
    return out;
  };
  const returnsProvide = (file, body, seen) => {
    const T = byFile.get(file);
    const F = factsOf(file);
    const out = { members: [], includes: [], open: [] };
    const add = (r) => { out.members.push(...r.members); out.includes.push(...r.includes); out.open.push(...r.open); };
    if (body.expr) { add(provide(file, body.a, body.b, seen)); return out; }
    for (let k = body.a + 1; k < body.b; k++) {
      const end = F.scope.nestedBodyEnd(k);
      if (end > 0) { k = end; continue; }
      if (isId(T[k], 'return')) add(provide(file, k + 1, exprEnd(T, k + 1, false), seen));
    }
    return out;
  };

  for (const [id, rec] of Object.entries(records)) {
    const r = entry(id);
    r.about = rec.about || '';
    for (const file of Object.keys(rec.files || {})) {
      if (!byFile.has(file)) r.missing.push(file);
    }
    for (const g of rec.given || []) {
      if (records[g]) { r.includes.add(g); continue; }
      const [file, path] = g.split('#');
      const [fn, member] = path.split('.');
      const F = byFile.has(file) ? factsOf(file) : null;
      const body = F ? fnBody(F.scope, fn) : null;
      if (!body) { r.missing.push(g); continue; }
      let p;
      if (member) {
        // one member of the object the function returns
        const T = byFile.get(file);
        p = { members: [], includes: [], open: [] };
        const ranges = body.expr ? [[body.a, body.b]] : [];
        for (let k = body.a + 1; !body.expr && k < body.b; k++) {
          const end = F.scope.nestedBodyEnd(k);
          if (end > 0) { k = end; continue; }
          if (isId(T[k], 'return')) ranges.push([k + 1, exprEnd(T, k + 1, false)]);
        }
        for (const [x, y] of ranges) {
          const v = memberValue(F.scope, x, y, member, new Set());
          if (!v || v.body) continue;
          const got = provide(file, v.a, v.b);
          p.members.push(...got.members); p.includes.push(...got.includes); p.open.push(...got.open);
        }
        if (!ranges.length) { r.missing.push(g); continue; }
      } else p = returnsProvide(file, body, new Set());
      for (const [m, line] of p.members) addMember(r, m, file, line);
      p.includes.forEach((x) => r.includes.add(x));
      for (const o of p.open) r.open.push({ file, line: 0, expr: o });
    }
  }
  for (const file of byFile.keys()) {
    if (!bindingsOf(file).length && !facts.has(file)) continue;
    const F = factsOf(file);
    if (!F) continue;
    for (const rd of F.reads) entry(rd.record).reads.push({ file, line: rd.line, member: rd.member });
    for (const p of F.provides) addMember(entry(p.record), p.member, file, p.line);
    for (const p of F.providers) {
      const r = entry(p.record);
      const got = provide(file, p.a, p.b);
      for (const [m, line] of got.members) addMember(r, m, file, line);
      for (const x of got.includes) if (x !== p.record) r.includes.add(x);
      for (const o of got.open) r.open.push({ file, line: p.line, expr: o });
    }
  }
  // members of included records
  const closed = new Map();
  const all = (id, stack = new Set()) => {
    if (closed.has(id)) return closed.get(id);
    const r = result.get(id);
    const members = new Map(r ? r.members : []);
    let open = r ? r.open.length > 0 : false;
    stack.add(id);
    for (const x of r ? r.includes : []) {
      if (stack.has(x)) continue;
      const sub = all(x, stack);
      for (const [m, at] of sub.members) if (!members.has(m)) members.set(m, at);
      open = open || sub.open;
    }
    stack.delete(id);
    const v = { members, open };
    closed.set(id, v);
    return v;
  };
  for (const id of result.keys()) {
    const r = result.get(id);
    const v = all(id);
    r.allMembers = v.members;
    r.closed = !v.open;
  }
  return result;
}

function fnBody(scope, name) {
  const T = scope.T;
  const d = scope.findDecl(name);
  if (!d) return null;
  if (d.kind === 'function') return d.a < d.b ? { a: d.a, b: d.b } : null;
  if (d.kind === 'value') return inlineFnBody(T, d.a, d.b);
  return null;
}
// the body of a function expression at [a, b): {a, b} of a block or {a, b, expr}
function inlineFnBody(T, a, b) {
  let k = a;
  if (isId(T[k], 'async')) k++;
  if (isId(T[k], 'function')) {
    while (k < b && !isP(T[k], '(')) k++;
    const c = matchClose(T, k);
    return isP(T[c + 1], '{') ? { a: c + 1, b: matchClose(T, c + 1) } : null;
  }
  let arrow = -1;
  if (isP(T[k], '(')) { const c = matchClose(T, k); if (isP(T[c + 1], '=>')) arrow = c + 1; }
  else if (isId(T[k]) && isP(T[k + 1], '=>')) arrow = k + 1;
  if (arrow < 0) return null;
  if (isP(T[arrow + 1], '{')) return { a: arrow + 1, b: matchClose(T, arrow + 1) };
  return { a: arrow + 1, b, expr: true };
}
// the value given to `member` in the object the expression [a, b) resolves to:
// {a, b} of the value, or {body} of a method
function memberValue(scope, a, b, member, seen) {
  const T = scope.T;
  while (a < b && isP(T[a], '(') && matchClose(T, a) === b - 1) { a++; b--; }
  if (a >= b) return null;
  if (isId(T[a], 'Object') && isP(T[a + 1], '.') && isP(T[a + 3], '(') && matchClose(T, a + 3) === b - 1) {
    const args = splitArgs(T, a + 4, b - 1);
    for (const [x, y] of args.reverse()) { const v = memberValue(scope, x, y, member, seen); if (v) return v; }
    return null;
  }
  if (isP(T[a], '{') && matchClose(T, a) === b - 1) {
    let found = null;
    for (const [x, y] of splitArgs(T, a + 1, b - 1)) {
      if (isP(T[x], '...')) { const v = memberValue(scope, x + 1, y, member, seen); if (v) found = v; continue; }
      let k = x;
      while (isId(T[k]) && ['get', 'set', 'async', 'static'].includes(T[k].v) && (isId(T[k + 1]) || T[k + 1].t === 'str')) k++;
      if (isP(T[k], '*')) k++;
      if (!(T[k] && T[k].v === member)) continue;
      if (k + 1 === y) found = { a: k, b: y };
      else if (isP(T[k + 1], ':')) found = { a: k + 2, b: y };
      else if (isP(T[k + 1], '(')) { const c = matchClose(T, k + 1); if (isP(T[c + 1], '{')) found = { body: { a: c + 1, b: matchClose(T, c + 1) } }; }
    }
    return found;
  }
  if (b - a === 1 && isId(T[a]) && !seen.has(T[a].v)) {
    seen.add(T[a].v);
    const d = scope.findDecl(T[a].v);
    if (d && d.kind === 'value') return memberValue(scope, d.a, d.b, member, seen);
  }
  return null;
}

// checkRecords(records, allow) → {errors, warnings}
export function checkRecords(recs, allow = {}, table = RECORDS) {
  const errors = [];
  const warnings = [];
  const used = new Set();
  for (const [id, r] of recs) {
    for (const f of r.missing) errors.push('tools/globals-map.mjs: the record ' + id + ' names ' + f + ', which is not there');
    if (!r.closed) {
      for (const o of r.open) warnings.push('the members of the record ' + id + ' cannot all be listed (' + o.expr + '); its reads are not checked');
      if (!r.open.length) warnings.push('the record ' + id + ' includes a record whose members cannot all be listed; its reads are not checked');
      continue;
    }
    const seen = new Set();
    for (const rd of r.reads) {
      if (r.allMembers.has(rd.member)) continue;
      const key = id + '.' + rd.member;
      if (Object.prototype.hasOwnProperty.call(allow, key)) { used.add(key); continue; }
      const at = key + '@' + rd.file + ':' + rd.line;
      if (seen.has(at)) continue;
      seen.add(at);
      errors.push(rd.file + ':' + rd.line + ': reads ' + key + ', which no builder of ' + (table[id] && table[id].about ? table[id].about : 'the record ' + id)
        + ' provides (provide it, or list it in tools/globals-map.allow.json when it is optional)');
    }
  }
  for (const key of Object.keys(allow)) {
    const [id, member] = key.split('.');
    const r = recs.get(id);
    if (!r || used.has(key) || !member) continue;
    if (r.allMembers && r.allMembers.has(member)) warnings.push('tools/globals-map.allow.json: ' + key + ' is provided now; remove it from the allow-list');
  }
  return { errors, warnings };
}

// formatRecords(records) → text: per record its provided members and its readers
export function formatRecords(recs, only = null) {
  const lines = [];
  for (const [id, r] of [...recs].sort((x, y) => x[0].localeCompare(y[0]))) {
    if (only && id !== only) continue;
    lines.push('record ' + id + (r.about ? '  — ' + r.about : '') + (r.closed ? '' : '  (members not all listed)'));
    lines.push('  provides: ' + [...(r.allMembers || r.members).keys()].sort().join(', '));
    const byFile = new Map();
    for (const rd of r.reads) { if (!byFile.has(rd.file)) byFile.set(rd.file, new Set()); byFile.get(rd.file).add(rd.member); }
    for (const [file, ms] of [...byFile].sort((x, y) => x[0].localeCompare(y[0]))) lines.push('  read by ' + file + ': ' + [...ms].sort().join(', '));
  }
  return lines.join('\n');
}

const rel = (f) => path.relative(ROOT, f) || f;
const uniq = (a) => a.filter((x, i) => a.indexOf(x) === i);

// formatMap(analysis, allow, only) → text: per global its publishers, members and readers
export function formatMap(analysis, allow = {}, only = null) {
  const names = uniq([...analysis.globals.keys(), ...analysis.reads.map((r) => r.name)]).sort();
  const lines = [];
  for (const name of names) {
    if (only && name !== only) continue;
    const g = analysis.globals.get(name) || { publishers: [], members: new Map(), open: [] };
    const reads = analysis.reads.filter((r) => r.name === name);
    const pubs = uniq(g.publishers.map((p) => p.file + ':' + p.line));
    lines.push(name + (pubs.length ? '  — published by ' + pubs.join(', ') : allow[name] !== undefined ? '  — awaited: ' + allow[name] : '  — published by no module'));
    const members = [...g.members.keys()].sort();
    if (members.length) lines.push('  members: ' + members.join(', '));
    if (g.open.length) lines.push('  members: not listed (' + g.open.map((o) => '`' + o.expr + '`').join('; ') + ')');
    const awaited = Object.keys(allow).filter((k) => k.startsWith(name + '.')).map((k) => k.slice(name.length + 1));
    if (awaited.length) lines.push('  awaited members: ' + awaited.join(', '));
    const byFile = new Map();
    for (const r of reads) {
      if (!byFile.has(r.file)) byFile.set(r.file, new Set());
      if (r.member) byFile.get(r.file).add(r.member);
    }
    for (const [file, ms] of [...byFile].sort((x, y) => x[0].localeCompare(y[0]))) {
      lines.push('  read by ' + file + (ms.size ? ': ' + [...ms].sort().join(', ') : ''));
    }
  }
  return lines.join('\n');
}

// the page's module files: ui/**/*.js(x) without tests and test fakes
export function pageFiles(root = ROOT) {
  const out = [];
  const walk = (dir) => {
    for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, ent.name);
      if (ent.isDirectory()) {
        if (ent.name === 'test-fakes' || ent.name === 'node_modules') continue;
        walk(p);
      } else if (/\.(js|jsx)$/.test(ent.name) && !/\.test\.(js|jsx)$/.test(ent.name) && ent.name !== 'test-setup.js') {
        out.push(p);
      }
    }
  };
  walk(path.join(root, 'ui'));
  return out.sort();
}

export function loadAllow(root = ROOT) {
  const p = path.join(root, 'tools', 'globals-map.allow.json');
  if (!fs.existsSync(p)) return {};
  // a trailing comma (easy to leave when removing the last entry) is forgiven
  const text = fs.readFileSync(p, 'utf8').replace(/,(\s*})/g, '$1');
  let v;
  try { v = JSON.parse(text); } catch (e) { throw new Error('tools/globals-map.allow.json is not valid JSON: ' + e.message); }
  const out = {};
  for (const [k, why] of Object.entries(v)) if (!k.startsWith('//')) out[k] = why;
  return out;
}

export function analyzeTree(root = ROOT) {
  return analyze(pageFiles(root).map((f) => ({ file: rel(f), source: fs.readFileSync(f, 'utf8') })));
}

function main(argv) {
  const analysis = analyzeTree();
  const allow = loadAllow();
  if (argv.includes('--json')) {
    const globals = {};
    for (const [name, g] of analysis.globals) {
      globals[name] = { publishers: g.publishers, members: Object.fromEntries(g.members), open: g.open };
    }
    process.stdout.write(JSON.stringify({ globals, reads: analysis.reads, allow }, null, 2) + '\n');
    return 0;
  }
  const mapAt = argv.indexOf('--map');
  if (mapAt >= 0) {
    const only = argv[mapAt + 1] && !argv[mapAt + 1].startsWith('--') ? argv[mapAt + 1] : null;
    const recs = analyzeRecords(analysis);
    const parts = [];
    if (!only || !RECORDS[only]) parts.push(formatMap(analysis, allow, only));
    if (!only || RECORDS[only]) parts.push(formatRecords(recs, only));
    process.stdout.write(parts.filter(Boolean).join('\n') + '\n');
    return 0;
  }
  const recs = analyzeRecords(analysis);
  const g = check(analysis, allow);
  const r = checkRecords(recs, allow);
  const errors = [...g.errors, ...r.errors];
  const warnings = [...g.warnings, ...r.warnings];
  for (const w of warnings) console.warn('[globals-map] warning: ' + w);
  for (const e of errors) console.error('[globals-map] ' + e);
  const published = [...analysis.globals.values()].filter((g) => g.publishers.length).length;
  const members = [...analysis.globals.values()].reduce((n, g) => n + g.members.size, 0);
  const recReads = [...recs.values()].reduce((n, x) => n + x.reads.length, 0);
  const status = errors.length ? errors.length + ' read(s) of what nobody provides' : 'ok';
  console.log('[globals-map] ' + published + ' globals with ' + members + ' members published, '
    + analysis.reads.length + ' reads checked; ' + recs.size + ' dependency records, ' + recReads + ' reads checked: ' + status
    + ' (node tools/globals-map.mjs --map shows who provides what)');
  return errors.length ? 1 : 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
