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

function makeImage(id, path, originalSize, compressedSize, order, seq) {
  const [folder, name] = splitPath(path);
  return {
    id,
    path,
    folder,
    name,
    order,  // the server's order (by path), new ones after it
    originalSize,
    compressedSize,
    state: compressedSize === undefined ? 'idle' : 'done',
    reason: '',
    code: '',
    seq,
    version: 0,  // counts the results, so that a new one is fetched, not the cached one
    // Set later; present from the start, so that every image keeps one shape (setting a field an
    // object lacks costs far more, over tens of thousands of them).
    target: undefined,  // the option of this window's last request for it
    resultPath: undefined,
    resultName: undefined,
    resultFolder: undefined,
  };
}

const fromSummary = (summary, order, seq) =>
  makeImage(summary.id, summary.path, summary.originalSize, summary.compressedSize, order, seq);

// Where a job with this option writes its result: the output folder or the image's own, and a
// WebP conversion adds ".webp" to the name.
export function resultPathFor(image, option) {
  const folder = option.outputDir ? option.outputDir.replace(/\/+$/, '') || '/' : image.folder;
  const webp = option.format === 'webp_lossy' || option.format === 'webp_lossless';
  return `${folder === '/' ? '' : folder}/${image.name}${webp ? '.webp' : ''}`;
}

// The result's name and folder, shown in the row while they differ from the image's own: the
// server's word (resultPath) when it gave one, else where this window's option sent it.
function setResult(image, path) {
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
    this.held = new Map();  // ID → the events of an image announced but not known yet
    this.expected = null;  // while only a preview is shown: how many images the whole listing has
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

  // The first rows of a listing whose whole is still being read: shown, and counted as `count`
  // images (expected), until load() brings the whole.
  preview(files, count) {
    this.files = null;
    this.byId = new Map(files.map((summary, order) => [summary.id, fromSummary(summary, order, 0)]));
    this.expected = count;
    this.sums = emptyTally();
    for (const image of this.byId.values()) tally(this.sums, image, 1);
    this.changed(null);
  }

  // The whole picture, replacing what was known: the listing (GET /images) and, once
  // the event channel is connected, the states of GET /state, which reflect the channel's events
  // up to `seq`. Images the state answer does not name are gone; the IDs it names that the listing
  // lacks (added in between) are returned, for add() to bring with the same answer.
  load(files, stateAnswer = null, seq = 0) {
    const previous = this.byId;
    // The listing the first rows were drawn from is not built again when the states come.
    if (files !== this.files) {
      this.files = files;
      this.byId = new Map();
      for (let i = 0; i < files.length; i += 1) this.byId.set(files[i].id, fromSummary(files[i], i, seq));
      this.nextOrder = files.length;
    }
    this.seq = seq;
    this.expected = null;
    if (stateAnswer) this.held.clear();  // the states answer for what the held events said
    const unknown = stateAnswer ? this.takeStates(stateAnswer, previous, seq) : [];
    if (stateAnswer) this.files = null;  // kept only until the states came, not for the page's life
    this.sums = emptyTally();
    for (const image of this.byId.values()) tally(this.sums, image, 1);
    this.changed(null);
    return unknown;
  }

  takeStates(stateAnswer, previous, seq) {
    const unknown = [];
    const named = new Set();
    for (const entry of stateAnswer.images) {
      const image = this.byId.get(entry.id);
      if (!image) unknown.push(entry.id);
      else {
        named.add(entry.id);
        this.takeState(image, entry, seq, previous.get(entry.id)?.version ?? 0);
      }
    }
    if (named.size < this.byId.size) for (const id of this.byId.keys()) if (!named.has(id)) this.byId.delete(id);
    return unknown;
  }

  takeState(image, { state, reason, code, compressedSize, resultPath }, seq, version) {
    image.state = state;
    image.reason = reason ?? '';
    image.code = code ?? '';
    image.seq = seq;
    if (state === 'done' && compressedSize !== undefined) image.compressedSize = compressedSize;
    setResult(image, state === 'done' ? resultPath : undefined);
    image.version = version + (state === 'done' ? 1 : 0);
  }

  // Images registered since the listing, with their states when a state answer names them. The
  // events that came for them before they were known are applied now, in order.
  add(files, stateAnswer = null) {
    const added = new Set();
    const states = stateAnswer && new Map(stateAnswer.images.map((entry) => [entry.id, entry]));
    for (const summary of files) {
      if (this.byId.has(summary.id)) continue;
      const image = fromSummary(summary, this.nextOrder++, 0);
      if (states?.has(image.id)) this.takeState(image, states.get(image.id), stateAnswer.seqV2 ?? stateAnswer.seq, 0);
      this.byId.set(summary.id, image);
      tally(this.sums, image, 1);
      added.add(summary.id);
    }
    for (const summary of files) {
      const held = this.held.get(summary.id);
      this.held.delete(summary.id);
      const image = this.byId.get(summary.id);
      for (const event of held ?? []) if (image && event.seq > image.seq) this.applyOne(event, added);
    }
    this.changed([...added]);
  }

  // IMAGES_ADDED names images whose summaries are on their way: their events wait for them. Once
  // the summaries are in (or the asking failed), the IDs they lacked are forgotten.
  expect(ids) {
    for (const id of ids) if (!this.byId.has(id) && !this.held.has(id)) this.held.set(id, []);
  }

  settleExpected(ids) {
    for (const id of ids) this.held.delete(id);
  }

  // Events applied in order, each as "the image is now in this state" whatever it was before;
  // the views hear of them together, once.
  apply(events) {
    const changed = new Set();
    for (const event of events) this.applyOne(event, changed);
    this.changed([...changed]);
  }

  // Adds to `changed` the IDs of the images the event changed, took away or brought.
  applyOne(event, changed) {
    const { kind, payload, seq } = event;
    if (seq > this.seq) this.seq = seq;
    if (kind === 'IMAGES_ADDED') return this.expect(payload.ids);
    if (kind === 'IMAGES_REMOVED') return this.forget(payload.ids, changed);
    const image = this.byId.get(payload.id);
    if (!image) {
      this.held.get(payload.id)?.push(event);  // else a job of an image removed meanwhile
      return;
    }
    if (kind === 'COMPRESS_WITHDRAWN' && payload.reason === 'removed') return this.forget([image.id], changed);
    if (this.edit(image, () => this.applyTo(image, kind, payload, seq))) changed.add(image.id);
  }

  // False for the kinds that change no image.
  applyTo(image, kind, payload, seq) {
    if (kind === 'COMPRESS_START') this.setState(image, seq, 'running');
    else if (kind === 'COMPRESS_SUCCESS') {
      image.compressedSize = payload.compressed_size;
      image.version += 1;
      setResult(image, payload.result_path ?? (image.target && resultPathFor(image, image.target)));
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
      // Written out rather than through edit(): a batch can hold tens of thousands of images.
      tally(this.sums, image, -1);
      this.setState(image, undefined, 'waiting');
      tally(this.sums, image, 1);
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
      this.held.delete(id);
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
const BUSY_OR_DONE = new Set(['done', 'waiting', 'running']);
export const compressible = (image) => !BUSY_OR_DONE.has(image.state);
export const restorable = (image) => image.state === 'done' || image.state === 'waiting';
