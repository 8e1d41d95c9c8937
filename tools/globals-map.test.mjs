// @vitest-environment node
import { describe, it, expect, vi } from 'vitest';
import { analyze, check, formatMap, analyzeTree, loadAllow, analyzeRecords, checkRecords } from './globals-map.mjs';

// esbuild's first transform and the whole page take a while on a loaded machine
vi.setConfig({ testTimeout: 60000 });

const PUBLISHER = `
const QLMThing = Object.freeze({ alpha, beta: 1, gamma() { return 2; }, ...extra() });
function extra() { return { delta: 1 }; }
function alpha() {}
globalThis.QLMThing = QLMThing;
`;

function problems(files, allow = {}) {
  const a = analyze(Object.entries(files).map(([file, source]) => ({ file, source })));
  return check(a, allow);
}

describe('globals map: reads of members nobody publishes', () => {
  // Each reader reads one member that exists and one that does not ("missing").
  const cases = [
    ['a direct read', 'globalThis.QLMThing.alpha(); globalThis.QLMThing.missing();'],
    ['through an alias', 'function f() { const T = globalThis.QLMThing; return T && T.beta && T.missing; }'],
    ['optional chaining', 'const T = window.QLMThing; T?.gamma(); T?.missing();'],
    ['an accessor function', 'function T() { return globalThis.QLMThing; }\nT().delta; T().missing;'],
    ['an arrow accessor', 'const T = () => globalThis.QLMThing;\nT().delta; T().missing;'],
    ['a destructuring', 'const { alpha, missing } = globalThis.QLMThing || {};'],
    ['a lookup helper', "const g = (n) => globalThis[n];\nconst T = g('QLMThing'); T.alpha; T.missing;"],
    ['a need helper naming the member', "need('QLMThing', 'alpha'); need('QLMThing', 'missing', 'hook');"],
    ['a parenthesised fallback', '(globalThis.QLMThing || {}).beta; (globalThis.QLMThing || {}).missing;'],
    ['a bare global', 'QLMThing.alpha(); QLMThing.missing();'],
    ['a component file', "const T = globalThis.QLMThing;\nexport const C = () => <p title=\"it's\">It's {T.alpha}{T.missing}</p>;"],
  ];
  it.each(cases)('finds the missing member read %s', (_label, reader) => {
    const file = reader.includes('<p') ? 'ui/r.jsx' : 'ui/r.js';
    const { errors } = problems({ 'ui/thing.js': PUBLISHER, [file]: reader });
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatch(/^ui\/r\.jsx?:\d+: reads QLMThing\.missing, which ui\/thing\.js does not publish/);
  });

  it('ends an alias with its block and lets another declaration shadow it', () => {
    const reader = `
function a() { const T = globalThis.QLMThing; return T.alpha; }
function b(T) { return T.notThing; }
function c() { const T = {}; return T.other; }
`;
    expect(problems({ 'ui/thing.js': PUBLISHER, 'ui/r.js': reader }).errors).toEqual([]);
  });

  it('leaves strings and comments alone', () => {
    const reader = "// globalThis.QLMThing.missing\nconst s = 'globalThis.QLMThing.missing'; const t = `QLMThing.missing ${1}`;";
    expect(problems({ 'ui/thing.js': PUBLISHER, 'ui/r.js': reader }).errors).toEqual([]);
  });

  it('reads a template expression', () => {
    const reader = 'const s = `${globalThis.QLMThing.missing}`;';
    expect(problems({ 'ui/thing.js': PUBLISHER, 'ui/r.js': reader }).errors[0]).toMatch(/QLMThing\.missing/);
  });
});

describe('globals map: what a module publishes', () => {
  const cases = [
    ['a factory whose nested functions return other objects', `
function create(opts = {}) {
  function inner() { return { notMember: 1 }; }
  const api = { m() { return { alsoNot: 1 }; } };
  return { one: inner, two: api };
}
const QLMX = create();
globalThis.QLMX = QLMX;`, ['one', 'two']],
    ['members assigned later and Object.assign', `
function QLMX() {}
QLMX.later = 1;
Object.assign(QLMX, { assigned: 2 });
globalThis.QLMX = QLMX;`, ['assigned', 'later']],
    ['a Proxy over a lazily bound record', `
function bind() { return { bound: 1 }; }
let b = null;
const QLMX = new Proxy({ bind }, { get(t, p) { if (!b) b = bind(); return b[p]; } });
globalThis.QLMX = QLMX;`, ['bind', 'bound']],
    ['a merge with the members another module published first', `
const prior = globalThis.QLMX && typeof globalThis.QLMX === 'object' ? globalThis.QLMX : {};
globalThis.QLMX = Object.freeze({ ...prior, own: 1 });`, ['own']],
    ['an object assigned member by member through the global', `
globalThis.QLMX = {};
globalThis.QLMX.first = 1;`, ['first']],
  ];
  it.each(cases)('lists %s', (_label, source, members) => {
    const a = analyze([{ file: 'ui/x.js', source }]);
    const g = a.globals.get('QLMX');
    expect([...g.members.keys()].sort()).toEqual(members);
    expect(g.open).toEqual([]);
  });

  it('says when it cannot list the members, and leaves the reads of that global unchecked', () => {
    const files = { 'ui/x.js': 'globalThis.QLMX = makeIt().value;', 'ui/r.js': 'globalThis.QLMX.anything;' };
    const { errors, warnings } = problems(files);
    expect(errors).toEqual([]);
    expect(warnings[0]).toMatch(/ui\/x\.js:1: the members of QLMX cannot be listed/);
  });
});

describe('globals map: the allow-list and the map', () => {
  const reader = { 'ui/r.js': 'const S = globalThis.QLMLater; if (S) S.go(); globalThis.QLMOnlyLooked;' };

  it('fails on globals and members nobody publishes unless the allow-list awaits them', () => {
    expect(problems(reader).errors.map((e) => e.replace(/ \(.*/, ''))).toEqual([
      'ui/r.js:1: reads QLMLater, a global no module publishes',
      'ui/r.js:1: reads QLMOnlyLooked, a global no module publishes',
      'ui/r.js:1: reads QLMLater.go, a global no module publishes',
    ]);
    expect(problems(reader, { 'QLMLater.go': 'later', QLMOnlyLooked: 'later' }).errors).toEqual([]);
  });

  it('warns about an allow-list entry that is published by now', () => {
    const files = { ...reader, 'ui/l.js': 'globalThis.QLMLater = { go() {} };' };
    const { errors, warnings } = problems(files, { 'QLMLater.go': 'later', QLMOnlyLooked: 'later' });
    expect(errors).toEqual([]);
    expect(warnings).toEqual(['tools/globals-map.allow.json: QLMLater.go is published now; remove it from the allow-list']);
  });

  it('maps each global to its publisher, members and readers', () => {
    const a = analyze([{ file: 'ui/thing.js', source: PUBLISHER }, { file: 'ui/r.js', source: 'globalThis.QLMThing.beta;' }]);
    expect(formatMap(a, {}, 'QLMThing')).toBe([
      'QLMThing  — published by ui/thing.js:5',
      '  members: alpha, beta, delta, gamma',
      '  read by ui/r.js: beta',
    ].join('\n'));
  });
});

describe('globals map of the page', () => {
  it('finds no module reading a member that nobody publishes or awaits', () => {
    const { errors } = check(analyzeTree(), loadAllow());
    expect(errors).toEqual([]);
  });
});

describe('globals map: dependency records', () => {
  const table = {
    rec: {
      about: 'the test record',
      files: { 'ui/builder.js': ['app'], 'ui/reader.js': ['deps'], 'ui/acc.js': ['app()'] },
    },
    injected: { about: 'an injected record', files: { 'ui/inj.js': ['hooks'] }, given: ['rec', 'ui/builder.js#extra'] },
  };
  const FACTORY = `
function create(app) { return { fromFactory() {}, other: 1 }; }
globalThis.QLMFactory = Object.freeze({ create });
`;
  const BUILDER = `
const G = (n) => globalThis[n];
function extra() { return { givenOnly: 1 }; }
function make() {
  const app = { alpha: 1, ...more() };
  app.later = () => {};
  Object.assign(app, G('QLMFactory').create(app));
  return app;
}
function more() { return { spread: 1 }; }
`;
  function recordProblems(files, allow = {}) {
    const all = { 'ui/factory.js': FACTORY, 'ui/builder.js': BUILDER, 'ui/reader.js': '', 'ui/acc.js': '', 'ui/inj.js': '', ...files };
    const a = analyze(Object.entries(all).map(([file, source]) => ({ file, source })));
    return checkRecords(analyzeRecords(a, table), allow, table);
  }
  const cases = [
    ['a member read', 'export function f(deps) { deps.alpha; deps.missing(); }'],
    ['a read through an alias', 'export function f(deps) { const d = deps || {}; d.later(); d.missing; }'],
    ['a destructuring', 'export function f(deps) { const { spread, missing } = deps; }'],
    ['a lookup helper', "export function f(deps) { const call = (name) => (...a) => deps[name](...a); call('fromFactory'); call('missing'); }"],
    ['a fallback in parentheses', 'export function f(deps) { (deps || {}).other; (deps || {}).missing; }'],
  ];
  it.each(cases)('finds the member nobody provides in %s', (_label, reader) => {
    const { errors, warnings } = recordProblems({ 'ui/reader.js': reader });
    expect(warnings).toEqual([]);
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatch(/^ui\/reader\.js:1: reads rec\.missing, which no builder of the test record provides/);
  });

  it('reads through an accessor, and a helper naming a module to fall back on or a case of its own reads optional members', () => {
    const acc = `
function app() { return globalThis.QLMMainScreen.current(); }
function appCall(name) { return (...a) => { const x = app(); return x[name](...a); }; }
function dep(name) { const x = app() || {}; if (x[name]) return x[name]; switch (name) { case 'cased': return 1; default: return undefined; } }
function withModule(name, mod) { const x = app(); return x[name] || globalThis[mod][name]; }
appCall('alpha'); appCall('gone'); dep('cased'); withModule('anything', 'QLMFactory'); app().alpha;
`;
    const { errors } = recordProblems({ 'ui/acc.js': acc });
    expect(errors.map((e) => e.replace(/, which.*/, ''))).toEqual(['ui/acc.js:6: reads rec.gone']);
  });

  it("takes a record's given members from other records and builder functions, and the allow-list for optional ones", () => {
    const inj = 'function inject(deps) { Object.assign(hooks, deps); }\nconst hooks = { own: 1 };\nhooks.alpha; hooks.givenOnly; hooks.own; hooks.seam;';
    expect(recordProblems({ 'ui/inj.js': inj }).errors.map((e) => e.replace(/, which.*/, ''))).toEqual(['ui/inj.js:3: reads injected.seam']);
    expect(recordProblems({ 'ui/inj.js': inj }, { 'injected.seam': 'a test stand-in' }).errors).toEqual([]);
  });

  it('says when a record cannot be listed, and leaves its reads unchecked', () => {
    const builder = 'function extra() { return {}; }\nconst app = { ...somewhere.else };';
    const { errors, warnings } = recordProblems({ 'ui/builder.js': builder, 'ui/reader.js': 'function f(deps) { deps.anything; }' });
    expect(errors).toEqual([]);
    expect(warnings[0]).toMatch(/the members of the record rec cannot all be listed/);
  });
});

describe('dependency records of the page', () => {
  it('finds no module reading a member of a record that no builder provides', () => {
    const a = analyzeTree();
    const recs = analyzeRecords(a);
    const { errors, warnings } = checkRecords(recs, loadAllow());
    expect(errors).toEqual([]);
    // every record of the page can be listed, so every read is checked
    expect(warnings.filter((w) => /cannot all be listed/.test(w))).toEqual([]);
  });
});
