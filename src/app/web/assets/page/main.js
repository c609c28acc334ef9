// Wires the page together: the store of images, the views, the actions and the event channel.

import * as api from './api.js';
import { AddPanel } from './add_panel.js';
import { EventChannel } from './channel.js';
import { CompareDialog } from './compare.js';
import { confirmAction } from './confirm.js';
import { bytes, count } from './format.js';
import { ListView } from './list_view.js';
import { ImageStore, compressible, restorable } from './store.js';

const $ = (selector) => document.querySelector(selector);
const store = new ImageStore();
const list = new ListView($('#images'), store);
const compare = new CompareDialog($('#compare'));

let toastTimer = 0;
function notify(text, kind = 'info') {
  const toast = $('#toast');
  toast.textContent = text;
  toast.dataset.kind = kind;
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, kind === 'error' ? 8000 : 4000);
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

// Actions -------------------------------------------------------------------------------------

const targets = () => (list.selected.size ? list.selectedImages() : store.all);

function compressOption() {
  const intoFolder = $('#destination').value === 'folder';
  const outputDir = intoFolder ? $('#output-dir').value.trim() : '';
  if (intoFolder && !outputDir) throw new Error('Choose the folder the results go to.');
  return { outputDir, format: $('#format').value, lossless: $('#lossless').checked, metadata: $('#metadata').value };
}

const compress = guarded(async () => {
  const option = compressOption();
  const ids = targets().filter(compressible).map((image) => image.id);
  if (ids.length === 0) return notify('Nothing to compress: these images are compressed or queued already.');
  await api.compress(ids, option);
  store.queued(ids);
});

const restore = guarded(async () => {
  const ids = list.selectedImages().filter(restorable).map((image) => image.id);
  if (ids.length === 0) return notify('Nothing to restore: no selected image is compressed.');
  await api.restore(ids);
  store.restored(ids);
  notify(`Restored ${count(ids.length)} ${ids.length === 1 ? 'image' : 'images'}.`);
});

const remove = guarded(async () => {
  const chosen = list.selectedImages();
  if (chosen.length === 0) return;
  const compressed = chosen.filter((image) => image.state === 'done').length;
  if (compressed > 0) {
    const yes = await confirmAction($('#confirm'), {
      title: `Remove ${count(chosen.length)} ${chosen.length === 1 ? 'image' : 'images'} from the list?`,
      text: `${count(compressed)} of them ${compressed === 1 ? 'is' : 'are'} compressed: the backup is deleted, so the original cannot be restored afterwards. The files themselves stay where they are.`,
      action: 'Remove',
    });
    if (!yes) return;
  }
  const ids = chosen.map((image) => image.id);
  await api.remove(ids);
  store.drop(ids);
});

const add = guarded(async (paths) => {
  const files = await api.include(paths);
  store.add(files);
  const where = paths.length === 1 ? paths[0] : `${paths.length} paths`;
  notify(files.length ? `Added ${count(files.length)} ${files.length === 1 ? 'image' : 'images'}.` : `No new images in ${where}.`);
  return true;
});

// Views ---------------------------------------------------------------------------------------

function updateActions() {
  const selected = list.selected.size;
  $('#compress').textContent = selected ? `Compress ${count(selected)} selected` : 'Compress all';
  $('#compress').disabled = store.byId.size === 0;
  $('#restore').disabled = !list.selectedImages().some(restorable);
  $('#remove').disabled = selected === 0;
  $('#count').textContent = `${count(list.rows.length)} ${list.rows.length === 1 ? 'image' : 'images'}` +
    (selected ? `, ${count(selected)} selected` : '');
}

let statusFrame = 0;
function updateProgress() {
  statusFrame = 0;
  const { queued, finished, saved, original, running } = store.totals();
  $('#progress').hidden = queued === 0;
  $('#progress-text').textContent = `${count(finished)} of ${count(queued)}`;
  $('#progress-bar').max = Math.max(queued, 1);
  $('#progress-bar').value = finished;
  $('#progress').dataset.busy = running > 0;
  $('#saved').textContent = original ? `Saved ${bytes(saved)} (${Math.round((100 * saved) / original)} %)` : '';
  updateActions();
}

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

// The listing is asked for at once, while the event channel connects, and shown as soon as it
// arrives (states as the summaries tell them); the first sync then needs only GET /state.
let firstListing = api.images().catch(() => null);
let synced = false;
firstListing.then((files) => {
  if (files && !synced) store.load(files, { images: [] });
});

// GET /images and GET /state together; an image that /state calls done after an older /images
// answer gets its size from a second look.
async function sync() {
  const listing = (firstListing && (await firstListing)) || api.images();
  firstListing = null;
  const [files, state] = await Promise.all([listing, api.state()]);
  synced = true;
  store.load(files, state);
  if (store.all.some((image) => image.state === 'done' && image.compressedSize === undefined))
    store.load(await api.images(), state);
  return state.seq;
}

store.addEventListener('change', () => { statusFrame ||= requestAnimationFrame(updateProgress); });
list.addEventListener('selection', updateActions);
list.addEventListener('open', (event) => compare.show(event.detail));
list.addEventListener('remove', remove);
$('#compress').addEventListener('click', compress);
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
new AddPanel($('#add'), { onAdd: add });

new EventChannel({
  onSync: sync,
  onEvent: (message) => store.apply(message),
  onStatus: showConnection,
}).start();
