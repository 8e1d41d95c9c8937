#!/usr/bin/env node
// The map of the page's globals: which module publishes each `QLM…` global
// and its members, and which modules read them. Page modules never import
// each other; they meet only through these globals at call time and skip a
// call when the global is absent. That makes a misspelt or moved member
// silent at run time (the caller just takes its fallback), so this script
// reads the code and fails when a module reads a member that nobody
// publishes.
//
//   node tools/globals-map.mjs            check; print problems and a summary
//   node tools/globals-map.mjs --map      the whole map (who provides what)
//   node tools/globals-map.mjs --map QLMGenerationClient   one global
//   node tools/globals-map.mjs --json     the analysis as JSON
//
// Members that later work will publish go into tools/globals-map.allow.json
// ({"QLMGlobal.member": "why it is not published yet"}; a bare "QLMGlobal"
// entry accepts a global that is only looked up, with no member read).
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
  return { globals, reads: allReads };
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
    process.stdout.write(formatMap(analysis, allow, only) + '\n');
    return 0;
  }
  const { errors, warnings } = check(analysis, allow);
  for (const w of warnings) console.warn('[globals-map] warning: ' + w);
  for (const e of errors) console.error('[globals-map] ' + e);
  const published = [...analysis.globals.values()].filter((g) => g.publishers.length).length;
  const members = [...analysis.globals.values()].reduce((n, g) => n + g.members.size, 0);
  const status = errors.length ? errors.length + ' unpublished read(s)' : 'ok';
  console.log('[globals-map] ' + published + ' globals with ' + members + ' members published, '
    + analysis.reads.length + ' reads checked: ' + status + ' (node tools/globals-map.mjs --map shows who provides what)');
  return errors.length ? 1 : 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
