// Online links for local images: a reference image stored on this machine is
// uploaded to the image host the user configured (ImgBB, or a folder of a
// GitHub repository through the contents API) and the host's public address
// comes back. Only local images (data URLs and stored references) go out;
// uploaded files stay on the host.
//
// Global: QLMImageHosts {uploadRefToImageHost(src, config, name) → promise of
//   the online URL (rejects with an Error whose message is for the user),
//   githubPathOf(dir, name, now), safeName(name), IMGBB_URL, GITHUB_API}.
// Reads: QLMImageRefs (wImgRefDataUrl), fetch, FormData.

const g = globalThis;
const IMGBB_URL = 'https://api.imgbb.com/1/upload';
const GITHUB_API = 'https://api.github.com';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v.trim() : '');
const fail = (message) => Promise.reject(new Error(message));

function safeName(name) {
  return (text(name) || 'reference.png').replace(/[^A-Za-z0-9._-]/g, '_');
}

// "<dir>/<ms>-<safe name>" with the folder's outer slashes removed; an empty
// folder puts the file at the repository's root.
function githubPathOf(dir, name, now = Date.now()) {
  const folder = (typeof dir === 'string' && dir !== '' ? dir : 'tmp-refs').replace(/^\/+|\/+$/g, '');
  const file = now + '-' + safeName(name);
  return folder ? folder + '/' + file : file;
}

async function dataUrlOf(src) {
  if (typeof src === 'string') return src;
  const R = g.QLMImageRefs;
  if (!R || typeof R.wImgRefDataUrl !== 'function') return '';
  try { return (await R.wImgRefDataUrl(src)) || ''; } catch { return ''; }
}

async function jsonOf(res) {
  try { const v = await res.json(); return isObj(v) ? v : {}; } catch { return {}; }
}

async function toImgbb(b64, host) {
  const key = text(isObj(host.imgbb) ? host.imgbb.key : '');
  if (!key) return fail('请先在设置 → 图片传输中填写 ImgBB API Key');
  const form = new FormData();
  form.append('key', key);
  form.append('image', b64);
  const res = await fetch(IMGBB_URL, { method: 'POST', body: form, credentials: 'omit' });
  const j = await jsonOf(res);
  if (res.ok && j.success === true && isObj(j.data) && typeof j.data.url === 'string' && j.data.url) return j.data.url;
  const msg = isObj(j.error) && typeof j.error.message === 'string' && j.error.message ? j.error.message : '';
  return fail(msg || 'ImgBB 上传失败');
}

async function toGithub(b64, host, name) {
  const gh = isObj(host.github) ? host.github : {};
  const owner = text(gh.owner);
  const repo = text(gh.repo);
  const token = text(gh.token);
  if (!owner || !repo || !token) return fail('请先在设置 → 图片传输中填写 GitHub 用户名、仓库和 Token');
  const path = githubPathOf(gh.dir, name);
  const url = GITHUB_API + '/repos/' + encodeURIComponent(owner) + '/' + encodeURIComponent(repo) + '/contents/'
    + path.split('/').map(encodeURIComponent).join('/');
  const res = await fetch(url, {
    method: 'PUT',
    credentials: 'omit',
    headers: {
      Authorization: 'Bearer ' + token,
      Accept: 'application/vnd.github+json',
      'Content-Type': 'application/json',
    },
    body: JSON.stringify({ message: 'upload reference image', content: b64, branch: text(gh.branch) || 'main' }),
  });
  const j = await jsonOf(res);
  if (res.ok && isObj(j.content) && typeof j.content.download_url === 'string' && j.content.download_url) return j.content.download_url;
  return fail((typeof j.message === 'string' && j.message) || 'GitHub 上传失败');
}

async function uploadRefToImageHost(src, config, name) {
  const dataUrl = await dataUrlOf(src);
  if (typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return fail('只有本地图片可以转为在线链接');
  const comma = dataUrl.indexOf(',');
  const b64 = comma < 0 ? '' : dataUrl.slice(comma + 1);
  if (!b64) return fail('本地图片数据为空，请重新上传图片');
  const it = isObj(config) && isObj(config.imageTransfer) ? config.imageTransfer : {};
  const host = isObj(it.imageHost) ? it.imageHost : {};
  const type = text(host.type) || 'imgbb';
  if (type === 'imgbb') return toImgbb(b64, host);
  if (type === 'github') return toGithub(b64, host, name);
  return fail('暂不支持该图库');
}

export const QLMImageHosts = Object.freeze({ uploadRefToImageHost, githubPathOf, safeName, IMGBB_URL, GITHUB_API });
g.QLMImageHosts = QLMImageHosts;
