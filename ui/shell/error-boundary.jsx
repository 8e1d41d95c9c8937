// Error boundary: a render error below it is recorded in the crash log and
// replaced by a recovery view, so one broken node or screen never blanks the
// page. Node bodies get the compact view; the whole application the card.

function appVersion() {
  try { return typeof __QLM_BUILD__ !== 'undefined' ? String(__QLM_BUILD__) : ''; } catch { return ''; }
}

function messageOf(error) {
  if (error && error.message) return String(error.message);
  if (error !== undefined && error !== null && String(error)) return String(error);
  return '未知错误';
}

// What the diagnostics copy says about storage; never prompts, keys or images.
function storageSelfCheck() {
  const fs = globalThis.QLMStorageFile;
  const fileEnabled = !!(fs && typeof fs.enabled === 'function' && fs.enabled());
  let stats = {};
  try { stats = fs && typeof fs.stats === 'function' ? fs.stats() || {} : {}; } catch { stats = {}; }
  return {
    hosted: typeof window !== 'undefined' && !!window.__ORVELLE__,
    fileEnabled,
    dir: fileEnabled && stats.dir ? String(stats.dir) : '',
    assets: Number(stats.images) || 0,
    memKeys: Number(stats.keys) || 0,
    blobStore: !!globalThis.QLMImageBlobStore,
    cryptoSubtle: !!(globalThis.crypto && globalThis.crypto.subtle && typeof globalThis.crypto.subtle.digest === 'function'),
    caches: typeof globalThis.caches !== 'undefined',
  };
}

function diagnosticsText() {
  let report = {};
  try {
    const log = globalThis.QLMCrashLog;
    report = log && typeof log.report === 'function' ? log.report({ version: appVersion() }) || {} : {};
  } catch { report = {}; }
  try { report.storageSelfCheck = storageSelfCheck(); } catch (e) { report.storageSelfCheck = { error: messageOf(e) }; }
  try { return JSON.stringify(report, null, 2) || '{}'; } catch { return '{}'; }
}

// '' once every waiting write is on disk (or nothing is waiting), else why not.
async function flushBeforeReload(timeoutMs = 5000) {
  const fs = globalThis.QLMStorageFile;
  if (!fs || typeof fs.enabled !== 'function' || !fs.enabled() || typeof fs.flushAll !== 'function') return '';
  let timer = null;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), timeoutMs); });
  try {
    const ok = await Promise.race([Promise.resolve(fs.flushAll()).then((v) => (v ? 'ok' : 'failed'), () => 'failed'), late]);
    if (ok === 'ok') return '';
    if (ok === 'timeout') return '写入超时';
    return String(fs.lastError || '') || '写入失败';
  } finally { clearTimeout(timer); }
}

class ErrorBoundary extends React.Component {
  constructor(props) {
    super(props);
    this.state = { error: null, hasError: false, reloadNote: '' };
    this.retry = () => this.setState({ error: null, hasError: false, reloadNote: '' });
    // Writes still waiting in the desktop file store die with the page, so
    // the reload waits for them. When they cannot be written the card says
    // so and only a second press reloads regardless.
    this.reloading = false;
    this.reload = async () => {
      if (this.reloading) return;
      this.reloading = true;
      const again = !!this.state.reloadNote;
      let note = '';
      if (!again) {
        try { note = await flushBeforeReload(); } catch (e) { note = messageOf(e); }
      }
      this.reloading = false;
      if (note) { this.setState({ reloadNote: '未保存的更改写入失败：' + note + '（再次点击将直接重新加载）' }); return; }
      try { globalThis.location.reload(); } catch { /* nothing to do */ }
    };
    this.copy = (ev) => {
      const button = ev && ev.currentTarget;
      try {
        const text = diagnosticsText();
        const clip = globalThis.QLMClipboardCopy;
        if (clip && typeof clip.copyWithButton === 'function') {
          Promise.resolve(clip.copyWithButton(text, button, '已复制', '复制失败')).catch(() => {});
        } else if (typeof navigator !== 'undefined' && navigator.clipboard) {
          navigator.clipboard.writeText(text).catch(() => {});
        }
      } catch { /* copying is best effort */ }
    };
  }

  static getDerivedStateFromError(error) {
    return { error, hasError: true };
  }

  componentDidCatch(error, info) {
    try {
      const log = globalThis.QLMCrashLog;
      if (!log || typeof log.record !== 'function') return;
      const stack = info && info.componentStack ? String(info.componentStack).slice(0, 800) : '';
      log.record('boundary', {
        scope: 'react:' + (this.props.scope || 'unknown'),
        nodeId: this.props.nodeId || '',
        message: messageOf(error),
        stack: error && error.stack ? String(error.stack) : '',
        version: appVersion(),
        extra: { componentStack: stack },
      });
    } catch { /* the recovery view shows regardless */ }
  }

  render() {
    if (!this.state.hasError) return this.props.children === undefined ? null : this.props.children;
    const message = messageOf(this.state.error);
    if (this.props.compact) {
      return (
        <div className="qlm-node-body qlm-node-err" title={message} role="alert">
          <div className="qlm-node-err-msg">{'渲染错误：' + message}</div>
          <button type="button" className="qlm-btn" onPointerDown={(e) => e.stopPropagation()} onClick={this.retry}>重试渲染</button>
        </div>
      );
    }
    return (
      <div className="qlm-crash" role="alert">
        <div className="qlm-crash-card">
          <div className="qlm-crash-title">界面出错了（已自动记录，可尝试恢复）</div>
          <div className="qlm-crash-msg">{message}</div>
          <div className="qlm-crash-actions">
            <button type="button" className="qlm-btn qlm-btn-primary" onClick={this.retry}>尝试恢复</button>
            <button type="button" className="qlm-btn" onClick={this.reload}>重新加载页面</button>
            <button type="button" className="qlm-btn" title="复制错误记录与内存采样（不含 Key、提示词和图片）" onClick={this.copy}>复制诊断信息</button>
          </div>
          {this.state.reloadNote ? <div className="qlm-crash-msg" role="status">{this.state.reloadNote}</div> : null}
          <div className="qlm-crash-hint">完整记录在「设置 → 诊断」里，可导出 JSON</div>
        </div>
      </div>
    );
  }
}

const QLMUIErrorBoundary = Object.freeze({ ErrorBoundary, storageSelfCheck, diagnosticsText });

globalThis.QLMUIErrorBoundary = QLMUIErrorBoundary;
export { QLMUIErrorBoundary, ErrorBoundary };
