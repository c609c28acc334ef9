// The server's HTTP API, as the page uses it. Every call throws an Error whose message a person can
// read when the server refuses or cannot be reached (with the answer's status and body attached).

// The answer's JSON body, with the answer itself for its headers.
async function exchange(method, path, body) {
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
  if (!answer.ok) throw Object.assign(new Error(json?.reason || `${method} ${path}: ${answer.status}`), { status: answer.status, answer: json });
  return { json, answer };
}

const call = (method, path, body) => exchange(method, path, body).then(({ json }) => json);

// Registers files and folders; the answer lists only the images this call registered.
export const include = (paths) => call('POST', '/include', { paths }).then((a) => a.files);
// Every image, or only those of the given IDs.
export const images = ({ ids } = {}) =>
  call('GET', ids ? `/images?ids=${encodeURIComponent(ids.join(','))}` : '/images').then((a) => a.files);
// The first `limit` images and how many there are in all.
export async function firstImages(limit) {
  const { json, answer } = await exchange('GET', `/images?limit=${limit}`);
  return { files: json.files, count: Number(answer.headers.get('X-Total-Count')) };
}
export const state = () => call('GET', '/state');
export const remove = (ids) => call('POST', '/remove', { ids });
export const restore = (ids) => call('POST', '/restore', { ids });
// Withdraws the waiting jobs of the images (all of them for an empty list) and stops running ones.
export const cancel = (ids) => call('POST', '/cancel', { ids });

// An empty list would mean every image to the server, so the page never sends one. The answer,
// or null when nothing was sent.
export async function compress(ids, option) {
  return ids.length > 0 ? call('POST', '/compress', { ids, option }) : null;
}

// One folder's sub-folders and images, for the path field's suggestions.
export function browse(path) {
  return call('GET', `/browse?path=${encodeURIComponent(path)}`);
}

// What one path is: {kind: 'folder', path} (with the server's absolute form), {kind: 'missing'},
// {kind: 'file'} (not a folder), or {kind: 'unreadable', reason}.
export async function lookUp(path) {
  try {
    const answer = await browse(path);
    return { kind: 'folder', path: answer.path, entries: answer.entries };
  } catch (error) {
    const code = error.answer?.error;
    if (code === 'not_found') return { kind: 'missing' };
    if (code === 'not_a_folder') return { kind: 'file' };
    return { kind: 'unreadable', reason: error.message };
  }
}

// The routes the server offers, from its own API reference: a newer route is used only where it
// exists, so the page also works with a server that predates it.
let reference = null;
const apiReference = () =>
  (reference ??= fetch('/openapi.json').then((answer) => answer.json()).catch(() => ({})));

export const hasRoute = (path) => apiReference().then((doc) => path in (doc.paths ?? {}));
// Whether the reference names this key anywhere (an option of a newer server, for one).
export const knowsOption = (key) => apiReference().then((doc) => JSON.stringify(doc).includes(`"${key}"`));

// Where the page shows an image; version makes the browser fetch a result again after it changed.
export function imageUrl(id, type, version = 0) {
  return `/image/${encodeURIComponent(id)}/${type}${version ? `?v=${version}` : ''}`;
}
