// Image services: how a service, its key groups and models are described,
// which request kind a model uses, the request body of each kind, endpoint
// addresses and authentication, the fallback walk over addresses, the size
// table with its limits, and the default generation model. Pure computation:
// nothing here sends a request or stores anything.

const KINDS = ['openai', 'gemini', 'doubao', 'custom'];
const BUILTIN_LAYER_MODEL = 'doubao-seedream-5-0-pro-260628';
const DEFAULT_RULES = [
  { match: '^gemini.*image|nano-?banana', kind: 'gemini' },
  { match: '^doubao|seedream|即梦', kind: 'doubao' },
];
const K_TIERS = ['1K', '2K', '3K', '4K'];
const SIZE_MODES = ['auto', 'pixel', 'k'];
const RES_MAP = { '标准': '1K', '高清': '2K', '1K': '1K', '2K': '2K', '4K': '4K' };
const MAX_RULE_PATTERN = 200;

function isPlainObject(v) {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}
function text(v) { return v == null ? '' : String(v); }
function isKind(k) { return typeof k === 'string' && KINDS.includes(k); }

// ------------------------------------------------------------------ sizes
const RATIO_ROWS = [
  ['1:1', '1:1 方形', '1024x1024', '2048x2048', '2864x2864'],
  ['2:3', '2:3 竖版', '832x1248', '1536x2304', '2048x3072'],
  ['3:2', '3:2 横版', '1248x832', '2304x1536', '3072x2048'],
  ['3:4', '3:4 竖版', '880x1168', '2016x2688', '2448x3264'],
  ['4:3', '4:3 横版', '1184x880', '2688x2016', '2688x2016'],
  ['4:5', '4:5 竖版', '912x1136', '1632x2032', '2048x2560'],
  ['5:4', '5:4 横版', '1136x896', '2032x1632', '2560x2048'],
  ['16:9', '16:9 横版', '1360x752', '2048x1152', '3840x2160'],
  ['9:16', '9:16 竖版', '768x1360', '1440x2560', '2160x3840'],
  ['21:9', '21:9 超宽', '1552x656', '2688x1152', '3840x1648'],
  ['9:21', '9:21 超宽竖版', '656x1520', '1152x2688', '1648x3840'],
];
const ratios = {};
const RATIO_LABELS = {};
for (const [r, label, a, b, c] of RATIO_ROWS) {
  ratios[r] = { '1K': a, '2K': b, '4K': c };
  RATIO_LABELS[r] = label;
}
const PRESET_ORDER = ['1:1', '2:3', '3:2', '3:4', '4:3', '4:5', '5:4', '9:16', '16:9', '21:9', '9:21'];
const RATIOS = [{ value: 'auto', label: '自动', sizes: null }].concat(
  PRESET_ORDER.map((r) => ({ value: r, label: RATIO_LABELS[r], sizes: Object.assign({}, ratios[r]) })),
);
const SIZE_KEYS = ['1K', '2K', '4K'];

function normalizeResolution(res) {
  const t = text(res).trim();
  return RES_MAP[t] || RES_MAP[t.toUpperCase()] || '1K';
}

function getSize(ratio, res) {
  const row = ratios[text(ratio)];
  if (!row) return null;
  return row[normalizeResolution(res)] || null;
}

const SIZE_RE = /^(\d+)x(\d+)$/;
function parseSize(size) {
  const m = SIZE_RE.exec(text(size).trim());
  if (!m) return null;
  return { w: Number(m[1]), h: Number(m[2]) };
}

function validateSize(size) {
  const t = text(size).trim();
  if (t.toLowerCase() === 'auto') return null;
  const p = parseSize(t);
  if (!p) return '尺寸格式应为 WxH，如 1024x1024';
  if (p.w <= 0 || p.h <= 0) return '宽高必须是正整数';
  if (p.w > 3840 || p.h > 3840) return '最大边长不能超过 3840px';
  const long = Math.max(p.w, p.h);
  const short = Math.min(p.w, p.h);
  if (long > short * 3) return '长边与短边的比例不能超过 3:1';
  if (p.w * p.h > 8294400) return '像素总量不能超过 8294400（约 4K 档位）';
  return null;
}

function getBillingTier(size) {
  const p = parseSize(size);
  if (!p) return 'unknown';
  const px = p.w * p.h;
  if (px <= 1048576) return '1K';
  if (px > 4194304) return '4K';
  return '2K';
}

const QLMGenerationSizePolicy = Object.freeze({
  ratios, keys: SIZE_KEYS, normalizeResolution, getSize, validateSize, getBillingTier,
});

// Size helpers of the gen node and the size panels.
function standardSizeOf(data) {
  const d = data && typeof data === 'object' ? data : {};
  const customSize = text(d.customSize).trim();
  if (d.custom === true && customSize) return customSize;
  const res = text(d.res).trim();
  const size = text(d.size).trim();
  if ((res === '' || res === 'auto' || res === '自动') && size) return size;
  const fromTable = getSize(d.ratio, res);
  return fromTable || size || '1024x1024';
}
function findPresetOf(size) {
  const s = text(size).trim();
  for (const p of RATIOS) {
    if (!p.sizes) continue;
    for (const tier of SIZE_KEYS) if (p.sizes[tier] === s) return { ratio: p.value, tier };
  }
  return null;
}
function ratioOfSize(size) { const f = findPresetOf(size); return f ? f.ratio : '1:1'; }
function resOfSize(size) { const f = findPresetOf(size); return f ? f.tier : '标准'; }
function presetDisplayName(preset) {
  if (!preset || typeof preset !== 'object') return '';
  if (preset.custom && preset.label) return text(preset.label);
  return text(preset.value);
}
const QLMGenerationSizes = Object.freeze({
  RATIOS, standardSizeOf, sizeCheck: validateSize, ratioOfSize, resOfSize, presetDisplayName,
});

// ------------------------------------------------------------------ request shapes
function ratioToken(ratio) {
  const m = /^\s*(\d{1,4})\s*[:x×/]\s*(\d{1,4})\s*$/.exec(text(ratio));
  if (!m) return '';
  return String(Number(m[1])) + 'x' + String(Number(m[2]));
}
function kTier(tier) {
  const t = text(tier).trim().toUpperCase();
  return K_TIERS.includes(t) ? t : '';
}
function kToken(tier) { return kTier(tier).toLowerCase(); }
function maxKTierForModel(model) {
  const m = text(model).trim().toLowerCase();
  if (m.startsWith('doubao-seedream-3-0') || m.startsWith('seedream-3-0')) return '2K';
  if (m.startsWith('doubao-seedream-5-0')) return '3K';
  return '4K';
}
function clampKTier(tier, model) {
  const t = kTier(tier);
  if (!t) return { res: '', capped: false };
  const max = maxKTierForModel(model);
  if (K_TIERS.indexOf(t) > K_TIERS.indexOf(max)) return { res: max, capped: true };
  return { res: t, capped: false };
}

// ------------------------------------------------------------ model rules
// Rules come from stored configuration, so from outside, and run on every
// request. The browser's regular expressions backtrack: a rule such as
// "(a+)+$" takes exponential time on a 30-character name and freezes the
// page. Rules are therefore matched by the small engine below, which keeps a
// set of positions in the pattern per character of the name (time grows with
// pattern × name, never more). It takes the usual syntax (classes, groups,
// alternation, greedy and lazy quantifiers, counted repetition, anchors,
// word boundaries); back-references and look-around cannot be matched that
// way, so such a rule is refused at save (`checkRulePattern`) and skipped at
// use, like a rule that does not compile.

const RULE_PROGRAM_MAX = 1000; // instructions after counted repetition is expanded

function ruleError(message) {
  const e = new Error(message);
  e.ruleRefusal = true;
  return e;
}

const SPACE_RE = /[\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]/;
const isWordCh = (c) => {
  if (c === undefined) return false;
  const k = c.charCodeAt(0);
  return (k >= 48 && k <= 57) || (k >= 65 && k <= 90) || (k >= 97 && k <= 122) || k === 95;
};
const isLineEnd = (c) => c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029';
// JavaScript's case folding without the u flag: upper case, unless that
// leaves one character or maps a non-ASCII character into ASCII.
function canon(c) {
  const u = c.toUpperCase();
  if (u.length !== 1) return c;
  if (c.charCodeAt(0) >= 128 && u.charCodeAt(0) < 128) return c;
  return u;
}
const CLASS_ESC = {
  d: (c) => c >= '0' && c <= '9',
  w: (c) => isWordCh(c),
  s: (c) => SPACE_RE.test(c),
};

// parseRule(pattern) → syntax tree; throws a rule refusal with the reason.
function parseRule(src) {
  let i = 0;
  const peek = () => src[i];
  const eof = () => i >= src.length;

  function parseAlt() {
    const alts = [parseSeq()];
    while (peek() === '|') { i++; alts.push(parseSeq()); }
    return alts.length === 1 ? alts[0] : { t: 'alt', alts };
  }
  function parseSeq() {
    const items = [];
    while (!eof() && peek() !== '|' && peek() !== ')') {
      const atom = parseAtom();
      items.push(parseQuant(atom));
    }
    return { t: 'seq', items };
  }
  function parseQuant(atom) {
    let min; let max;
    const c = peek();
    if (c === '*') { min = 0; max = Infinity; i++; } else if (c === '+') { min = 1; max = Infinity; i++; } else if (c === '?') { min = 0; max = 1; i++; } else if (c === '{') {
      const m = /^\{(\d+)(?:(,)(\d*))?\}/.exec(src.slice(i));
      if (!m) return atom;
      min = Number(m[1]);
      max = m[2] ? (m[3] === '' ? Infinity : Number(m[3])) : min;
      if (max < min) throw ruleError('重复次数的范围有误');
      i += m[0].length;
    } else return atom;
    if (peek() === '?') i++; // lazy: the same answer for a yes/no match
    if (atom.t === 'assert') throw ruleError('锚点后不能跟重复');
    if (peek() === '*' || peek() === '+' || peek() === '?' || (peek() === '{' && /^\{\d+(,\d*)?\}/.test(src.slice(i)))) throw ruleError('重复符号不能连用');
    return { t: 'rep', atom, min, max };
  }
  function parseAtom() {
    const c = src[i++];
    if (c === '(') {
      if (src.startsWith('?:', i)) i += 2;
      else if (src.startsWith('?=', i) || src.startsWith('?!', i) || src.startsWith('?<=', i) || src.startsWith('?<!', i)) throw ruleError('不支持前后断言（?= ?! ?<= ?<!）');
      else if (src.startsWith('?<', i)) {
        const m = /^\?<([A-Za-z_$][A-Za-z0-9_$]*)>/.exec(src.slice(i));
        if (!m) throw ruleError('分组名有误');
        i += m[0].length;
      } else if (peek() === '?') throw ruleError('不支持的分组写法');
      const inner = parseAlt();
      if (src[i++] !== ')') throw ruleError('括号不配对');
      return { t: 'group', inner };
    }
    if (c === ')') throw ruleError('括号不配对');
    if (c === '*' || c === '+' || c === '?') throw ruleError('重复符号前没有内容');
    if (c === '^') return { t: 'assert', kind: 'start' };
    if (c === '$') return { t: 'assert', kind: 'end' };
    if (c === '.') return { t: 'char', test: (x) => !isLineEnd(x) };
    if (c === '[') return parseClass();
    if (c === '\\') return parseEscape(false);
    return literal(c);
  }
  // tests take the character and its folded form
  function literal(c) {
    const k = canon(c);
    return { t: 'char', test: (x, folded) => folded === k };
  }
  function hex(n) {
    const h = src.slice(i, i + n);
    if (h.length === n && /^[0-9a-fA-F]+$/.test(h)) { i += n; return String.fromCharCode(parseInt(h, 16)); }
    return null;
  }
  // an escape outside (inClass false) or inside a class; answers an atom, or
  // inside a class {ch} or {test}
  function parseEscape(inClass) {
    if (eof()) throw ruleError('反斜杠后没有内容');
    const c = src[i++];
    const lc = c.toLowerCase();
    if (CLASS_ESC[lc]) {
      const f = CLASS_ESC[lc];
      const test = c === lc ? f : (x) => !f(x);
      return inClass ? { test } : { t: 'char', test };
    }
    if (!inClass && (c === 'b' || c === 'B')) return { t: 'assert', kind: c === 'b' ? 'word' : 'nonword' };
    if (!inClass && /[1-9]/.test(c)) throw ruleError('不支持反向引用（\\1 等）');
    if (!inClass && c === 'k' && peek() === '<') throw ruleError('不支持反向引用（\\k<名字>）');
    let ch;
    if (c === 'b') ch = '\b';
    else if (c === 't') ch = '\t';
    else if (c === 'n') ch = '\n';
    else if (c === 'r') ch = '\r';
    else if (c === 'f') ch = '\f';
    else if (c === 'v') ch = '\v';
    else if (c === '0' && !/[0-9]/.test(peek() || '')) ch = '\0';
    else if (c === 'x') ch = hex(2) || 'x';
    else if (c === 'u') ch = hex(4) || 'u';
    else if (c === 'c' && /[A-Za-z]/.test(peek() || '')) ch = String.fromCharCode(src[i++].charCodeAt(0) % 32);
    else if (/[0-9]/.test(c)) throw ruleError('不支持八进制转义');
    else ch = c;
    return inClass ? { ch } : literal(ch);
  }
  function parseClass() {
    let negate = false;
    if (peek() === '^') { negate = true; i++; }
    const parts = []; // {lo, hi} or {test}
    const item = () => {
      if (peek() === '\\') { i++; return parseEscape(true); }
      return { ch: src[i++] };
    };
    while (!eof() && peek() !== ']') {
      const a = item();
      if (a.ch !== undefined && peek() === '-' && src[i + 1] !== undefined && src[i + 1] !== ']') {
        i++;
        const b = item();
        if (b.ch === undefined) { parts.push({ lo: a.ch, hi: a.ch }, { lo: '-', hi: '-' }, b); continue; }
        if (b.ch < a.ch) throw ruleError('字符范围顺序有误');
        parts.push({ lo: a.ch, hi: b.ch });
      } else if (a.ch !== undefined) parts.push({ lo: a.ch, hi: a.ch });
      else parts.push(a);
    }
    if (src[i++] !== ']') throw ruleError('方括号不配对');
    const inRange = (x) => parts.some((p) => (p.test ? p.test(x) : x >= p.lo && x <= p.hi));
    // with case ignored, a character matches when any of its cases is in the class
    const hit = (x) => inRange(x) || inRange(x.toLowerCase()) || inRange(x.toUpperCase());
    return { t: 'char', test: negate ? (x) => !hit(x) : hit };
  }

  const tree = parseAlt();
  if (!eof()) throw ruleError('括号不配对');
  return tree;
}

// compileProgram(tree) → instructions {op: 'char'|'split'|'jmp'|'assert'|'match', …}
function compileProgram(tree) {
  const prog = [];
  const emit = (ins) => {
    if (prog.length >= RULE_PROGRAM_MAX) throw ruleError('规则过于复杂（重复次数太多）');
    prog.push(ins);
    return prog.length - 1;
  };
  function gen(n) {
    switch (n.t) {
      case 'seq': n.items.forEach(gen); return;
      case 'group': gen(n.inner); return;
      case 'char': emit({ op: 'char', test: n.test }); return;
      case 'assert': emit({ op: 'assert', kind: n.kind }); return;
      case 'alt': {
        const jumps = [];
        n.alts.forEach((a, k) => {
          if (k < n.alts.length - 1) {
            const sp = emit({ op: 'split', x: 0, y: 0 });
            prog[sp].x = prog.length;
            gen(a);
            jumps.push(emit({ op: 'jmp', x: 0 }));
            prog[sp].y = prog.length;
          } else gen(a);
        });
        jumps.forEach((j) => { prog[j].x = prog.length; });
        return;
      }
      case 'rep': {
        for (let k = 0; k < n.min; k++) gen(n.atom);
        if (n.max === Infinity) {
          const sp = emit({ op: 'split', x: 0, y: 0 });
          prog[sp].x = prog.length;
          gen(n.atom);
          emit({ op: 'jmp', x: sp });
          prog[sp].y = prog.length;
        } else {
          const exits = [];
          for (let k = n.min; k < n.max; k++) {
            const sp = emit({ op: 'split', x: 0, y: 0 });
            prog[sp].x = prog.length;
            exits.push(sp);
            gen(n.atom);
          }
          exits.forEach((sp) => { prog[sp].y = prog.length; });
        }
        return;
      }
      default: throw ruleError('无法识别的规则');
    }
  }
  gen(tree);
  emit({ op: 'match' });
  return prog;
}

// runProgram(prog, text) → whether the pattern is found anywhere in text.
// One pass over the text with the set of live instructions: each
// instruction is visited at most once per position.
function runProgram(prog, str) {
  const n = str.length;
  const folded = Array.from({ length: n }, (_, k) => canon(str[k]));
  const mark = new Int32Array(prog.length).fill(-1);
  let cur = [];
  let next = [];
  // follow jumps, splits and assertions from pc at position pos; true on a match
  function add(list, pc, pos) {
    const stack = [pc];
    while (stack.length) {
      const p = stack.pop();
      if (mark[p] === pos) continue;
      mark[p] = pos;
      const ins = prog[p];
      if (ins.op === 'match') return true;
      if (ins.op === 'jmp') stack.push(ins.x);
      else if (ins.op === 'split') { stack.push(ins.y); stack.push(ins.x); } else if (ins.op === 'assert') {
        const before = str[pos - 1];
        const after = str[pos];
        let ok = false;
        if (ins.kind === 'start') ok = pos === 0;
        else if (ins.kind === 'end') ok = pos === n;
        else {
          const edge = isWordCh(before) !== isWordCh(after);
          ok = ins.kind === 'word' ? edge : !edge;
        }
        if (ok) stack.push(p + 1);
      } else list.push(p);
    }
    return false;
  }
  for (let pos = 0; pos <= n; pos++) {
    // a match may start at any position
    if (add(cur, 0, pos)) return true;
    if (pos === n) break;
    const c = str[pos];
    next = [];
    for (const p of cur) {
      if (prog[p].test(c, folded[pos]) && add(next, p + 1, pos + 1)) return true;
    }
    cur = next;
  }
  return false;
}

// compileRule(pattern) → {test(name)} or null when the rule cannot be used.
const ruleCache = new Map();
function compileRuleChecked(pattern) {
  const p = text(pattern);
  if (!p) throw ruleError('规则为空');
  if (p.length > MAX_RULE_PATTERN) throw ruleError('规则过长（最多 ' + MAX_RULE_PATTERN + ' 个字符）');
  try { new RegExp(p, 'i'); } catch { throw ruleError('不是有效的正则表达式'); } // eslint-disable-line no-new
  const prog = compileProgram(parseRule(p));
  return { test: (name) => runProgram(prog, text(name)) };
}
function compileRule(pattern) {
  const p = text(pattern);
  if (ruleCache.has(p)) return ruleCache.get(p);
  let rule = null;
  try { rule = compileRuleChecked(p); } catch { rule = null; }
  if (ruleCache.size > 500) ruleCache.clear();
  ruleCache.set(p, rule);
  return rule;
}

// checkRulePattern(pattern) → '' when the rule can be used, else why not.
function checkRulePattern(pattern) {
  try { compileRuleChecked(pattern); return ''; } catch (e) { return e && e.ruleRefusal ? e.message : '不是有效的正则表达式'; }
}

function resolveKind(model, serviceKind, rules, modelKind) {
  if (isKind(modelKind)) return modelKind;
  if (isKind(serviceKind)) return serviceKind;
  const list = Array.isArray(rules) && rules.length ? rules : DEFAULT_RULES;
  const name = text(model);
  for (const rule of list) {
    if (!rule || typeof rule !== 'object') continue;
    const re = compileRule(rule.match);
    if (!re) continue;
    if (re.test(name)) return isKind(rule.kind) ? rule.kind : 'openai';
  }
  return 'openai';
}

// Placeholders are replaced inside each string value of the parsed template;
// the template is never assembled as JSON text, so a prompt holding quotes or
// braces stays one string value.
const PLACEHOLDER_RE = /\$([A-Za-z_][A-Za-z0-9_]*)/g;
function renderString(s, vars) {
  return s.replace(PLACEHOLDER_RE, (whole, name) => {
    if (!Object.prototype.hasOwnProperty.call(vars, name)) return whole;
    const v = vars[name];
    return v == null ? '' : String(v);
  });
}
function renderTemplate(template, variables, depth) {
  const vars = variables && typeof variables === 'object' ? variables : {};
  const d = depth || 0;
  if (d > 64) return null;
  if (typeof template === 'string') return renderString(template, vars);
  if (Array.isArray(template)) return template.map((v) => renderTemplate(v, vars, d + 1));
  if (isPlainObject(template)) {
    const out = {};
    for (const k of Object.keys(template)) {
      if (k === '__proto__' || k === 'constructor' || k === 'prototype') continue;
      out[k] = renderTemplate(template[k], vars, d + 1);
    }
    return out;
  }
  return template;
}

function buildGenerationBody(input) {
  const i = input && typeof input === 'object' ? input : {};
  const kind = isKind(i.kind) ? i.kind : 'openai';
  const model = text(i.model);
  const prompt = text(i.prompt);
  const nNum = Math.floor(Number(i.n));
  const n = Number.isFinite(nNum) && nNum >= 1 ? nNum : 1;
  const responseFormat = i.responseFormat ? text(i.responseFormat) : 'url';
  const sizeMode = SIZE_MODES.includes(i.sizeMode) ? i.sizeMode : 'auto';
  const size = text(i.size).trim();
  const aspect = ratioToken(i.ratio);
  const tier = kTier(i.res);
  let body;
  let capped = false;
  let outMode = sizeMode;
  let outTier = tier;
  if (kind === 'openai') {
    body = { model, prompt, n, response_format: responseFormat };
    if (size) body.size = size;
  } else if (kind === 'gemini') {
    body = { model, prompt, n, response_format: responseFormat };
    if (aspect) body.size = aspect;
    if (sizeMode !== 'pixel' && tier) body.quality = tier.toLowerCase();
    outTier = tier.toLowerCase();
  } else if (kind === 'doubao') {
    const clamp = clampKTier(tier, model);
    capped = clamp.capped;
    outTier = clamp.res;
    body = { model, prompt, n, response_format: responseFormat, watermark: i.watermark === true };
    const pixel = sizeMode === 'pixel' || (sizeMode === 'auto' && !!aspect && !!size);
    if (pixel && size) body.size = size;
    else if (clamp.res) body.size = clamp.res;
    outMode = pixel ? 'pixel' : 'k';
  } else {
    const clamp = clampKTier(tier, model);
    outTier = clamp.res;
    const wh = parseSize(size);
    const vars = {
      model, prompt, n, size, ratio: text(i.ratio), ratio_x: aspect, res: clamp.res, res_k: clamp.res.toLowerCase(),
      width: wh ? String(wh.w) : '', height: wh ? String(wh.h) : '',
    };
    const template = i.template !== undefined ? i.template : {};
    let rendered = renderTemplate(template == null ? {} : template, vars);
    if (isPlainObject(rendered)) {
      if (!Object.prototype.hasOwnProperty.call(rendered, 'model')) rendered.model = model;
      if (!Object.prototype.hasOwnProperty.call(rendered, 'prompt')) rendered.prompt = prompt;
    } else {
      rendered = {};
    }
    body = rendered;
  }
  return { body, kind, capped, sizeMode: outMode, kTier: outTier, aspect };
}

const QLMGenerationRequestShape = Object.freeze({
  KINDS, DEFAULT_RULES, K_TIERS, SIZE_MODES, RES_MAP,
  ratioToken, kTier, kToken, maxKTierForModel, clampKTier, resolveKind, renderTemplate: (t, v) => renderTemplate(t, v, 0),
  buildGenerationBody, checkRulePattern,
});

// ------------------------------------------------------------------ endpoints
const AUTH_TYPES = ['bearer', 'header', 'query', 'none'];
const DEFAULT_PATH = '/images/generations';

function joinEndpoint(base, path) {
  const p = text(path).trim() || DEFAULT_PATH;
  if (/^https?:\/\//i.test(p)) return p;
  const b = text(base).trim().replace(/\/+$/, '');
  return b + (p.startsWith('/') ? '' : '/') + p;
}

function normalizeAuth(auth) {
  const a = auth && typeof auth === 'object' ? auth : {};
  let type = text(a.type).trim().toLowerCase();
  if (!AUTH_TYPES.includes(type)) type = 'bearer';
  const out = { type, headerName: '', queryName: '' };
  if (type === 'header') out.headerName = text(a.headerName).trim() || 'x-api-key';
  if (type === 'query') {
    out.queryName = text(a.queryName).trim() || 'key';
    // A URL carrying this parameter must never be logged with its value.
    const R = globalThis.QLMRedact;
    if (R && typeof R.addSecretParam === 'function') R.addSecretParam(out.queryName);
  }
  return out;
}

function buildAuthHeaders(auth, key, extra) {
  const headers = Object.assign({}, extra && typeof extra === 'object' ? extra : {});
  const a = normalizeAuth(auth);
  const k = text(key);
  if (a.type === 'none' || !k) return headers;
  const R = globalThis.QLMRedact;
  if (R && typeof R.addSecretValue === 'function') R.addSecretValue(k);
  if (a.type === 'header') headers[a.headerName] = k;
  else headers.Authorization = 'Bearer ' + k;
  return headers;
}

function applyAuthQuery(address, auth, key) {
  const url = text(address);
  const a = normalizeAuth(auth);
  const k = text(key);
  if (a.type !== 'query' || !k) return url;
  const R = globalThis.QLMRedact;
  if (R && typeof R.addSecretValue === 'function') R.addSecretValue(k);
  const enc = encodeURIComponent(k);
  const name = a.queryName;
  const hashAt = url.indexOf('#');
  const head = hashAt >= 0 ? url.slice(0, hashAt) : url;
  const tail = hashAt >= 0 ? url.slice(hashAt) : '';
  const esc = name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const re = new RegExp('([?&]' + esc + '=)[^&]*');
  if (re.test(head)) return head.replace(re, (m, p1) => p1 + enc) + tail;
  return head + (head.includes('?') ? '&' : '?') + name + '=' + enc + tail;
}

function shouldRetryNextAddress(error) {
  const t = error && typeof error === 'object' ? error.qlmType : undefined;
  return t === 'server' || t === 'limit' || t === 'network';
}

async function runWithAddresses(addresses, attempt, onAddress) {
  const list = Array.isArray(addresses) && addresses.length ? addresses.slice() : [''];
  let last = null;
  for (let i = 0; i < list.length; i += 1) {
    const address = list[i];
    if (typeof onAddress === 'function') onAddress(address, i);
    try {
      return await attempt(address, i);
    } catch (err) {
      last = err;
      if (!shouldRetryNextAddress(err) || i === list.length - 1) throw err;
    }
  }
  throw last || new Error('请求失败');
}

const QLMGenerationEndpoint = Object.freeze({
  AUTH_TYPES, DEFAULT_PATH, joinEndpoint, normalizeAuth, buildAuthHeaders, applyAuthQuery, shouldRetryNextAddress, runWithAddresses,
});

// ------------------------------------------------------------------ stored service records
const ENDPOINT_SUFFIXES = ['/chat/completions', '/chat/completion', '/completions', '/models', '/images/generations', '/images/edits', '/images/edit', '/images/generation'];

function normalizeEndpointBase(value) {
  let s = text(value).trim().replace(/\/+$/, '');
  let changed = true;
  while (s && changed) {
    changed = false;
    const lower = s.toLowerCase();
    for (const suf of ENDPOINT_SUFFIXES) {
      if (lower.endsWith(suf)) {
        s = s.slice(0, s.length - suf.length).replace(/\/+$/, '');
        changed = true;
        break;
      }
    }
  }
  return s;
}

function createConfigShape(injected) {
  const inj = injected && typeof injected === 'object' ? injected : {};
  if (!Array.isArray(inj.W_SHAPE_KINDS)) throw new Error('QLMStorageConfigShape 缺少注入依赖: W_SHAPE_KINDS（数组）');
  if (typeof inj.BUILTIN_LAYER_MODEL !== 'string' || !inj.BUILTIN_LAYER_MODEL.trim()) {
    throw new Error('QLMStorageConfigShape 缺少注入依赖: BUILTIN_LAYER_MODEL（非空字符串）');
  }
  const kinds = inj.W_SHAPE_KINDS.slice();
  const layerModel = inj.BUILTIN_LAYER_MODEL;
  const validKind = (k) => typeof k === 'string' && kinds.includes(k);

  function wClone(v) {
    if (v === undefined) return undefined;
    try { return JSON.parse(JSON.stringify(v)); } catch { return undefined; }
  }

  function mergeDeep(base, patch) {
    if (patch == null) return wClone(base);
    if (!base || typeof base !== 'object' || Array.isArray(base)) return wClone(patch);
    const out = wClone(base) || {};
    if (!patch || typeof patch !== 'object' || Array.isArray(patch)) return wClone(patch);
    for (const k of Object.keys(patch)) {
      if (k === '__proto__' || k === 'constructor' || k === 'prototype') continue;
      const pv = patch[k];
      const bv = out[k];
      if (isPlainObject(pv) && isPlainObject(bv)) out[k] = mergeDeep(bv, pv);
      else out[k] = wClone(pv);
    }
    return out;
  }

  function wMask(value) {
    const s = text(value);
    if (!s) return '';
    if (s.length <= 8) return '••••' + s.slice(-2);
    return s.slice(0, 3) + '••••' + s.slice(-4);
  }

  function wShapeAuth(auth) {
    if (!auth || typeof auth !== 'object') return null;
    const type = text(auth.type).trim().toLowerCase();
    if (!AUTH_TYPES.includes(type)) return null;
    const out = { type };
    const hn = text(auth.headerName).trim().slice(0, 64);
    const qn = text(auth.queryName).trim().slice(0, 64);
    if (hn) out.headerName = hn;
    if (qn) out.queryName = qn;
    return out;
  }

  function wShapeProviderFields(p) {
    const src = p && typeof p === 'object' ? p : {};
    const out = {};
    if (validKind(src.kind)) out.kind = src.kind;
    const auth = wShapeAuth(src.auth);
    if (auth) out.auth = auth;
    if (src.requestShape && isPlainObject(src.requestShape.body)) out.requestShape = { body: wClone(src.requestShape.body) };
    if (Array.isArray(src.modelRules)) {
      const rules = [];
      for (const r of src.modelRules) {
        if (!r || typeof r !== 'object') continue;
        if (typeof r.match !== 'string' || !r.match || !validKind(r.kind)) continue;
        rules.push({ match: r.match, kind: r.kind });
        if (rules.length >= 20) break;
      }
      if (rules.length) out.modelRules = rules;
    }
    return out;
  }

  function wNormalizeImageModels(list) {
    const out = [];
    const seen = new Set();
    for (const entry of Array.isArray(list) ? list : []) {
      const rec = entry && typeof entry === 'object' ? entry : { name: entry };
      const name = text(rec.name).trim();
      if (!name) continue;
      const low = name.toLowerCase();
      if (seen.has(low)) continue;
      seen.add(low);
      const m = {
        name,
        visible: rec.visible !== false,
        source: (rec.source === 'builtin' || rec.builtin === true || rec.custom === false) ? 'builtin' : 'custom',
      };
      if (typeof rec.supportsQuality === 'boolean') m.supportsQuality = rec.supportsQuality;
      if (validKind(rec.kind)) m.kind = rec.kind;
      out.push(m);
    }
    return out;
  }

  function wNormalizeLayerModels(list) {
    const withBuiltin = [{ name: layerModel, visible: true, source: 'builtin' }].concat(Array.isArray(list) ? list : []);
    return wNormalizeImageModels(withBuiltin).map((m) => (m.source === 'builtin' ? Object.assign(m, { visible: true }) : m));
  }

  const isSentinel = (v) => v === '__KEEP__' || v === '__CLEAR__';

  function wMigrateLlm(llm) {
    const src = llm && typeof llm === 'object' ? llm : {};
    if (Array.isArray(src.providers)) {
      const providers = src.providers.map((c, i) => {
        const ch = c && typeof c === 'object' ? c : {};
        const models = [];
        for (const m of Array.isArray(ch.models) ? ch.models : []) {
          const name = typeof m === 'string' ? m : (m && typeof m === 'object' ? text(m.name) : '');
          if (!name) continue;
          models.push({ name, default: !!(m && typeof m === 'object' && m.default) });
        }
        const defaultModel = text(ch.defaultModel) || (models.find((m) => m.default) || {}).name || (models[0] ? models[0].name : '');
        const out = Object.assign({}, ch, {
          id: text(ch.id) || 'l' + i,
          name: text(ch.name) || '渠道 ' + (i + 1),
          baseUrl: normalizeEndpointBase(ch.baseUrl),
          fallbacks: (Array.isArray(ch.fallbacks) ? ch.fallbacks : []).map(normalizeEndpointBase).filter(Boolean),
          keys: (Array.isArray(ch.keys) ? ch.keys : []).map((k, j) => {
            const kk = k && typeof k === 'object' ? k : {};
            const value = text(kk.value);
            return Object.assign({}, kk, {
              id: text(kk.id) || 'lk' + i + '_' + j,
              name: text(kk.name) || 'Key ' + (j + 1),
              value: isSentinel(value) ? '' : value,
            });
          }),
          models,
          defaultModel,
        });
        return out;
      });
      return {
        providers,
        defaultProviderId: text(src.defaultProviderId) || (providers[0] ? providers[0].id : 'l0'),
        defaultInstruction: text(src.defaultInstruction),
      };
    }
    const hasLegacy = ['baseUrl', 'apiKey', 'model', 'models'].some((k) => src[k] != null && src[k] !== '');
    if (!hasLegacy) {
      return { providers: [], defaultProviderId: 'l0', defaultInstruction: text(src.defaultInstruction) };
    }
    const model = text(src.model).trim();
    let names = (Array.isArray(src.models) ? src.models : []).map((m) => text(m && typeof m === 'object' ? m.name : m).trim()).filter(Boolean);
    if (!names.length && model) names = [model];
    const key = text(src.apiKey);
    const channel = {
      id: 'l0',
      name: '默认渠道',
      baseUrl: normalizeEndpointBase(src.baseUrl),
      fallbacks: [],
      keys: key && !isSentinel(key) ? [{ id: 'lk0_0', name: '默认', value: key }] : [],
      models: names.map((name) => ({ name, default: name === model })),
      defaultModel: model || names[0] || '',
    };
    return { providers: [channel], defaultProviderId: 'l0', defaultInstruction: text(src.defaultInstruction) };
  }

  function storageResult(ok, extra) { return Object.assign({ ok: !!ok }, extra && typeof extra === 'object' ? extra : {}); }

  function wStripDerived(rec) {
    if (!rec || typeof rec !== 'object' || Array.isArray(rec)) return rec;
    const out = Object.assign({}, rec);
    for (const k of ['masked', 'filled', 'qwenName', 'configured', 'hasPassword']) delete out[k];
    return out;
  }

  return {
    normalizeEndpointBase, wClone, mergeDeep, wMask, wShapeAuth, wShapeProviderFields, wNormalizeImageModels,
    wNormalizeLayerModels, wMigrateLlm, storageResult, wStripDerived,
  };
}

const QLMStorageConfigShape = Object.freeze({ normalizeEndpointBase, create: createConfigShape });

// ------------------------------------------------------------------ default generation model
function modelNameOf(m) {
  if (m && typeof m === 'object') return text(m.name).trim();
  return text(m).trim();
}
function wDefaultGenOptions(cfg) {
  const providers = cfg && Array.isArray(cfg.providers) ? cfg.providers : [];
  const out = [];
  const seen = new Set();
  for (const p of providers) {
    if (!p || typeof p !== 'object') continue;
    const pid = text(p.id).trim();
    if (!pid) continue;
    const keyGroup = Array.isArray(p.keys) && p.keys[0] && p.keys[0].id ? text(p.keys[0].id) : '';
    for (const m of Array.isArray(p.models) ? p.models : []) {
      if (m && typeof m === 'object' && m.visible === false) continue;
      const model = modelNameOf(m);
      if (!model) continue;
      const sig = pid + '\u0000' + model;
      if (seen.has(sig)) continue;
      seen.add(sig);
      out.push({ providerId: pid, model, keyGroup, label: (text(p.name) || pid) + ' · ' + model });
    }
  }
  return out;
}
function wResolveDefaultGen(cfg) {
  const options = wDefaultGenOptions(cfg);
  if (!options.length) return null;
  const dg = cfg && cfg.defaultGen && typeof cfg.defaultGen === 'object' ? cfg.defaultGen : null;
  if (dg) {
    const hit = options.find((o) => o.providerId === text(dg.providerId) && o.model === text(dg.model));
    if (hit) return { providerId: hit.providerId, model: hit.model, keyGroup: text(dg.keyGroup) || hit.keyGroup };
  }
  const firstId = (cfg.providers.find((p) => p && text(p.id).trim()) || {}).id;
  const first = options.find((o) => o.providerId === text(firstId).trim()) || options[0];
  return { providerId: first.providerId, model: first.model, keyGroup: first.keyGroup };
}
function wNormalizeDefaultGen(cfg, choice) {
  if (!choice || typeof choice !== 'object') return null;
  const pid = text(choice.providerId);
  const model = text(choice.model);
  if (!pid || !model) return null;
  const hit = wDefaultGenOptions(cfg).find((o) => o.providerId === pid && o.model === model);
  if (!hit) return null;
  return { providerId: pid, model, keyGroup: text(choice.keyGroup) || hit.keyGroup };
}
const QLMDefaultGenModel = Object.freeze({ wDefaultGenOptions, wResolveDefaultGen, wNormalizeDefaultGen });

const QLMImageServices = Object.freeze({ BUILTIN_LAYER_MODEL, W_SHAPE_KINDS: KINDS });

globalThis.QLMGenerationSizePolicy = QLMGenerationSizePolicy;
globalThis.QLMGenerationSizes = QLMGenerationSizes;
globalThis.QLMGenerationRequestShape = QLMGenerationRequestShape;
globalThis.QLMGenerationEndpoint = QLMGenerationEndpoint;
globalThis.QLMStorageConfigShape = QLMStorageConfigShape;
globalThis.QLMDefaultGenModel = QLMDefaultGenModel;
globalThis.QLMImageServices = QLMImageServices;

export {
  QLMGenerationSizePolicy, QLMGenerationSizes, QLMGenerationRequestShape, QLMGenerationEndpoint,
  QLMStorageConfigShape, QLMDefaultGenModel, QLMImageServices, MAX_RULE_PATTERN,
};
