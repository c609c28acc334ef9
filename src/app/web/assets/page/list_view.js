// The image list: one row per image, sorted and filtered, with a selection that the mouse and the
// keyboard both drive. Rows come from the virtual list; thumbnails load only for rows that stay on
// screen for a moment, so a fast scroll through thousands of rows asks the server for none.
//
// The order is kept up to date incrementally: the images that changed in a frame are taken out
// and merged back in at their place, so a fast stream of events over 60,000 rows costs a pass over
// the list, not a sort of it; and when neither the order nor the filter depends on what changed,
// only the rows on screen are filled again.

import { imageUrl } from './api.js';
import { setAttribute, setProperty, setText } from './dom.js';
import { bytes, saving } from './format.js';
import { STATE_LABELS } from './store.js';
import { VirtualList } from './vlist.js';
import { describeFailure } from './reasons.js';

const ROW_HEIGHT = 44;
const THUMBNAIL_DELAY_MS = 150;
// Made at the first sort by name or folder: its locale data would cost the page's start.
let collator = null;
const compareText = (a, b) => (collator ??= new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })).compare(a, b);

const savingOf = (image) =>
  image.compressedSize === undefined ? -Infinity : (image.originalSize - image.compressedSize) / image.originalSize;

const SORTS = {
  added: () => 0,
  name: (a, b) => compareText(a.name, b.name) || compareText(a.folder, b.folder),
  folder: (a, b) => compareText(a.folder, b.folder) || compareText(a.name, b.name),
  size: (a, b) => a.originalSize - b.originalSize,
  saving: (a, b) => savingOf(a) - savingOf(b),
};
// How many changed rows one frame looks at.
const UPDATE_SLICE = 10000;

// Sorts whose key an event can change (a result's size), and that key.
const SORT_KEYS = { saving: savingOf };
const MOVING_SORTS = new Set(Object.keys(SORT_KEYS));

// Merges two lists that are each in order into one.
function merge(kept, incoming, compare) {
  if (incoming.length === 0) return kept;
  const out = new Array(kept.length + incoming.length);
  let i = 0, j = 0, k = 0;
  while (i < kept.length && j < incoming.length) out[k++] = compare(incoming[j], kept[i]) < 0 ? incoming[j++] : kept[i++];
  while (i < kept.length) out[k++] = kept[i++];
  while (j < incoming.length) out[k++] = incoming[j++];
  return out;
}

export class ListView extends EventTarget {
  constructor(root, store) {
    super();
    this.root = root;
    this.grid = root.querySelector('[role=grid]');
    this.store = store;
    this.viewport = root.querySelector('.list-viewport');
    this.rows = [];
    this.shown = new Set();  // the IDs in rows
    this.keys = new Map();  // ID → the sort key its row was placed by, for sorts that can change
    this.sort = { key: 'added', descending: false };  // the server's order: by path, new ones last
    this.filter = 'all';
    this.selected = new Set();
    this.cursor = -1;  // index in rows of the row the keyboard is on
    this.anchor = -1;  // where a shift-extended range starts
    this.loaded = false;
    this.pending = [];  // the IDs changed and not looked at yet, in the order told (one may come twice)
    this.pendingAll = false;
    this.list = new VirtualList(this.viewport, {
      rowHeight: ROW_HEIGHT,
      createRow: () => this.createRow(),
      renderRow: (element, index) => this.renderRow(element, index),
      onRendered: () => this.scheduleThumbnails(),
    });
    this.bindHeader();
    this.bindPointer();
    this.grid.addEventListener('keydown', (event) => this.onKey(event));
    this.grid.addEventListener('focus', () => this.onFocus());
    store.addEventListener('change', (event) => this.scheduleUpdate(event.detail.ids));
  }

  focus() {
    this.grid.focus();
  }

  // Several events in one frame cost one update. A frame looks at UPDATE_SLICE changed rows at
  // most and leaves the rest to the next ones: a batch's answer changes tens of thousands at once.
  scheduleUpdate(ids) {
    if (ids === null) this.pendingAll = true;
    else for (const id of ids) this.pending.push(id);
    this.updateFrame ||= requestAnimationFrame(() => this.applyPending());
  }

  applyPending() {
    this.updateFrame = 0;
    if (this.pendingAll) {
      this.pendingAll = false;
      this.pending = [];
      this.rebuild();
    } else {
      this.update(this.pending.splice(0, UPDATE_SLICE));
    }
    this.list.flush();  // the rows in this frame, not the next
    if (this.pending.length > 0) this.updateFrame = requestAnimationFrame(() => this.applyPending());
  }

  compare() {
    const byKey = SORTS[this.sort.key];
    const sign = this.sort.descending ? -1 : 1;
    return (a, b) => sign * byKey(a, b) || a.order - b.order;
  }

  // The whole list again: after a (re)load, a new sort or filter.
  rebuild() {
    this.loaded = true;
    const cursorImage = this.rows[this.cursor];
    const anchorImage = this.rows[this.anchor];
    const all = this.store.all;
    this.rows = this.filter === 'all' ? all : all.filter((image) => this.passes(image));
    // The store keeps the server's order already.
    if (this.sort.key !== 'added' || this.sort.descending) this.rows.sort(this.compare());
    this.shown = new Set();
    this.keys = new Map();
    for (const image of this.rows) this.placed(image);
    this.afterChange(cursorImage, anchorImage);
  }

  // Only what changed: the images taken out, and merged back in where they now belong.
  update(ids) {
    const cursorImage = this.rows[this.cursor];
    const anchorImage = this.rows[this.anchor];
    const leaving = new Set();
    const incoming = new Set();
    for (const id of ids) {
      const image = this.store.byId.get(id);
      const wanted = image !== undefined && this.passes(image);
      const present = this.shown.has(id);
      const moved = present && wanted && this.keyChanged(image);
      if (present && (!wanted || moved)) leaving.add(id);
      if (wanted && (!present || moved)) incoming.add(image);
    }
    if (leaving.size > 0 || incoming.size > 0) {
      const compare = this.compare();
      const kept = leaving.size > 0 ? this.rows.filter((image) => !leaving.has(image.id)) : this.rows;
      for (const id of leaving) this.shown.delete(id);
      const arriving = [...incoming].sort(compare);
      this.rows = merge(kept, arriving, compare);
      for (const image of arriving) this.placed(image);
    } else {
      this.list.refresh();
    }
    this.afterChange(cursorImage, anchorImage);
  }

  // The sort key an image had when it took its place: only a changed key moves it.
  placed(image) {
    this.shown.add(image.id);
    if (MOVING_SORTS.has(this.sort.key)) this.keys.set(image.id, SORT_KEYS[this.sort.key](image));
  }

  keyChanged(image) {
    return MOVING_SORTS.has(this.sort.key) && this.keys.get(image.id) !== SORT_KEYS[this.sort.key](image);
  }

  afterChange(cursorImage, anchorImage) {
    for (const id of this.selected) if (!this.store.byId.has(id)) this.selected.delete(id);
    const cursorWas = this.cursor;
    this.cursor = cursorImage ? this.rows.indexOf(cursorImage) : -1;
    // A row that went away leaves the keyboard on the row that took its place.
    if (this.cursor < 0 && cursorWas >= 0 && this.rows.length > 0) this.cursor = Math.min(cursorWas, this.rows.length - 1);
    this.anchor = anchorImage ? this.rows.indexOf(anchorImage) : -1;
    if (this.added) this.revealAdded();
    setAttribute(this.grid, 'aria-rowcount', this.rows.length + 1);
    this.list.setCount(this.rows.length);
    this.root.classList.toggle('is-loading', !this.loaded);
    this.root.classList.toggle('is-empty', this.loaded && this.store.byId.size === 0);
    this.markActive();
    this.announce();
  }

  // Images just added: the old selection no longer means anything, and the first new row is shown.
  // Their rows may be in already (the channel's news of them can beat the include's answer), so
  // the next frame shows them whether or not the store changes again.
  showAdded(ids) {
    this.selected.clear();
    this.added = new Set(ids);
    this.scheduleUpdate(ids);
  }

  revealAdded() {
    const first = this.rows.findIndex((image) => this.added.has(image.id));
    if (first < 0) return;
    this.added = null;
    this.cursor = this.anchor = first;
    this.list.reveal(first);
    this.list.refresh();
  }

  passes(image) {
    if (this.filter === 'all') return true;
    if (this.filter === 'idle') return image.state === 'idle' || image.state === 'restored';
    return image.state === this.filter;
  }

  setFilter(filter) {
    this.filter = filter;
    this.rebuild();
  }

  setSort(key) {
    this.sort = { key, descending: this.sort.key === key ? !this.sort.descending : key !== 'name' && key !== 'folder' };
    for (const button of this.root.querySelectorAll('[data-sort]')) {
      const active = button.dataset.sort === key;
      button.parentElement.setAttribute('aria-sort', active ? (this.sort.descending ? 'descending' : 'ascending') : 'none');
    }
    this.rebuild();
  }

  bindHeader() {
    for (const button of this.root.querySelectorAll('[data-sort]'))
      button.addEventListener('click', () => this.setSort(button.dataset.sort));
  }

  createRow() {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'row');
    row.innerHTML = `<span class="cell thumb" role="gridcell"><img alt=""></span>
      <span class="cell name" role="gridcell"></span><span class="cell folder" role="gridcell"></span>
      <span class="cell num original" role="gridcell"></span><span class="cell num compressed" role="gridcell"></span>
      <span class="cell num saving" role="gridcell"></span><span class="cell state" role="gridcell"><i></i><span><b></b><small></small></span></span>`;
    // A file that is no picture has no thumbnail: an empty square, not a broken picture.
    row.querySelector('img').addEventListener('error', (event) => event.target.classList.add('is-broken'));
    return row;
  }

  renderRow(row, index) {
    const image = this.rows[index];
    row.dataset.index = index;
    setProperty(row, 'id', `row-${index}`);
    setAttribute(row, 'aria-rowindex', index + 2);
    setAttribute(row, 'aria-selected', this.selected.has(image.id));
    row.classList.toggle('is-cursor', index === this.cursor);
    const cells = row.children;
    const img = cells[0].firstChild;
    if (img.dataset.id !== image.id) {
      img.dataset.id = image.id;
      img.removeAttribute('src');
      img.classList.remove('is-broken');
    }
    setText(cells[1], image.resultName ?? image.name);
    setProperty(cells[1], 'title', image.resultPath ? `${image.path} → ${image.resultPath}` : image.path);
    // Marked left-to-right: the cell is right-to-left only so that a long folder loses its start.
    const folder = image.resultFolder ?? image.folder;
    setText(cells[2], `\u200e${folder}\u200e`);
    setProperty(cells[2], 'title', folder);
    setText(cells[3], bytes(image.originalSize));
    setText(cells[4], bytes(image.compressedSize));
    setText(cells[5], saving(image.originalSize, image.compressedSize));
    const state = cells[6];
    setAttribute(state, 'data-state', image.state);
    // The reason is written out under the state, not hidden in a tooltip.
    const reason = image.reason ? describeFailure(image) : '';
    const [label, detail] = state.lastChild.children;
    setText(label, STATE_LABELS[image.state] ?? image.state);
    setText(detail, reason);
    setProperty(state, 'title', reason);
    state.classList.toggle('has-reason', !!reason);
  }

  scheduleThumbnails() {
    clearTimeout(this.thumbnailTimer);
    this.thumbnailTimer = setTimeout(() => {
      for (const [, row] of this.list.rows) {
        const img = row.querySelector('img');
        if (!img.getAttribute('src') && img.dataset.id) img.src = imageUrl(img.dataset.id, 'thumbnail');
      }
    }, THUMBNAIL_DELAY_MS);
  }

  // Selection -------------------------------------------------------------------------------

  // In the list's order.
  selectedImages() {
    return this.selected.size ? this.rows.filter((image) => this.selected.has(image.id)) : [];
  }

  // Whether a selected image passes the test; costs the selection, not the list.
  someSelected(test) {
    for (const id of this.selected) {
      const image = this.store.byId.get(id);  // gone until the next frame drops it from the selection
      if (image && test(image)) return true;
    }
    return false;
  }

  cursorImage() {
    return this.rows[this.cursor];
  }

  moveCursor(index, { extend = false, toggle = false } = {}) {
    if (this.rows.length === 0) return;
    index = Math.max(0, Math.min(this.rows.length - 1, index));
    if (extend) {
      if (this.anchor < 0) this.anchor = Math.max(this.cursor, 0);
      this.selected.clear();
      const [from, to] = this.anchor < index ? [this.anchor, index] : [index, this.anchor];
      for (let i = from; i <= to; i += 1) this.selected.add(this.rows[i].id);
    } else if (toggle) {
      this.anchor = index;
    } else {
      this.anchor = index;
      this.selected = new Set([this.rows[index].id]);
    }
    this.cursor = index;
    this.list.reveal(index);
    this.list.refresh();
    this.markActive();
    this.announce();
  }

  // The grid tells assistive technology which row the keyboard is on; the row is on screen.
  markActive() {
    if (this.cursor < 0) this.grid.removeAttribute('aria-activedescendant');
    else setAttribute(this.grid, 'aria-activedescendant', `row-${this.cursor}`);
  }

  // Focus that comes back to the list finds a row to stand on.
  onFocus() {
    if (this.cursor < 0 && this.rows.length > 0) {
      this.cursor = 0;
      this.list.refresh();
    }
    if (this.cursor >= 0) this.list.reveal(this.cursor);
    this.markActive();
  }

  toggle(index) {
    const id = this.rows[index]?.id;
    if (id === undefined) return;
    if (this.selected.has(id)) this.selected.delete(id);
    else this.selected.add(id);
    this.anchor = index;
    this.cursor = index;
    this.list.refresh();
    this.markActive();
    this.announce();
  }

  selectAll() {
    this.selected = new Set(this.rows.map((image) => image.id));
    this.list.refresh();
    this.announce();
  }

  clearSelection() {
    this.selected.clear();
    this.list.refresh();
    this.announce();
  }

  announce() {
    this.dispatchEvent(new CustomEvent('selection'));
  }

  bindPointer() {
    this.viewport.addEventListener('click', (event) => {
      const row = event.target.closest('.row');
      if (!row) return;
      const index = Number(row.dataset.index);
      if (event.ctrlKey || event.metaKey) this.toggle(index);
      else this.moveCursor(index, { extend: event.shiftKey });
    });
    this.viewport.addEventListener('dblclick', (event) => {
      const row = event.target.closest('.row');
      if (row) this.open(Number(row.dataset.index));
    });
  }

  open(index) {
    const image = this.rows[index];
    if (image) this.dispatchEvent(new CustomEvent('open', { detail: image }));
  }

  onKey(event) {
    if (event.target !== this.grid) return;  // a sort button in the header keeps its own keys
    const page = this.list.rowsPerPage();
    const at = this.cursor < 0 ? -1 : this.cursor;
    const moves = {
      ArrowDown: at + 1,
      ArrowUp: Math.max(at - 1, 0),
      PageDown: at + page,
      PageUp: at - page,
      Home: 0,
      End: this.rows.length - 1,
    };
    const ctrl = event.ctrlKey || event.metaKey;
    if (event.key in moves) this.moveCursor(moves[event.key], { extend: event.shiftKey, toggle: ctrl });
    else if (event.key === ' ') this.toggle(Math.max(at, 0));
    else if (event.key === 'a' && ctrl) this.selectAll();
    else if (event.key === 'Enter') this.open(at);
    else if (event.key === 'Escape') this.clearSelection();
    else if (event.key === 'Delete') this.dispatchEvent(new CustomEvent('remove'));
    else return;
    event.preventDefault();
  }
}
