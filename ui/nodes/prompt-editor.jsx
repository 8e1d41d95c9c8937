// The enlarged prompt editor: a modal rich-text area for long prompts. The
// prompt stays plain text in a small Markdown dialect; the editor shows it
// formatted, offers headings, lists, rules and inline marks, pastes plain
// text only, and writes the text back when it is closed (Escape, Ctrl/Cmd +
// Enter, the close button or a press beside it). Clearing all formatting can
// be taken back with Ctrl/Cmd + Z even though it replaces the whole content.
//
// Globals: QLMPromptEditor {openPromptExpand({value, onCommit}) → close,
// PromptEditor, caretOffset, setCaret}.
// Reads: React, ReactDOM, QLMPromptMarkdown, QLMClipboardCopy (copyText).

const g = globalThis;
const HOST_ID = 'qlm-prompt-expand-host';
const UNDO_MAX = 20;
const PLACEHOLDER = '输入画面描述（提示词）…';

const md = () => g.QLMPromptMarkdown;

// Characters of text before the caret (block boundaries do not count, so the
// number survives a re-render of the same words with other formatting).
export function caretOffset(root) {
  const sel = g.getSelection ? g.getSelection() : null;
  if (!root || !sel || !sel.rangeCount) return -1;
  const r = sel.getRangeAt(0);
  if (!root.contains(r.endContainer)) return -1;
  const pre = document.createRange();
  pre.selectNodeContents(root);
  pre.setEnd(r.endContainer, r.endOffset);
  return pre.toString().length;
}

export function setCaret(root, offset) {
  if (!root) return;
  const sel = g.getSelection ? g.getSelection() : null;
  if (!sel) return;
  const range = document.createRange();
  let placed = false;
  if (offset >= 0) {
    const walker = document.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
    let left = offset;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const len = n.nodeValue.length;
      if (left <= len) { range.setStart(n, left); placed = true; break; }
      left -= len;
    }
  }
  if (!placed) range.selectNodeContents(root);
  range.collapse(placed);
  sel.removeAllRanges();
  sel.addRange(range);
}

function exec(cmd, arg) {
  try { return document.execCommand(cmd, false, arg); } catch { return false; }
}

function blockOf(root) {
  const sel = g.getSelection ? g.getSelection() : null;
  let n = sel && sel.rangeCount ? sel.getRangeAt(0).startContainer : null;
  while (n && n !== root) {
    if (n.nodeType === 1 && /^(H[1-6]|DIV|P|LI)$/.test(n.tagName)) return n;
    n = n.parentNode;
  }
  return null;
}

function inList(root) {
  const sel = g.getSelection ? g.getSelection() : null;
  let n = sel && sel.rangeCount ? sel.getRangeAt(0).startContainer : null;
  while (n && n !== root) {
    if (n.nodeType === 1 && n.tagName === 'LI') return true;
    n = n.parentNode;
  }
  return false;
}

async function copyText(text) {
  const C = g.QLMClipboardCopy;
  if (C && typeof C.copyText === 'function') {
    try { return !!(await C.copyText(text)); } catch { /* fall through */ }
  }
  try {
    if (g.navigator && g.navigator.clipboard && typeof g.navigator.clipboard.writeText === 'function') {
      await g.navigator.clipboard.writeText(text);
      return true;
    }
  } catch { /* fall through to the copy command */ }
  try {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    Object.assign(ta.style, { position: 'fixed', left: '-9999px', top: '0', opacity: '0' });
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    return !!ok;
  } catch { return false; }
}

const TOOLS = [
  [['H1', '一级标题（再点一次回到普通段落）', 'h1'], ['H2', '二级标题（再点一次回到普通段落）', 'h2'], ['H3', '三级标题（再点一次回到普通段落）', 'h3']],
  [['列表', '无序列表（列表内 Tab / Shift+Tab 升降级）', 'ul'], ['有序', '有序列表（列表内 Tab / Shift+Tab 升降级）', 'ol'], ['分割线', '插入分割线', 'hr']],
  [['加粗', '加粗（Ctrl/⌘+B）', 'bold'], ['斜体', '斜体（Ctrl/⌘+I）', 'italic'], ['删除线', '删除线', 'strike']],
  [['清除格式', '清除全部格式（标题/列表/加粗/斜体/删除线）；点错了按 Ctrl/⌘+Z 撤销', 'clear']],
];

export function PromptEditor({ value, onCommit, onClose, handle }) {
  const R = g.React;
  const areaRef = R.useRef(null);
  const hist = R.useRef({ undo: [], redo: [] });
  const closed = R.useRef(false);
  const [copied, setCopied] = R.useState(false);

  const commit = R.useCallback(() => {
    if (closed.current) return;
    closed.current = true;
    let text = '';
    try { text = md().toMd(areaRef.current).replace(/\n+$/, ''); } catch { text = String(value == null ? '' : value); }
    try { if (typeof onCommit === 'function') onCommit(text); } finally { onClose(); }
  }, [onCommit, onClose, value]);
  if (handle) handle.current = commit;

  R.useLayoutEffect(() => {
    const area = areaRef.current;
    const v = String(value == null ? '' : value);
    area.innerHTML = v === '' ? '' : md().toHtml(v);
    area.focus();
    setCaret(area, -1);
    try { exec('defaultParagraphSeparator', 'div'); } catch { /* older engines */ }
  }, []);

  // Escape anywhere commits and closes, before any other handler sees it.
  R.useEffect(() => {
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      commit();
    };
    g.addEventListener('keydown', onKey, true);
    return () => g.removeEventListener('keydown', onKey, true);
  }, [commit]);

  const clearFormatting = () => {
    const area = areaRef.current;
    const caret = caretOffset(area);
    const before = area.innerHTML;
    const text = md().stripMarks(md().toMd(area));
    area.innerHTML = text === '' ? '' : md().toHtml(text);
    const h = hist.current;
    h.undo.push({ before, after: area.innerHTML, caret });
    if (h.undo.length > UNDO_MAX) h.undo.shift();
    h.redo = [];
    setCaret(area, caret);
  };

  const undoClear = () => {
    const area = areaRef.current;
    const h = hist.current;
    const top = h.undo[h.undo.length - 1];
    if (!top || area.innerHTML !== top.after) return false;
    h.undo.pop();
    const caret = caretOffset(area);
    area.innerHTML = top.before;
    h.redo.push({ before: area.innerHTML, after: top.after, caret: top.caret, afterCaret: caret });
    setCaret(area, top.caret);
    return true;
  };

  const redoClear = () => {
    const area = areaRef.current;
    const h = hist.current;
    const top = h.redo[h.redo.length - 1];
    if (!top || area.innerHTML !== top.before) return false;
    h.redo.pop();
    area.innerHTML = top.after;
    h.undo.push({ before: top.before, after: area.innerHTML, caret: top.caret });
    setCaret(area, top.afterCaret >= 0 ? top.afterCaret : top.caret);
    return true;
  };

  const tool = (what) => {
    const area = areaRef.current;
    if (document.activeElement !== area) area.focus();
    if (what === 'h1' || what === 'h2' || what === 'h3') {
      const b = blockOf(area);
      exec('formatBlock', b && b.tagName.toLowerCase() === what ? 'div' : what);
    } else if (what === 'ul') exec('insertUnorderedList');
    else if (what === 'ol') exec('insertOrderedList');
    else if (what === 'hr') exec('insertHorizontalRule');
    else if (what === 'bold') exec('bold');
    else if (what === 'italic') exec('italic');
    else if (what === 'strike') exec('strikeThrough');
    else if (what === 'clear') clearFormatting();
  };

  const onKeyDown = (e) => {
    const mod = e.ctrlKey || e.metaKey;
    const k = String(e.key || '').toLowerCase();
    if (mod && k === 'enter') { e.preventDefault(); commit(); return; }
    if (k === 'tab' && !mod && !e.altKey && inList(areaRef.current)) {
      e.preventDefault();
      exec(e.shiftKey ? 'outdent' : 'indent');
      return;
    }
    if (mod && !e.altKey && k === 'z' && !e.shiftKey) { if (undoClear()) e.preventDefault(); return; }
    if (mod && !e.altKey && ((k === 'z' && e.shiftKey) || k === 'y')) { if (redoClear()) e.preventDefault(); }
  };

  const onPaste = (e) => {
    e.preventDefault();
    const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (text) exec('insertText', text.replace(/\r\n?/g, '\n'));
  };

  const onCopyAll = async () => {
    const ok = await copyText(md().toMd(areaRef.current).replace(/\n+$/, ''));
    if (!ok) return;
    setCopied(true);
    setTimeout(() => setCopied(false), 1200);
  };

  const keepFocus = (e) => e.preventDefault();
  return (
    <div className="qlm-modal-mask qlm-prompt-mask" onMouseDown={(e) => { if (e.target === e.currentTarget) commit(); }}>
      <div className="qlm-prompt-modal" role="dialog" aria-modal="true">
        <div className="qlm-prompt-toolbar">
          {TOOLS.map((group, gi) => (
            <g.React.Fragment key={gi}>
              {gi > 0 ? <span className="qlm-prompt-tool-sep" /> : null}
              {group.map(([label, tip, what]) => (
                <button key={what} type="button" className="qlm-prompt-tool" data-tool={what} title={tip}
                  onMouseDown={keepFocus} onClick={() => tool(what)}>{label}</button>
              ))}
            </g.React.Fragment>
          ))}
          <span className="qlm-prompt-tool-fill" />
          <button type="button" className="qlm-prompt-tool qlm-prompt-copy" title="复制全文（Markdown 纯文本）"
            onMouseDown={keepFocus} onClick={onCopyAll}>{copied ? '已复制' : '复制'}</button>
          <button type="button" className="qlm-prompt-tool qlm-prompt-close" title="关闭（自动保存）"
            onMouseDown={keepFocus} onClick={commit}>×</button>
        </div>
        <div ref={areaRef} className="qlm-prompt-area qlm-md-editor" contentEditable suppressContentEditableWarning
          spellCheck={false} data-placeholder={PLACEHOLDER} onKeyDown={onKeyDown} onPaste={onPaste} />
      </div>
    </div>
  );
}

let open = null; // {host, root, commit}

// The host leaves the page at once; its root is unmounted on the next turn,
// since a close usually comes from inside one of the editor's own handlers.
function removeHost(host, root) {
  try { if (host && host.parentNode) host.parentNode.removeChild(host); } catch { /* detached */ }
  setTimeout(() => { try { if (root) root.unmount(); } catch { /* already gone */ } }, 0);
}

export function openPromptExpand({ value, onCommit } = {}) {
  // Another editor still open keeps what was typed in it.
  if (open) { const prev = open; open = null; try { prev.commit(); } catch { /* closed */ } removeHost(prev.host, prev.root); }
  const stray = document.getElementById(HOST_ID);
  if (stray) stray.remove();
  const host = document.createElement('div');
  host.id = HOST_ID;
  document.body.appendChild(host);
  const RD = g.ReactDOM;
  const root = RD.createRoot(host);
  // Keys, presses and wheel turns inside the editor are its own: they must not
  // reach the canvas's hotkeys and gestures behind it.
  for (const type of ['keydown', 'keyup', 'keypress', 'pointerdown', 'mousedown', 'wheel', 'paste', 'copy', 'cut', 'contextmenu']) {
    host.addEventListener(type, (e) => e.stopPropagation());
  }
  const handle = { current: null };
  const me = { host, root, commit: () => { if (handle.current) handle.current(); } };
  const close = () => {
    if (open === me) open = null;
    removeHost(host, root);
  };
  open = me;
  const flush = RD.flushSync || ((f) => f());
  flush(() => root.render(g.React.createElement(PromptEditor, { value, onCommit, onClose: close, handle })));
  return close;
}

export const QLMPromptEditor = Object.freeze({ openPromptExpand, PromptEditor, caretOffset, setCaret });
g.QLMPromptEditor = QLMPromptEditor;
