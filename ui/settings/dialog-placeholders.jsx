// Stand-ins for the settings dialog and the backup dialog, used only while
// the page is built without them: the start requires both, and these say
// honestly that the page is not there yet. Each is published only when the
// real module did not publish its global first (this file is imported after
// them), so the real dialogs always win.
//
// Globals (only when absent): QLMUISettingsModal {inject, setPrivateToolsOn,
// SettingsModal}, QLMUIBackupModal {inject, BackupModal}.

function Placeholder({ title, text, onClose }) {
  return (
    <div className="qlm-modal-mask" onPointerDown={(e) => { e.stopPropagation(); if (e.target === e.currentTarget && typeof onClose === 'function') onClose(); }}>
      <div className="qlm-modal qlm-placeholder-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <div className="qlm-modal-head">
          <span>{title}</span>
          {typeof onClose === 'function' ? <button type="button" className="qlm-modal-close" aria-label="关闭" onClick={onClose}>✕</button> : null}
        </div>
        <div className="qlm-placeholder-text">{text}</div>
      </div>
    </div>
  );
}

if (!globalThis.QLMUISettingsModal) {
  let privateTools = false;
  globalThis.QLMUISettingsModal = Object.freeze({
    inject: () => true,
    setPrivateToolsOn: (on) => { privateTools = !!on; return privateTools; },
    SettingsModal: (props) => <Placeholder title="设置" text="设置页尚未提供" onClose={props && props.onClose} />,
  });
}

if (!globalThis.QLMUIBackupModal) {
  globalThis.QLMUIBackupModal = Object.freeze({
    inject: () => true,
    BackupModal: () => <div className="qlm-placeholder-text">备份与还原尚未提供</div>,
  });
}
