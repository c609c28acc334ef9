// Wires the page together: the store of images, the views, the actions and the event channel.

import * as api from './api.js';
import { AddPanel } from './add_panel.js';
import { EventChannel } from './channel.js';
import { CompareDialog } from './compare.js';
import { confirmAction } from './confirm.js';
import { setAttribute, setProperty, setText } from './dom.js';
import { bytes, count, duration } from './format.js';
import { ListView } from './list_view.js';
import { ImageStore, compressible, restorable } from './store.js';

const $ = (selector) => document.querySelector(selector);
const store = new ImageStore();
const list = new ListView($('#images'), store);
const compare = new CompareDialog($('#compare'));
const BUSY_AFTER_MS = 300;
const plural = (n, word) => `${count(n)} ${n === 1 ? word : `${word}s`}`;

// Messages ------------------------------------------------------------------------------------

let toastTimer = 0;
let toastAction = null;
// A message at the foot of the page; with an action (a button, e.g. Undo) it stays a little longer.
function notify(text, kind = 'info', action = null) {
  const toast = $('#toast');
  toast.querySelector('.toast-text').textContent = text;
  toast.dataset.kind = kind;
  toast.hidden = false;
  const button = toast.querySelector('.toast-action');
  toastAction = action;
  button.hidden = !action;
  button.textContent = action?.label ?? '';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, action || kind === 'error' ? 10000 : 4000);
}

function hideToast() {
  $('#toast').hidden = true;
  toastAction = null;
}

// An error that the next successful action makes obsolete goes away with it.
function clearError() {
  if ($('#toast').dataset.kind === 'error') hideToast();
}

$('#toast .toast-action').addEventListener('click', () => {
  const action = toastAction;
  hideToast();
  action?.run();
});

// Anything that takes longer than a moment shows that the page is at work.
let busyCount = 0;
async function whileBusy(text, work) {
  busyCount += 1;
  const timer = setTimeout(() => {
    $('#busy-text').textContent = text;
    $('#busy').hidden = false;
  }, BUSY_AFTER_MS);
  try {
    return await work;
  } finally {
    clearTimeout(timer);
    busyCount -= 1;
    if (busyCount === 0) $('#busy').hidden = true;
  }
}

// An action's failure is told, never thrown into the console.
const guarded = (action) => async (...args) => {
  try {
    return await action(...args);
  } catch (error) {
    notify(error.message, 'error');
    return false;
  }
};

// A button that an action disabled gave its focus to nobody: the list takes it back.
function keepFocus() {
  requestAnimationFrame(() => {
    updateActions();
    const active = document.activeElement;
    if (!active || active === document.body || active.disabled || active.hidden) list.focus();
  });
}

// Paths as a person types them: "~" is the server's home folder.
let home = null;
async function expandHome(path) {
  if (path !== '~' && !path.startsWith('~/')) return path;
  home ??= api.browse('').then((answer) => answer.path);
  return (await home).replace(/\/$/, '') + path.slice(1);
}

// Actions -------------------------------------------------------------------------------------

const targets = () => (list.selected.size ? list.selectedImages() : store.all);

// The folder results go into must exist; a missing one is offered to be made (by the server, when
// it can) before anything starts, rather than failing every image one by one.
async function outputFolder() {
  const typed = $('#output-dir').value.trim();
  if (!typed) throw new Error('Choose the folder the results go to.');
  const folder = await expandHome(typed);
  // Busy while the server looks, not while the person answers the question below.
  const found = await whileBusy('Checking the output folder…', api.lookUp(folder));
  if (found.kind === 'folder') return { outputDir: found.path };
  if (found.kind === 'file') throw new Error(`${folder} is a file, not a folder: choose a folder for the results.`);
  if (found.kind === 'unreadable') throw new Error(`The output folder ${folder} cannot be used: ${found.reason}.`);
  if (!(await api.knowsOption('createOutputDir')))
    throw new Error(`The output folder ${folder} does not exist. Make it first, or choose another one.`);
  const yes = await confirmAction($('#confirm'), {
    title: 'Create the output folder?',
    text: `${folder} does not exist. kivo can create it and put the results there.`,
    action: 'Create and compress',
    danger: false,
  });
  return yes ? { outputDir: folder, createOutputDir: true } : null;
}

async function compressOption() {
  const intoFolder = $('#destination').value === 'folder';
  const where = intoFolder ? await outputFolder() : { outputDir: '' };
  if (!where) return null;
  return {
    ...where,
    format: $('#format').value,
    keepDates: $('#keep-dates').checked,
    lossless: $('#lossless').checked,
    metadata: $('#metadata').value,
  };
}

const isWebp = (format) => format === 'webp_lossy' || format === 'webp_lossless';

// Images compressed already can still be converted to WebP: their originals are restored first,
// and converted from there, once the person has said yes.
async function convertDone(chosen, option) {
  const done = chosen.filter((image) => image.state === 'done' && !image.resultPath);
  if (!isWebp(option.format) || done.length === 0) return [];
  const yes = await confirmAction($('#confirm'), {
    title: `Convert ${plural(done.length, 'compressed image')} to WebP?`,
    text: `${done.length === 1 ? 'It is' : 'They are'} compressed already: kivo first restores the original` +
      `${done.length === 1 ? '' : 's'} (the current result${done.length === 1 ? ' is' : 's are'} replaced), then converts from there.`,
    action: 'Restore and convert',
    danger: false,
  });
  if (!yes) return [];
  const ids = done.map((image) => image.id);
  const since = store.mark();
  await whileBusy('Restoring…', api.restore(ids));
  store.restored(ids, since);
  return ids;
}

const LARGE_REQUEST = 5000;  // images

// Works through a long list a slice a task, so that the page can draw frames in between.
async function inSlices(items, work, size = LARGE_REQUEST) {
  for (let start = 0; start < items.length; start += size) {
    if (start > 0) await new Promise((resolve) => setTimeout(resolve, 0));
    work(items.slice(start, start + size));
  }
}

const compress = guarded(async () => {
  const chosen = targets();
  const option = await compressOption();
  if (!option) return;
  const ids = [...chosen.filter(compressible).map((image) => image.id), ...(await convertDone(chosen, option))];
  if (ids.length === 0) return notify('Nothing to compress: these images are compressed or queued already.');
  store.aimed(ids, option);
  // Choosing tens of thousands of images and sending their IDs are each a frame's work: the page
  // shows one frame between them rather than stalling for both.
  if (ids.length > LARGE_REQUEST) await afterNextPaint();
  const since = store.mark();
  batch.asking += 1;
  batch.start();
  let answer;
  try {
    answer = await whileBusy('Starting…', api.compress(ids, option));
    // The answer says after which event the images were queued: a newer event of theirs (even one
    // that came before the answer, or between two slices) wins over "waiting".
    await inSlices(ids, (slice) => store.queued(slice, answer?.seqV2 ?? since));
  } catch (error) {
    batch.started = 0;
    throw error;
  } finally {
    batch.asking -= 1;
  }
  ownJobs.add(ids);
  if (answer?.batch !== undefined) run.answered(answer.batch);
  scheduleProgress();  // the jobs may all be over already, told by events before the answer
  // A misspelt option would be ignored by the server; never silently.
  if (answer?.ignored?.length) notify(`The server ignored these options: ${answer.ignored.join(', ')}`, 'error');
  else clearError();
});

const isActive = (image) => image?.state === 'waiting' || image?.state === 'running';

// The images this tab asked to compress, kept through a reload of the tab: Stop withdraws or stops
// their jobs only, never those another window or client started. Kept as the lists the requests
// sent, each with how far it is known to be over: a job that is over never runs again (asking
// again makes a new list), so looking whether one still runs costs about one look per image in all.
const ownJobs = {
  key: 'kivo.ownJobs',
  lists: [],  // {ids, over}: ids[0 .. over) are over
  load() {
    try {
      const ids = JSON.parse(sessionStorage.getItem(this.key) ?? '[]');
      this.lists = ids.length ? [{ ids, over: 0 }] : [];
    } catch {
      this.lists = [];
    }
  },
  // Written a moment later, in a task of its own: tens of thousands of IDs would lengthen the
  // frame that shows a batch starting.
  save() {
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      try {
        sessionStorage.setItem(this.key, JSON.stringify(this.lists.flatMap(({ ids, over }) => ids.slice(over))));
      } catch {
        // Too many to keep: Stop still knows them until the page is reloaded.
      }
    }, 500);
  },
  add(ids) {
    this.lists.push({ ids, over: 0 });
    this.save();
  },
  // Whether one of them waits or runs.
  anyActive() {
    while (this.lists.length > 0) {
      const list = this.lists[0];
      while (list.over < list.ids.length && !isActive(store.byId.get(list.ids[list.over]))) list.over += 1;
      if (list.over < list.ids.length) return true;
      this.lists.shift();
    }
    return false;
  },
  // Those waiting or running now; the others are forgotten.
  active() {
    const active = this.lists.flatMap(({ ids, over }) => ids.slice(over)).filter((id) => isActive(store.byId.get(id)));
    this.lists = active.length ? [{ ids: active, over: 0 }] : [];
    this.save();
    return active;
  },
};
ownJobs.load();

const stop = guarded(async () => {
  const ids = ownJobs.active();
  if (ids.length === 0) return notify('The jobs that run were started in another window or program: stop them there.');
  await whileBusy('Stopping…', api.cancel(ids));
  notify('Stopped: the waiting images stay as they were; finished ones keep their result.');
  keepFocus();
});

const restore = guarded(async () => {
  const chosen = list.selectedImages().filter(restorable);
  if (chosen.length === 0) return notify('Nothing to restore: no selected image is compressed.');
  const elsewhere = chosen.filter((image) => image.resultPath && image.state === 'done');
  if (elsewhere.length > 0) {
    const folders = [...new Set(elsewhere.map((image) => image.resultFolder))];
    const yes = await confirmAction($('#confirm'), {
      title: `Restore ${plural(chosen.length, 'image')}?`,
      text: `${plural(elsewhere.length, 'result')} in ${folders.slice(0, 2).join(', ')}${folders.length > 2 ? '…' : ''} ` +
        `${elsewhere.length === 1 ? 'is' : 'are'} deleted; the originals stay or are put back where they were.`,
      action: 'Restore',
    });
    if (!yes) return keepFocus();
  }
  const ids = chosen.map((image) => image.id);
  const since = store.mark();
  await whileBusy('Restoring…', api.restore(ids));
  store.restored(ids, since);
  notify(`Restored ${plural(ids.length, 'image')}: the originals are back in place.`);
  keepFocus();
});

const remove = guarded(async () => {
  const chosen = list.selectedImages();
  if (chosen.length === 0) return;
  const compressed = chosen.filter((image) => image.state === 'done').length;
  if (compressed > 0) {
    const yes = await confirmAction($('#confirm'), {
      title: `Remove ${plural(chosen.length, 'image')} from the list?`,
      text: `${count(compressed)} of them ${compressed === 1 ? 'is' : 'are'} compressed: the backup is deleted, so the original cannot be restored afterwards. The files themselves stay where they are.`,
      action: 'Remove',
    });
    if (!yes) return keepFocus();
  }
  const ids = chosen.map((image) => image.id);
  const paths = chosen.map((image) => image.path);
  await whileBusy('Removing…', api.remove(ids));
  store.drop(ids);
  // The files stay where they are, so the list can take them back.
  notify(`Removed ${plural(ids.length, 'image')} from the list.`, 'info', { label: 'Undo', run: () => add(paths, { quiet: true }) });
  keepFocus();
});

// Says what stood in the way when a path added no image.
async function whyNothingAdded(path) {
  const found = await api.lookUp(path);
  if (found.kind === 'missing') return `${path} does not exist on the server's disk.`;
  if (found.kind === 'unreadable') return `${path} cannot be read: ${found.reason}.`;
  if (found.kind === 'file') return `${path} is not a PNG, JPEG or GIF image, or it is in the list already.`;
  return `No new images in ${found.path}: it holds no PNG, JPEG or GIF file, or they are all in the list already.`;
}

const add = guarded(async (typed, { quiet = false } = {}) => {
  const paths = await Promise.all(typed.map(expandHome));
  const files = await whileBusy('Adding…', api.include(paths));
  store.add(files);
  if (files.length === 0) {
    notify(paths.length === 1 ? await whyNothingAdded(paths[0]) : `No new images in these ${paths.length} paths.`, 'error');
    return false;  // the typed text stays, to be corrected
  }
  list.showAdded(files.map((file) => file.id));
  if (!quiet) notify(`Added ${plural(files.length, 'image')}.`);
  else clearError();
  return true;
});

// Views ---------------------------------------------------------------------------------------

function updateActions() {
  const selected = list.selected.size;
  setText($('#compress'), selected ? `Compress ${count(selected)} selected` : 'Compress all');
  // Until the whole listing is in, "all" would mean the images of the preview only.
  setProperty($('#compress'), 'disabled', store.byId.size === 0 || store.expected !== null);
  setProperty($('#restore'), 'disabled', !list.someSelected(restorable));
  setProperty($('#remove'), 'disabled', selected === 0);
  setText($('#count'), `${plural(store.expected ?? list.rows.length, 'image')}${selected ? `, ${count(selected)} selected` : ''}`);
}

// The run of jobs since the list was last idle: its pace gives the time left, its end a notice.
const batch = {
  started: 0,
  finishedAtStart: 0,
  asking: 0,  // compression requests not answered yet: the run cannot be over
  start() {
    if (!this.started) Object.assign(this, { started: performance.now(), finishedAtStart: store.totals().finished });
  },
  timeLeft({ queued, finished }) {
    const done = finished - this.finishedAtStart;
    const elapsed = performance.now() - this.started;
    if (!this.started || done < 3 || elapsed < 3000) return '';
    return ` · about ${duration(((queued - finished) * elapsed) / done)} left`;
  },
  end({ by, saved }) {
    if (!this.started || this.asking || run.reported) return;  // the server's batches tell
    this.started = 0;
    const parts = [`${count(by.done)} compressed`];
    if (by.not_smaller) parts.push(`${count(by.not_smaller)} not smaller`);
    if (by.failed) parts.push(`${count(by.failed)} failed`);
    notify(`Finished: ${parts.join(', ')}${saved ? `; saved ${bytes(saved)} in all` : ''}.`, by.failed ? 'error' : 'info');
  },
};

let statusFrame = 0;
const scheduleProgress = () => { statusFrame ||= requestAnimationFrame(updateProgress); };
function updateProgress() {
  statusFrame = 0;
  const totals = store.totals();
  const { queued, finished, saved, original, running } = totals;
  if (running > 0) batch.start();
  else batch.end(totals);
  setProperty($('#progress'), 'hidden', queued === 0);
  setText($('#progress-text'), `${count(finished)} of ${count(queued)}${running > 0 ? batch.timeLeft(totals) : ''}`);
  setProperty($('#progress-bar'), 'max', Math.max(queued, 1));
  setProperty($('#progress-bar'), 'value', finished);
  setAttribute($('#progress'), 'data-busy', running > 0);
  setProperty($('#stop'), 'hidden', running === 0 || canCancel !== true || !ownJobs.anyActive());
  setText($('#saved'), original ? `Saved ${bytes(saved)} (${Math.round((100 * saved) / original)} %)` : '');
  updateActions();
  run.announce();
}

// The server's own report of each batch this window asked for (BATCH_DONE, on the extended
// channel) says how it went; the notice comes when the last of them has ended. A report can come
// before the answer that names its batch, so early ones are kept a while.
const run = {
  reported: false,  // the server reports batches: its counts replace the page's own guess
  pending: new Set(),
  early: new Map(),
  sum: null,
  answered(id) {
    this.reported = true;
    if (this.early.has(id)) {
      this.add(this.early.get(id));
      this.early.delete(id);
    } else this.pending.add(id);
    scheduleProgress();
  },
  done(payload) {
    if (this.pending.delete(payload.batch)) return (this.add(payload), scheduleProgress());
    this.early.set(payload.batch, payload);
    if (this.early.size > 64) this.early.delete(this.early.keys().next().value);
  },
  add(p) {
    const s = (this.sum ??= { done: 0, not_smaller: 0, failed: 0, withdrawn: 0, bytes_saved: 0 });
    for (const key of Object.keys(s)) s[key] += p[key] ?? 0;
  },
  // Told with the progress it sums up, in the same frame.
  announce() {
    if (this.pending.size || batch.asking || !this.sum) return;
    const { done, not_smaller: notSmaller, failed, withdrawn, bytes_saved: saved } = this.sum;
    this.sum = null;
    batch.started = 0;
    const parts = [`${count(done)} compressed`];
    if (notSmaller) parts.push(`${count(notSmaller)} not smaller`);
    if (failed) parts.push(`${count(failed)} failed`);
    if (withdrawn) parts.push(`${count(withdrawn)} stopped`);
    notify(`Finished: ${parts.join(', ')}${saved ? `; saved ${bytes(saved)} in all` : ''}.`, failed ? 'error' : 'info');
  },
};

const CONNECTION_TEXT = {
  connecting: 'Connecting…',
  live: 'Connected',
  lost: 'Connection lost — reconnecting…',
};

// Once lost, the connection counts as lost through every attempt until one is live again.
let lost = false;
function showConnection(status) {
  lost = status === 'lost' || (lost && status !== 'live');
  const shown = lost ? 'lost' : status;
  $('#connection').dataset.status = shown;
  $('#connection-text').textContent = CONNECTION_TEXT[shown];
  $('#offline').hidden = !lost;
}

// Start ---------------------------------------------------------------------------------------

// The first rows come with the page (index.html preloads them), with the number of images in all:
// they are drawn, and only then is the whole listing asked for and parsed, with the states its
// summaries tell. The first sync waits for it, and asks for GET /state only once those rows are drawn.
const PREVIEW_ROWS = 60;  // as in index.html
let firstListing = api.firstImages(PREVIEW_ROWS).then(async ({ files, count }) => {
  if (files.length === count) return files;
  if (!synced) {
    store.preview(files, count);
    await afterNextPaint();
  }
  return api.images();
}).catch(() => null);
let synced = false;
firstListing.then((listing) => {
  if (listing && !synced) store.load(listing);
});

// The listing and GET /state; images added in between come by their IDs, and an image that
// /state calls done without its size (an older server) gets it from a second listing.
async function sync() {
  const early = firstListing && (await firstListing);
  firstListing = null;
  // The rows drawn from it reach the screen before GET /state is asked for and read.
  if (early) await afterNextPaint();
  const [listing, state] = await Promise.all([early || api.images(), api.state()]);
  const seq = channelSeq(state);
  synced = true;
  const unknown = store.load(listing, state, seq);
  if (unknown.length) store.add(await api.images({ ids: unknown }), state);
  if (state.images.some((image) => image.state === 'done' && image.compressedSize === undefined))
    store.load(await api.images(), state, seq);
  canCancel ??= api.hasRoute('/cancel').then((known) => {
    canCancel = known;
    scheduleProgress();
  });
  return seq;
}

// After the frame that draws what changed now has been painted, and one more has begun: the
// callbacks that other code asked for in that frame have seen it.
const afterNextPaint = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0))));

// The extended channel numbers its events on their own, and GET /state says up to which it reflects.
const channelSeq = (state) => state.seqV2 ?? state.seq;

// The events of one message, applied together. Images that another window added are fetched by
// their IDs; everything else is in the events.
function onEvents(events) {
  store.apply(events);
  for (const { kind, payload } of events) {
    if (kind === 'BATCH_DONE') run.done(payload);
    else if (kind === 'IMAGES_ADDED') guarded(addedElsewhere)(payload.ids.filter((id) => !store.byId.has(id)));
  }
}

async function addedElsewhere(ids) {
  if (ids.length === 0) return;  // this window's own include brought them already
  try {
    store.add(await api.images({ ids }));
  } finally {
    store.settleExpected(ids);
  }
}

// Whether the server has POST /cancel: looked up once the first rows are drawn (a promise until then).
let canCancel = null;

store.addEventListener('change', scheduleProgress);
list.addEventListener('selection', updateActions);
list.addEventListener('open', (event) => compare.show(event.detail));
list.addEventListener('remove', remove);
$('#compress').addEventListener('click', compress);
$('#stop').addEventListener('click', stop);
$('#restore').addEventListener('click', restore);
$('#remove').addEventListener('click', remove);
$('#filter').addEventListener('change', (event) => list.setFilter(event.target.value));
// Lossless mode cannot make a lossy WebP: that choice is offered only without it.
$('#lossless').addEventListener('change', (event) => {
  const lossy = $('#format option[value=webp_lossy]');
  lossy.disabled = event.target.checked;
  if (lossy.disabled && $('#format').value === 'webp_lossy') $('#format').value = 'webp_lossless';
});
$('#destination').addEventListener('change', (event) => {
  $('#output-dir').hidden = event.target.value !== 'folder';
  if (!$('#output-dir').hidden) $('#output-dir').focus();
});
// Ctrl+Z takes back the last removal while its notice shows.
document.addEventListener('keydown', (event) => {
  if (event.key === 'z' && (event.ctrlKey || event.metaKey) && toastAction && !event.target.matches('input, select')) {
    event.preventDefault();
    $('#toast .toast-action').click();
  }
});
new AddPanel($('#add'), { onAdd: add });

new EventChannel({
  onSync: sync,
  onEvents,
  onStatus: showConnection,
}).start();
