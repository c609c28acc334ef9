// A list that keeps only the rows on screen in the document, so that tens of thousands of items
// scroll as lightly as a dozen. Rows have one fixed height; row elements are reused as the list
// scrolls, and renderRow fills one for an index.

const OVERSCAN = 3;

export class VirtualList {
  constructor(viewport, { rowHeight, createRow, renderRow, onRendered }) {
    Object.assign(this, { viewport, rowHeight, createRow, renderRow, onRendered });
    this.count = 0;
    this.rows = new Map();  // index → element
    this.spare = [];
    this.sizer = document.createElement('div');
    this.sizer.className = 'vlist-sizer';
    viewport.append(this.sizer);
    this.frame = 0;
    viewport.addEventListener('scroll', () => this.schedule(false), { passive: true });
    new ResizeObserver(() => this.schedule(false)).observe(viewport);
  }

  setCount(count) {
    this.count = count;
    this.sizer.style.height = `${count * this.rowHeight}px`;
    this.schedule(true);
  }

  // Every row on screen is filled again (its item changed, or the order did).
  refresh() {
    this.schedule(true);
  }

  schedule(dirty) {
    this.dirty ||= dirty;
    if (!this.frame) this.frame = requestAnimationFrame(() => this.render());
  }

  // Draws now what is scheduled for the next frame: for a caller that runs in a frame already.
  flush() {
    if (!this.frame) return;
    cancelAnimationFrame(this.frame);
    this.render();
  }

  visibleRange() {
    const top = this.viewport.scrollTop;
    const first = Math.max(0, Math.floor(top / this.rowHeight) - OVERSCAN);
    const last = Math.min(this.count, Math.ceil((top + this.viewport.clientHeight) / this.rowHeight) + OVERSCAN);
    return [first, last];
  }

  render() {
    this.frame = 0;
    const dirty = this.dirty;
    this.dirty = false;
    const [first, last] = this.visibleRange();
    for (const [index, element] of this.rows) {
      if (index >= first && index < last) continue;
      this.rows.delete(index);
      element.remove();
      this.spare.push(element);
    }
    for (let index = first; index < last; index += 1) {
      let element = this.rows.get(index);
      const fresh = !element;
      if (fresh) {
        element = this.spare.pop() ?? this.createRow();
        element.style.transform = `translateY(${index * this.rowHeight}px)`;
        this.rows.set(index, element);
        this.sizer.append(element);
      }
      if (fresh || dirty) this.renderRow(element, index);
    }
    this.onRendered?.();
  }

  // Scrolls just enough for the row to be in full view.
  reveal(index) {
    const top = index * this.rowHeight;
    const bottom = top + this.rowHeight;
    if (top < this.viewport.scrollTop) this.viewport.scrollTop = top;
    else if (bottom > this.viewport.scrollTop + this.viewport.clientHeight)
      this.viewport.scrollTop = bottom - this.viewport.clientHeight;
    this.schedule(false);
  }

  rowsPerPage() {
    return Math.max(1, Math.floor(this.viewport.clientHeight / this.rowHeight) - 1);
  }

  elementFor(index) {
    return this.rows.get(index);
  }
}
