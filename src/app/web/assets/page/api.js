// The server's HTTP API, as the page uses it. Every call throws an Error whose message a person can
// read when the server refuses or cannot be reached.

async function call(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let answer;
  try {
    answer = await fetch(path, init);
  } catch {
    throw new Error('the server cannot be reached');
  }
  const text = await answer.text();
  const json = text && answer.headers.get('Content-Type')?.startsWith('application/json') ? JSON.parse(text) : null;
  if (!answer.ok) throw new Error(json?.reason || `${method} ${path}: ${answer.status}`);
  return json;
}

// Registers files and folders; the answer lists only the images this call registered.
export const include = (paths) => call('POST', '/include', { paths }).then((a) => a.files);
export const images = () => call('GET', '/images').then((a) => a.files);
export const state = () => call('GET', '/state');
export const remove = (ids) => call('POST', '/remove', { ids });
export const restore = (ids) => call('POST', '/restore', { ids });

// An empty list would mean every image to the server, so the page never sends one.
export async function compress(ids, option) {
  if (ids.length > 0) await call('POST', '/compress', { ids, option });
}

// One folder's sub-folders and images, for the path field's suggestions.
export function browse(path) {
  return call('GET', `/browse?path=${encodeURIComponent(path)}`);
}

// Where the page shows an image; version makes the browser fetch a result again after it changed.
export function imageUrl(id, type, version = 0) {
  return `/image/${encodeURIComponent(id)}/${type}${version ? `?v=${version}` : ''}`;
}
