// Two small components that show a result image: QLMResultImg (the image
// with "copy to canvas" and "copy link" buttons on hover) and
// QLMResultDownloadOverlay (children plus a bar with copy and download).
// A card that draws the picture itself (its own source fallbacks, presses
// and drag) hands it to QLMResultImg as children and gets the two buttons
// around it.

const stop = (e) => { if (e && typeof e.stopPropagation === 'function') e.stopPropagation(); };

function copyText(text) {
  const C = globalThis.QLMClipboardCopy;
  try {
    if (C && typeof C.copyText === 'function') return C.copyText(text);
  } catch { /* fall back below */ }
  try { return globalThis.navigator.clipboard.writeText(text); } catch { return undefined; }
}

function srcOf(item) {
  if (!item) return '';
  if (typeof item === 'string') return item;
  return item.data || item.url || '';
}

export function QLMResultImg({ item, cls, onCopyRef, onPreview, copyIcon, children }) {
  const [hover, setHover] = React.useState(false);
  const url = item && typeof item === 'object' ? item.url || srcOf(item) : srcOf(item);
  const src = srcOf(item);
  return (
    <div
      className="qlm-result-img-wrap"
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onPointerDown={stop}
      onClick={stop}
    >
      {children || (
        <img
          className={cls || 'qlm-result-thumb'}
          src={src}
          loading="lazy"
          alt="img"
          title="双击放大"
          onDoubleClick={(e) => { stop(e); if (typeof onPreview === 'function') onPreview(url); }}
        />
      )}
      {hover ? (
        <div className="qlm-result-img-actions">
          <button type="button" className="qlm-result-img-btn" title="复制为参考图节点" onClick={(e) => { stop(e); if (typeof onCopyRef === 'function') onCopyRef(url); }}>
            {(copyIcon || '⧉')}{' 复制到画布'}
          </button>
          <button type="button" className="qlm-result-img-btn" title="复制图片链接" onClick={(e) => { stop(e); copyText(url); }}>
            🔗 链接
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function QLMResultDownloadOverlay({ children, onCopyRef, copyTitle, copyLabel, copyIcon, onDownload, downloadTitle, label, icon }) {
  return (
    <div className="qlm-result-download">
      {children}
      <div className="qlm-result-download-bar" onPointerDown={stop} onMouseDown={stop} onClick={stop}>
        {typeof onCopyRef === 'function' ? (
          <button type="button" className="qlm-btn qlm-btn-ghost" title={copyTitle || '插入为参考图节点'} onClick={(e) => { stop(e); onCopyRef(); }}>
            {copyIcon}{copyLabel || '复制'}
          </button>
        ) : null}
        <button type="button" className="qlm-btn" title={downloadTitle || '下载原图'} onClick={(e) => { stop(e); if (typeof onDownload === 'function') onDownload(); }}>
          {icon}{label || '下载'}
        </button>
      </div>
    </div>
  );
}

globalThis.QLMResultImg = QLMResultImg;
globalThis.QLMResultDownloadOverlay = QLMResultDownloadOverlay;
