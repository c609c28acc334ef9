// The path field: suggests sub-folders and images of the folder being typed (GET /browse), adds
// what it names (POST /include), and takes several paths pasted at once, one per line.

import * as api from './api.js';
import { bytes } from './format.js';

const SUGGEST_DELAY_MS = 120;
const MAX_SUGGESTIONS = 50;

export class AddPanel extends EventTarget {
  constructor(form, { onAdd }) {
    super();
    this.form = form;
    this.input = form.querySelector('input');
    this.listbox = form.querySelector('[role=listbox]');
    this.onAdd = onAdd;
    this.options = [];
    this.active = -1;
    this.asked = 0;  // counts the additions, so that suggestions asked for before one are dropped
    this.listings = new Map();  // folder → its /browse answer, while the field is in use
    this.input.addEventListener('input', () => this.scheduleSuggest());
    this.input.addEventListener('focus', () => this.scheduleSuggest());
    this.input.addEventListener('blur', () => setTimeout(() => this.close(), 150));
    this.input.addEventListener('keydown', (event) => this.onKey(event));
    this.input.addEventListener('paste', (event) => this.onPaste(event));
    this.listbox.addEventListener('mousedown', (event) => event.preventDefault());
    this.listbox.addEventListener('click', (event) => {
      const option = event.target.closest('[role=option]');
      if (option) this.accept(Number(option.dataset.index));
    });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.submit([this.input.value]);
    });
  }

  scheduleSuggest() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.suggest(), SUGGEST_DELAY_MS);
  }

  async listing(folder) {
    if (!this.listings.has(folder)) this.listings.set(folder, api.browse(folder).catch(() => null));
    return this.listings.get(folder);
  }

  // The folder part of the text (up to its last slash) is listed; the rest filters the names.
  async suggest() {
    const asked = this.asked;
    const text = this.input.value;
    const cut = text.lastIndexOf('/');
    const folder = cut < 0 ? '' : text.slice(0, cut + 1);
    const prefix = (cut < 0 ? text : text.slice(cut + 1)).toLowerCase();
    const answer = await this.listing(folder);
    // Typed on, left, or added meanwhile: these suggestions are out of date.
    if (text !== this.input.value || document.activeElement !== this.input || asked !== this.asked) return;
    if (!answer) return this.close();
    const base = answer.path.endsWith('/') ? answer.path : `${answer.path}/`;
    this.options = answer.entries
      .filter((entry) => entry.name.toLowerCase().startsWith(prefix))
      .slice(0, MAX_SUGGESTIONS)
      .map((entry) => ({ ...entry, path: base + entry.name + (entry.kind === 'folder' ? '/' : '') }));
    this.render();
  }

  render() {
    this.active = -1;
    this.listbox.replaceChildren(
      ...this.options.map((option, index) => {
        const item = document.createElement('li');
        item.setAttribute('role', 'option');
        item.id = `suggestion-${index}`;
        item.dataset.index = index;
        item.dataset.kind = option.kind;
        item.innerHTML = '<span class="icon" aria-hidden="true"></span><span class="label"></span><span class="size"></span>';
        item.children[1].textContent = option.name;
        item.children[2].textContent = option.kind === 'image' ? bytes(option.size) : '';
        return item;
      }),
    );
    const open = this.options.length > 0;
    this.listbox.hidden = !open;
    this.input.setAttribute('aria-expanded', open);
    this.input.removeAttribute('aria-activedescendant');
  }

  close() {
    this.options = [];
    this.render();
  }

  highlight(index) {
    this.active = (index + this.options.length) % this.options.length;
    for (const item of this.listbox.children) item.setAttribute('aria-selected', Number(item.dataset.index) === this.active);
    const item = this.listbox.children[this.active];
    item.scrollIntoView({ block: 'nearest' });
    this.input.setAttribute('aria-activedescendant', item.id);
  }

  // A folder is entered, so the next level is offered at once; an image just fills the field.
  accept(index) {
    const option = this.options[index];
    this.input.value = option.path;
    this.input.focus();
    if (option.kind === 'folder') this.suggest();
    else this.close();
  }

  onKey(event) {
    const open = this.options.length > 0;
    if (event.key === 'ArrowDown' && open) this.highlight(this.active + 1);
    else if (event.key === 'ArrowUp' && open) this.highlight(this.active - 1);
    else if ((event.key === 'Enter' || event.key === 'Tab') && open && this.active >= 0) this.accept(this.active);
    else if (event.key === 'Escape' && open) this.close();
    else return;
    event.preventDefault();
  }

  onPaste(event) {
    const text = event.clipboardData?.getData('text') ?? '';
    if (!text.includes('\n')) return;
    event.preventDefault();
    this.submit(text.split(/\r?\n/));
  }

  async submit(lines) {
    const paths = lines.map((line) => line.trim()).filter(Boolean);
    if (paths.length === 0) return;
    clearTimeout(this.timer);
    this.asked += 1;
    this.close();
    this.listings.clear();
    if (await this.onAdd(paths)) this.input.value = '';
  }
}
