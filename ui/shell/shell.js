// External links and desktop notifications. Inside the desktop host links
// leave the web view through the host command `open_external_url`; in a
// browser they open in a new window without an opener.

const WEB_URL = /^https?:\/\//i;

function pageApi() {
  const w = typeof window !== 'undefined' ? window : globalThis;
  const api = w && w.__ORVELLE__;
  return api && api.core && typeof api.core.invoke === 'function' ? api : null;
}

function invokeQuietly(api, command, args) {
  try {
    const p = api.core.invoke(command, args);
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch { /* the caller has already been answered */ }
}

function openExternal(url) {
  if (typeof url !== 'string' || !WEB_URL.test(url)) return false;
  const api = pageApi();
  if (api) {
    invokeQuietly(api, 'open_external_url', { url });
    return true;
  }
  try {
    const w = globalThis.open ? globalThis.open(url, '_blank', 'noopener,noreferrer') : null;
    if (w) { try { w.opener = null; } catch { /* cross-origin window */ } }
  } catch { /* pop-up refused */ }
  return true;
}

function webAnchor(target) {
  let el = target;
  while (el && el.nodeType !== 1) el = el.parentNode;
  const a = el && typeof el.closest === 'function' ? el.closest('a[href]') : null;
  if (!a) return null;
  const href = a.getAttribute('href') || '';
  return WEB_URL.test(href) ? href : null;
}

let guardInstalled = false;
function installLinkGuard(isDesktop) {
  const on = typeof isDesktop === 'function' ? !!isDesktop() : !!isDesktop;
  if (!on || typeof document === 'undefined' || !document) return false;
  if (guardInstalled) return true;
  guardInstalled = true;
  document.addEventListener('click', (ev) => {
    const href = webAnchor(ev.target);
    if (!href) return;
    ev.preventDefault();
    ev.stopPropagation();
    openExternal(href);
  }, true);
  document.addEventListener('auxclick', (ev) => {
    if (ev.button !== 1) return;
    const href = webAnchor(ev.target);
    if (!href) return;
    ev.preventDefault();
    openExternal(href);
  }, true);
  return true;
}

function notifyDesktop(title, body) {
  const api = pageApi();
  if (!api) return false;
  invokeQuietly(api, 'notify_desktop', { title: String(title == null ? '' : title), body: String(body == null ? '' : body) });
  return true;
}

function notifyGenerationDone({ total, failed } = {}) {
  const t = Number(total) || 0;
  const f = Number(failed) || 0;
  const title = f > 0 ? '出图完成（部分失败）' : '出图完成';
  const body = f > 0 ? '成功 ' + Math.max(0, t - f) + ' 张，失败 ' + f + ' 张' : '共生成 ' + t + ' 张图片';
  return notifyDesktop(title, body);
}

const QLMUIShell = Object.freeze({ openExternal, installLinkGuard, notifyDesktop, notifyGenerationDone });

globalThis.QLMUIShell = QLMUIShell;
export { QLMUIShell };
