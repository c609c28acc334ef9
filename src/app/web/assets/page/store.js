// Every registered image as the page knows it, rebuilt from GET /images and GET /state and kept
// current by the events. Views listen for 'change': detail.ids names the images that changed, came
// or went, or is null when the whole picture was replaced.
//
// Each image remembers the number (`seq`) of the newest event or state answer that set its state,
// and the store the newest number it has seen. What the page itself concludes from an answer (an
// image is now waiting, or restored) is dated to the moment the request was sent: it never
// overwrites a state that an event reported after that moment, however late the answer arrives.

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

const emptyTally = () => ({ queued: 0, finished: 0, saved: 0, original: 0, by: { done: 0, not_smaller: 0, failed: 0 } });

// Counts the image into the tally (sign 1) or out of it (sign -1).
function tally(sums, image, sign) {
  if (QUEUED.has(image.state)) sums.queued += sign;
  if (FINISHED.has(image.state)) {
    sums.finished += sign;
    sums.by[image.state] += sign;
  }
  if (image.state === 'done' && image.compressedSize !== undefined) {
    sums.saved += sign * (image.originalSize - image.compressedSize);
    sums.original += sign * image.originalSize;
  }
}

function splitPath(path) {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? ['', path] : [path.slice(0, cut) || '/', path.slice(cut + 1)];
}

function fromSummary(summary, order, seq) {
  const [folder, name] = splitPath(summary.path);
  return {
    id: summary.id,
    path: summary.path,
    folder,
    name,
    order,  // the server's order (by path), new ones after it
    originalSize: summary.originalSize,
    compressedSize: summary.compressedSize,
    state: summary.compressedSize === undefined ? 'idle' : 'done',
    reason: '',
    code: '',
    seq,
    version: 0,  // counts the results, so that a new one is fetched, not the cached one
  };
}

// Where a job with this option writes its result: the output folder or the image's own, and a
// WebP conversion adds ".webp" to the name.
export function resultPathFor(image, option) {
  const folder = option.outputDir ? option.outputDir.replace(/\/+$/, '') || '/' : image.folder;
  const webp = option.format === 'webp_lossy' || option.format === 'webp_lossless';
  return `${folder === '/' ? '' : folder}/${image.name}${webp ? '.webp' : ''}`;
}

// The result's name and folder, shown in the row while they differ from the image's own.
function setResult(image, option) {
  const path = option ? resultPathFor(image, option) : undefined;
  if (!path || path === image.path) {
    image.resultPath = image.resultName = image.resultFolder = undefined;
    return;
  }
  [image.resultFolder, image.resultName] = splitPath(path);
  image.resultPath = path;
}

export class ImageStore extends EventTarget {
  constructor() {
    super();
    this.byId = new Map();
    this.seq = 0;  // the newest event number the store reflects
    this.nextOrder = 0;
    // What totals() tells, kept as images change: a pass over 60,000 of them each frame would
    // cost more than the rest of the frame.
    this.sums = emptyTally();
  }

  // Changes one image by edit(image), keeping the tally.
  edit(image, change) {
    tally(this.sums, image, -1);
    const result = change(image);
    tally(this.sums, image, 1);
    return result;
  }

  get all() {
    return [...this.byId.values()];
  }

  // The number to date a request by: call it just before sending the request.
  mark() {
    return this.seq;
  }

  // The whole picture, replacing what was known: after a (re)connection.
  // `seq` is the number of the channel's event that the state answer reflects.
  load(files, stateAnswer, seq = stateAnswer.seq ?? 0) {
    const previous = this.byId;
    this.byId = new Map(files.map((summary, order) => [summary.id, fromSummary(summary, order, seq)]));
    this.nextOrder = files.length;
    this.seq = seq;
    for (const { id, state, reason, code, compressedSize } of stateAnswer.images) {
      const image = this.byId.get(id);
      if (!image) continue;
      image.state = state;
      image.reason = reason ?? '';
      image.code = code ?? '';
      if (compressedSize !== undefined && state === 'done') image.compressedSize = compressedSize;
      image.version = (previous.get(id)?.version ?? 0) + (state === 'done' ? 1 : 0);
    }
    this.sums = emptyTally();
    for (const image of this.byId.values()) tally(this.sums, image, 1);
    this.changed(null);
  }

  add(files) {
    const added = [];
    for (const summary of files) {
      if (this.byId.has(summary.id)) continue;
      const image = fromSummary(summary, this.nextOrder++, this.seq);
      this.byId.set(summary.id, image);
      tally(this.sums, image, 1);
      added.push(summary.id);
    }
    if (added.length) this.changed(added);
  }

  // Events applied in order, each as "the image is now in this state" whatever it was before;
  // the views hear of them together, once.
  apply(events) {
    const changed = new Set();
    for (const event of events) this.applyOne(event, changed);
    this.changed([...changed]);
  }

  // Adds to `changed` the IDs of the images the event changed, took away or brought.
  applyOne({ kind, payload, seq }, changed) {
    if (seq > this.seq) this.seq = seq;
    if (kind === 'IMAGES_REMOVED') return this.forget(payload.ids, changed);
    const image = this.byId.get(payload.id);
    if (!image) return;  // a job of an image removed meanwhile
    if (kind === 'COMPRESS_WITHDRAWN' && payload.reason === 'removed') return this.forget([image.id], changed);
    if (this.edit(image, () => this.applyTo(image, kind, payload, seq))) changed.add(image.id);
  }

  // False for the kinds that change no image.
  applyTo(image, kind, payload, seq) {
    if (kind === 'COMPRESS_START') this.setState(image, seq, 'running');
    else if (kind === 'COMPRESS_SUCCESS') {
      image.compressedSize = payload.compressed_size;
      image.version += 1;
      setResult(image, image.target);
      this.setState(image, seq, 'done');
    } else if (kind === 'COMPRESS_FAILED' && payload.code === 'cancelled') {
      // Stopped: the image is as it was before the job.
      this.setState(image, seq, image.compressedSize === undefined ? 'idle' : 'done');
    } else if (kind === 'COMPRESS_FAILED') {
      const state = payload.error === 'COMPRESS_LARGER' ? 'not_smaller' : 'failed';
      this.setState(image, seq, state, payload.reason ?? payload.error, payload.code);
    } else if (kind === 'COMPRESS_WITHDRAWN') {
      // Taken off the queue by a restore, the image is restored; otherwise it is as before its job.
      const before = image.compressedSize === undefined ? 'idle' : 'done';
      this.setState(image, seq, payload.reason === 'restored' || image.state === 'restored' ? 'restored' : before);
    } else if (kind === 'RESTORED') {
      image.compressedSize = undefined;
      setResult(image, null);
      this.setState(image, seq, 'restored');
    } else if (kind === 'RESTORE_REFUSED') {
      this.setState(image, seq, image.state, payload.reason, payload.code);
    } else return false;  // kinds this page does not know
    return true;
  }

  setState(image, seq, state, reason = '', code = '') {
    image.state = state;
    image.reason = reason;
    image.code = code ?? '';
    if (seq !== undefined) image.seq = seq;
  }

  // Where the results of these images will go: called just before their compression is asked for.
  aimed(ids, option) {
    for (const id of ids) {
      const image = this.byId.get(id);
      if (image) image.target = option;
    }
  }

  // The answer of a compression request sent at `since`: its images are waiting, unless an event
  // newer than the request already told where their job is.
  queued(ids, since) {
    const changed = [];
    for (const id of ids) {
      const image = this.byId.get(id);
      if (!image || image.seq > since || !compressible(image)) continue;
      this.edit(image, () => this.setState(image, undefined, 'waiting'));
      changed.push(id);
    }
    this.changed(changed);
  }

  // The answer of a restore request sent at `since`.
  restored(ids, since) {
    const changed = [];
    for (const id of ids) {
      const image = this.byId.get(id);
      if (!image || image.seq > since || !restorable(image)) continue;
      this.edit(image, () => {
        image.compressedSize = undefined;
        setResult(image, null);
        this.setState(image, undefined, 'restored');
      });
      changed.push(id);
    }
    this.changed(changed);
  }

  drop(ids) {
    const gone = new Set();
    this.forget(ids, gone);
    this.changed([...gone]);
  }

  forget(ids, gone) {
    for (const id of ids) {
      const image = this.byId.get(id);
      if (!image) continue;
      tally(this.sums, image, -1);
      this.byId.delete(id);
      gone.add(id);
    }
  }

  // "N of M": M counts the images sent to be compressed, N those whose job is over.
  totals() {
    const { queued, finished, saved, original, by } = this.sums;
    return { queued, finished, saved, original, running: queued - finished, by: { ...by } };
  }

  changed(ids) {
    if (ids && ids.length === 0) return;
    this.dispatchEvent(new CustomEvent('change', { detail: { ids } }));
  }
}

// Which images an action may take: compressing a done image again would only fail.
export const compressible = (image) => !['done', 'waiting', 'running'].includes(image.state);
export const restorable = (image) => image.state === 'done' || image.state === 'waiting';
