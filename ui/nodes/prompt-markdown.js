// The small Markdown dialect of the enlarged prompt editor: prompts are kept
// as plain text with a few marks (headings, lists, rules, bold, italic,
// strike); the editor shows them as rich text and turns its content back into
// that text when it commits. Board text is always escaped before it becomes
// markup, so a prompt can never inject elements into the page.
//
// Globals: QLMPromptMarkdown {toHtml(text) → html, toMd(element) → text,
// stripMarks(text) → text}. Reads nothing.

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Each mark pair must enclose at least one character that is not that mark.
const BOLD = /\*\*((?:(?!\*\*)[\s\S])+?)\*\*/g;
const STRIKE = /~~((?:(?!~~)[\s\S])+?)~~/g;
const ITALIC = /\*([^*]+?)\*/g;

function inline(text) {
  return esc(text)
    .replace(BOLD, '<strong>$1</strong>')
    .replace(STRIKE, '<s>$1</s>')
    .replace(ITALIC, '<em>$1</em>');
}

const HEADING = /^(#{1,3})\s+(.*)$/;
const RULE = /^-{3,}$/;
const LIST = /^([ \t]*)([-*+]|\d+[.)])\s+(.*)$/;

function indentWidth(lead) {
  let w = 0;
  for (const ch of lead) w += ch === '\t' ? 2 : 1;
  return w;
}

export function toHtml(value) {
  const lines = String(value == null ? '' : value).split('\n');
  const out = [];
  const stack = []; // open lists: {indent, tag}
  const closeTop = () => { const l = stack.pop(); out.push('</li></' + l.tag + '>'); };
  const closeAll = () => { while (stack.length) closeTop(); };
  const open = (indent, tag, first) => {
    const start = tag === 'ol' && first > 1 ? ' start="' + first + '"' : '';
    stack.push({ indent, tag });
    out.push('<' + tag + start + '><li>');
  };
  for (const line of lines) {
    const h = HEADING.exec(line);
    if (h) { closeAll(); const n = h[1].length; out.push('<h' + n + '>' + inline(h[2]) + '</h' + n + '>'); continue; }
    if (RULE.test(line.trim())) { closeAll(); out.push('<hr>'); continue; }
    const m = LIST.exec(line);
    if (m) {
      const indent = indentWidth(m[1]);
      const tag = /^\d/.test(m[2]) ? 'ol' : 'ul';
      const first = tag === 'ol' ? parseInt(m[2], 10) : 1;
      while (stack.length && stack[stack.length - 1].indent > indent) closeTop();
      const top = stack[stack.length - 1];
      if (!top) open(indent, tag, first);
      else if (indent > top.indent) open(indent, tag, first); // nested inside the open item
      else if (top.tag !== tag) { closeTop(); open(indent, tag, first); }
      else out.push('</li><li>');
      out.push(inline(m[3]));
      continue;
    }
    closeAll();
    out.push(line === '' ? '<div><br></div>' : '<div>' + inline(line) + '</div>');
  }
  closeAll();
  return out.join('');
}

// ------------------------------------------------------------------ back to text

const BLOCKS = new Set(['DIV', 'P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'HR', 'BLOCKQUOTE', 'PRE', 'SECTION', 'ARTICLE']);
// Element names as the DOM gives them (upper case for HTML elements).
const tagOf = (n) => (n && n.nodeType === 1 ? n.nodeName : '');

// Walked with firstChild / nextSibling: long prompts have thousands of nodes
// and child lists are not copied.
function inlineMd(node) {
  if (node.nodeType === 3) return node.nodeValue;
  if (node.nodeType !== 1) return '';
  const t = node.nodeName;
  if (t === 'BR') return '\n';
  let inner = '';
  for (let c = node.firstChild; c; c = c.nextSibling) inner += inlineMd(c);
  if (!inner) return '';
  if (t === 'B' || t === 'STRONG') return '**' + inner + '**';
  if (t === 'I' || t === 'EM') return '*' + inner + '*';
  if (t === 'S' || t === 'STRIKE' || t === 'DEL') return '~~' + inner + '~~';
  return inner;
}

function inlineOf(first, stopAtList) {
  let s = '';
  for (let c = first; c; c = c.nextSibling) {
    if (stopAtList) { const t = tagOf(c); if (t === 'UL' || t === 'OL') continue; }
    s += inlineMd(c);
  }
  return s;
}

const inlineText = (node) => inlineOf(node.firstChild, false).replace(/^\n+/, '').replace(/\n$/, '');

function hasBlockChild(el) {
  for (let c = el.firstChild; c; c = c.nextSibling) if (BLOCKS.has(tagOf(c))) return true;
  return false;
}

function listLines(list, depth, lines) {
  let n = parseInt(list.getAttribute('start'), 10);
  if (!Number.isFinite(n)) n = 1;
  const ordered = tagOf(list) === 'OL';
  const pad = '  '.repeat(Math.min(depth, 5));
  for (let child = list.firstChild; child; child = child.nextSibling) {
    const t = tagOf(child);
    if (t === 'UL' || t === 'OL') { listLines(child, depth + 1, lines); continue; }
    if (t !== 'LI') {
      const text = child.nodeType === 3 ? child.nodeValue.trim() : (child.nodeType === 1 ? inlineText(child) : '');
      if (text) lines.push(pad + (ordered ? n++ + '. ' : '- ') + text);
      continue;
    }
    const text = inlineOf(child.firstChild, true).replace(/^\n+/, '').replace(/\n+$/, '').replace(/\n/g, ' ');
    lines.push(pad + (ordered ? n++ + '. ' : '- ') + text);
    for (let c = child.firstChild; c; c = c.nextSibling) {
      const ct = tagOf(c);
      if (ct === 'UL' || ct === 'OL') listLines(c, depth + 1, lines);
    }
  }
}

function blockLines(container, lines) {
  let run = ''; // inline content directly inside the container, between blocks
  let inRun = false;
  const flush = () => {
    if (!inRun) return;
    const text = run.replace(/\n+$/, '');
    run = '';
    inRun = false;
    for (const l of text.split('\n')) if (l.trim() !== '') lines.push(l);
  };
  for (let child = container.firstChild; child; child = child.nextSibling) {
    const t = tagOf(child);
    if (!BLOCKS.has(t)) {
      if (t === 'BR' && !inRun) { lines.push(''); continue; }
      run += inlineMd(child);
      inRun = true;
      continue;
    }
    flush();
    if (t.length === 2 && t[0] === 'H' && t[1] >= '1' && t[1] <= '6') lines.push('#'.repeat(Math.min(3, Number(t[1]))) + ' ' + inlineText(child).replace(/\n/g, ' '));
    else if (t === 'HR') lines.push('---');
    else if (t === 'UL' || t === 'OL') listLines(child, 0, lines);
    else if (hasBlockChild(child)) blockLines(child, lines);
    else {
      const text = inlineText(child);
      if (text.indexOf('\n') < 0) lines.push(text);
      else for (const l of text.split('\n')) lines.push(l);
    }
  }
  flush();
}

export function toMd(root) {
  if (!root) return '';
  const lines = [];
  blockLines(root, lines);
  return lines.join('\n');
}

// Clearing all formatting: heading marks and list markers at line starts go,
// bold, strike and italic marks go while their text stays.
export function stripMarks(text) {
  return String(text == null ? '' : text).split('\n').map((line) => line
    .replace(/^#{1,6}\s+/, '')
    .replace(/^[ \t]*(?:[-*+]|\d+[.)])\s+/, '')
    .replace(BOLD, '$1')
    .replace(STRIKE, '$1')
    .replace(ITALIC, '$1')).join('\n');
}

export const QLMPromptMarkdown = Object.freeze({ toHtml, toMd, stripMarks });
globalThis.QLMPromptMarkdown = QLMPromptMarkdown;
