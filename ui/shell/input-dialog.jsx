// The shared one-line input dialog (names of nodes, boards, categories,
// export files, favourites): a title, one text input focused with its text
// selected, "取消" and an ok button. Enter or ok submits the trimmed text (an
// empty text does nothing); Escape, "取消" or a click on the mask closes.
//
// Global: QLMUIInputDialog {InputDialog, useInputDialog}.
// `useInputDialog()` → {dialog, open(opts), close, setValue, ask(opts) →
// Promise<string|null>}; render `<InputDialog {...dialog} />`.

function InputDialog(props) {
  const { useRef, useEffect } = React;
  const p = props || {};
  const inputRef = useRef(null);
  useEffect(() => {
    if (!p.open || !inputRef.current) return;
    try { inputRef.current.focus(); inputRef.current.select(); } catch { /* focus is a convenience */ }
  }, [p.open]);
  if (!p.open) return null;
  const submit = () => {
    const t = String(p.value == null ? '' : p.value).trim();
    if (!t) return;
    if (typeof p.onSubmit === 'function') p.onSubmit(t);
  };
  return (
    <div className="qlm-modal-mask qlm-input-mask" onPointerDown={(e) => { e.stopPropagation(); if (e.target === e.currentTarget && typeof p.onClose === 'function') p.onClose(); }}>
      <div className="qlm-modal qlm-input-dialog" role="dialog" aria-modal="true" aria-label={p.title || '重命名'}>
        <div className="qlm-modal-head">{p.title || '重命名'}</div>
        <input ref={inputRef} className="qlm-input-dialog-input" value={p.value == null ? '' : p.value} placeholder={p.placeholder || ''}
          onChange={(e) => { if (typeof p.onChange === 'function') p.onChange(e.target.value); }}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === 'Enter') { e.preventDefault(); submit(); } else if (e.key === 'Escape') { e.preventDefault(); if (typeof p.onClose === 'function') p.onClose(); }
          }} />
        <div className="qlm-modal-actions">
          <button type="button" className="qlm-btn" onClick={() => { if (typeof p.onClose === 'function') p.onClose(); }}>取消</button>
          <button type="button" className="qlm-btn qlm-btn-primary" onClick={submit}>{p.okText || '确定'}</button>
        </div>
      </div>
    </div>
  );
}

function useInputDialog() {
  const { useState, useRef } = React;
  const [st, setSt] = useState(null);
  const api = useRef(null);
  if (!api.current) {
    let pending = null;
    const settle = (v) => { const r = pending; pending = null; if (r) r(v); };
    const close = () => { setSt(null); settle(null); };
    const open = (opts) => {
      settle(null);
      const o = opts && typeof opts === 'object' ? opts : {};
      setSt({ title: o.title || '重命名', value: o.value == null ? '' : String(o.value), placeholder: o.placeholder || '', okText: o.okText || '确定', onSubmit: o.onSubmit });
    };
    const ask = (opts) => new Promise((resolve) => {
      open(opts);
      pending = resolve;
    });
    const setValue = (v) => setSt((s) => (s ? { ...s, value: String(v == null ? '' : v) } : s));
    const submitted = (text, cur) => {
      setSt(null);
      const r = pending;
      pending = null;
      if (r) r(text);
      if (cur && typeof cur.onSubmit === 'function') { try { cur.onSubmit(text); } catch (e) { try { console.warn('[qlm][input]', e); } catch { /* no console */ } } }
    };
    api.current = { open, close, ask, setValue, submitted };
  }
  const a = api.current;
  const dialog = st
    ? { open: true, title: st.title, value: st.value, placeholder: st.placeholder, okText: st.okText, onChange: a.setValue, onClose: a.close, onSubmit: (t) => a.submitted(t, st) }
    : { open: false };
  return { dialog, open: a.open, close: a.close, setValue: a.setValue, ask: a.ask };
}

const QLMUIInputDialog = Object.freeze({ InputDialog, useInputDialog });
globalThis.QLMUIInputDialog = QLMUIInputDialog;
export { QLMUIInputDialog };
