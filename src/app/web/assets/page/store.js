// Every registered image as the page knows it, rebuilt from GET /images and GET /state and kept
// current by the events. Views listen for 'change' (detail.rows: images came or went).

export const STATE_LABELS = {
  idle: 'not compressed',
  waiting: 'waiting',
  running: 'compressing',
  done: 'done',
  not_smaller: 'not smaller',
  failed: 'failed',
  restored: 'restored',
};

const FINISHED = new Set(['done', 'not_smaller', 'failed']);
const QUEUED = new Set(['waiting', 'running', ...FINISHED]);

function splitPath(path) {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? ['', path] : [path.slice(0, cut) || '/', path.slice(cut + 1)];
}

function fromSummary(summary) {
  const [folder, name] = splitPath(summary.path);
  return {
    id: summary.id,
    path: summary.path,
    folder,
    name,
    originalSize: summary.originalSize,
    compressedSize: summary.compressedSize,
    state: summary.compressedSize === undefined ? 'idle' : 'done',
    reason: '',
    version: 0,  // counts the results, so that a new one is fetched, not the cached one
  };
}

export class ImageStore extends EventTarget {
  constructor() {
    super();
    this.byId = new Map();
  }

  get all() {
    return [...this.byId.values()];
  }

  // The whole picture, replacing what was known: after a (re)connection.
  load(files, stateAnswer) {
    const previous = this.byId;
    this.byId = new Map(files.map((summary) => [summary.id, fromSummary(summary)]));
    for (const { id, state, reason } of stateAnswer.images) {
      const image = this.byId.get(id);
      if (!image) continue;
      image.state = state;
      image.reason = reason ?? '';
      image.version = (previous.get(id)?.version ?? 0) + (state === 'done' ? 1 : 0);
    }
    this.changed(true);
  }

  add(files) {
    for (const summary of files) if (!this.byId.has(summary.id)) this.byId.set(summary.id, fromSummary(summary));
    if (files.length) this.changed(true);
  }

  // An event applied as "the image is now in this state", whatever it was before.
  apply({ kind, payload }) {
    const image = this.byId.get(payload.id);
    if (!image) return;  // a job of an image removed meanwhile
    if (kind === 'COMPRESS_START') this.setState(image, 'running');
    else if (kind === 'COMPRESS_SUCCESS') {
      image.compressedSize = payload.compressed_size;
      image.version += 1;
      this.setState(image, 'done');
    } else if (kind === 'COMPRESS_FAILED') {
      this.setState(image, payload.error === 'COMPRESS_LARGER' ? 'not_smaller' : 'failed', payload.reason ?? payload.error);
    } else if (kind === 'COMPRESS_WITHDRAWN') {
      if (payload.reason === 'removed') return this.drop([image.id]);
      if (image.state !== 'restored') this.setState(image, 'idle');
    }
    this.changed(false);
  }

  setState(image, state, reason = '') {
    image.state = state;
    image.reason = reason;
  }

  queued(ids) {
    for (const id of ids) {
      const image = this.byId.get(id);
      if (image && compressible(image)) this.setState(image, 'waiting');
    }
    this.changed(false);
  }

  restored(ids) {
    for (const id of ids) {
      const image = this.byId.get(id);
      if (!image || !['done', 'waiting'].includes(image.state)) continue;
      image.compressedSize = undefined;
      this.setState(image, 'restored');
    }
    this.changed(false);
  }

  drop(ids) {
    for (const id of ids) this.byId.delete(id);
    this.changed(true);
  }

  // "N of M": M counts the images sent to be compressed, N those whose job is over.
  totals() {
    let queued = 0, finished = 0, saved = 0, original = 0;
    for (const image of this.byId.values()) {
      if (QUEUED.has(image.state)) queued += 1;
      if (FINISHED.has(image.state)) finished += 1;
      if (image.state === 'done' && image.compressedSize !== undefined) {
        saved += image.originalSize - image.compressedSize;
        original += image.originalSize;
      }
    }
    return { queued, finished, saved, original, running: queued - finished };
  }

  changed(rows) {
    this.dispatchEvent(new CustomEvent('change', { detail: { rows } }));
  }
}

// Which images an action may take: compressing a done image again would only fail.
export const compressible = (image) => !['done', 'waiting', 'running'].includes(image.state);
export const restorable = (image) => image.state === 'done' || image.state === 'waiting';
