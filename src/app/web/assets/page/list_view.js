// The image list: one row per image, sorted and filtered, with a selection that the mouse and the
// keyboard both drive. Rows come from the virtual list; thumbnails load only for rows that stay on
// screen for a moment, so a fast scroll through thousands of rows asks the server for none.

import { imageUrl } from './api.js';
import { bytes, saving } from './format.js';
import { STATE_LABELS } from './store.js';
import { VirtualList } from './vlist.js';

const ROW_HEIGHT = 44;
const THUMBNAIL_DELAY_MS = 150;
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const savingOf = (image) =>
  image.compressedSize === undefined ? -Infinity : (image.originalSize - image.compressedSize) / image.originalSize;

const SORTS = {
  name: (a, b) => collator.compare(a.name, b.name) || collator.compare(a.folder, b.folder),
  folder: (a, b) => collator.compare(a.folder, b.folder) || collator.compare(a.name, b.name),
  size: (a, b) => a.originalSize - b.originalSize,
  saving: (a, b) => savingOf(a) - savingOf(b),
};

export class ListView extends EventTarget {
  constructor(root, store) {
    super();
    this.root = root;
    this.store = store;
    this.viewport = root.querySelector('.list-viewport');
    this.rows = [];
    this.sort = { key: 'added', descending: false };  // the server's order: by path, new ones last
    this.filter = 'all';
    this.selected = new Set();
    this.cursor = -1;  // index in rows of the row the keyboard is on
    this.anchor = -1;  // where a shift-extended range starts
    this.list = new VirtualList(this.viewport, {
      rowHeight: ROW_HEIGHT,
      createRow: () => this.createRow(),
      renderRow: (element, index) => this.renderRow(element, index),
      onRendered: () => this.scheduleThumbnails(),
    });
    this.bindHeader();
    this.bindPointer();
    this.viewport.addEventListener('keydown', (event) => this.onKey(event));
    store.addEventListener('change', (event) => this.scheduleRebuild(event.detail.rows));
  }

  // Several events in one frame cost one re-sort.
  scheduleRebuild(rowsChanged) {
    this.rowsChanged ||= rowsChanged;
    if (this.rebuildFrame) return;
    this.rebuildFrame = requestAnimationFrame(() => {
      this.rebuildFrame = 0;
      this.rebuild();
    });
  }

  rebuild() {
    const cursorId = this.rows[this.cursor]?.id;
    const compare = SORTS[this.sort.key];
    const sign = this.sort.descending ? -1 : 1;
    this.rows = this.filter === 'all' ? this.store.all : this.store.all.filter((image) => this.passes(image));
    if (compare) this.rows.sort((a, b) => sign * compare(a, b));
    for (const id of this.selected) if (!this.store.byId.has(id)) this.selected.delete(id);
    this.cursor = cursorId === undefined ? -1 : this.rows.findIndex((image) => image.id === cursorId);
    this.list.setCount(this.rows.length);
    this.root.classList.toggle('is-empty', this.store.byId.size === 0);
    this.announce();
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
      <span class="cell num saving" role="gridcell"></span><span class="cell state" role="gridcell"><i></i><b></b></span>`;
    return row;
  }

  renderRow(row, index) {
    const image = this.rows[index];
    row.dataset.index = index;
    row.id = `row-${index}`;
    row.setAttribute('aria-rowindex', index + 2);
    row.setAttribute('aria-selected', this.selected.has(image.id));
    row.classList.toggle('is-cursor', index === this.cursor);
    const cells = row.children;
    const img = cells[0].firstChild;
    if (img.dataset.id !== image.id) {
      img.dataset.id = image.id;
      img.removeAttribute('src');
    }
    cells[1].textContent = image.name;
    cells[1].title = image.path;
    // Marked left-to-right: the cell is right-to-left only so that a long folder loses its start.
    cells[2].textContent = `\u200e${image.folder}\u200e`;
    cells[2].title = image.folder;
    cells[3].textContent = bytes(image.originalSize);
    cells[4].textContent = bytes(image.compressedSize);
    cells[5].textContent = saving(image.originalSize, image.compressedSize);
    const state = cells[6];
    state.dataset.state = image.state;
    state.lastChild.textContent = STATE_LABELS[image.state] ?? image.state;
    state.title = image.reason;
    state.classList.toggle('has-reason', !!image.reason);
    if (image.reason && image.state === 'failed') state.lastChild.textContent += `: ${image.reason}`;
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

  selectedImages() {
    return this.rows.filter((image) => this.selected.has(image.id));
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
    this.viewport.setAttribute('aria-activedescendant', `row-${index}`);
    this.announce();
  }

  toggle(index) {
    const id = this.rows[index]?.id;
    if (id === undefined) return;
    if (this.selected.has(id)) this.selected.delete(id);
    else this.selected.add(id);
    this.anchor = index;
    this.cursor = index;
    this.list.refresh();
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
