// Zoom and pan shared by several views of pictures of one size: every view shows the same point of
// the picture at its centre at the same scale, so the original and the result move together.
// Fit shows the whole picture (never enlarged); a scale of 1 shows one picture pixel per CSS pixel.

const MIN_SCALE = 1 / 64;
const MAX_SCALE = 32;
const KEY_STEP = 1.5;
const PAN_STEP = 0.15;  // of the view, per arrow key

export class PanZoom extends EventTarget {
  constructor(views) {
    super();
    this.views = views;  // [{ view: element, img: element }]
    this.width = 0;
    this.height = 0;
    this.fit = true;
    this.scale = 1;
    this.cx = 0;  // the picture point at the centre of the views, in picture pixels
    this.cy = 0;
  }

  setPicture(width, height) {
    Object.assign(this, { width, height });
    for (const { img } of this.views) {
      img.style.width = `${width}px`;
      img.style.height = `${height}px`;
    }
    this.fitAll();
  }

  viewSize() {
    const view = this.views[0].view;
    return { vw: view.clientWidth, vh: view.clientHeight };
  }

  fitScale() {
    const { vw, vh } = this.viewSize();
    if (!this.width || !this.height || !vw || !vh) return 1;
    return Math.min(vw / this.width, vh / this.height, 1);
  }

  fitAll() {
    this.fit = true;
    this.scale = this.fitScale();
    this.cx = this.width / 2;
    this.cy = this.height / 2;
    this.apply();
  }

  // Zooms to `scale`, keeping the picture point under (px, py) of a view where it is (the centre
  // when no point is given).
  zoomTo(scale, px, py) {
    const { vw, vh } = this.viewSize();
    scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));
    const ox = (px ?? vw / 2) - vw / 2;
    const oy = (py ?? vh / 2) - vh / 2;
    const ix = this.cx + ox / this.scale;
    const iy = this.cy + oy / this.scale;
    this.fit = false;
    this.scale = scale;
    this.cx = ix - ox / scale;
    this.cy = iy - oy / scale;
    this.apply();
  }

  zoomBy(factor, px, py) {
    this.zoomTo(this.scale * factor, px, py);
  }

  panBy(dx, dy) {
    this.cx -= dx / this.scale;
    this.cy -= dy / this.scale;
    this.apply();
  }

  // A picture smaller than the view stays centred; a larger one never leaves the view empty.
  clamp() {
    const { vw, vh } = this.viewSize();
    const keep = (centre, size, view) => {
      const half = view / 2 / this.scale;
      if (size * this.scale <= view) return size / 2;
      return Math.min(size - half, Math.max(half, centre));
    };
    this.cx = keep(this.cx, this.width, vw);
    this.cy = keep(this.cy, this.height, vh);
  }

  apply() {
    if (this.fit) this.scale = this.fitScale();
    this.clamp();
    const { vw, vh } = this.viewSize();
    const x = vw / 2 - this.cx * this.scale;
    const y = vh / 2 - this.cy * this.scale;
    for (const { img } of this.views) img.style.transform = `translate(${x}px, ${y}px) scale(${this.scale})`;
    this.dispatchEvent(new CustomEvent('change'));
  }

  // The keys of the stage; true when the key was one of them.
  onKey(event) {
    const { vw, vh } = this.viewSize();
    const step = event.shiftKey ? 3 * PAN_STEP : PAN_STEP;
    const keys = {
      '+': () => this.zoomBy(KEY_STEP),
      '=': () => this.zoomBy(KEY_STEP),
      '-': () => this.zoomBy(1 / KEY_STEP),
      '0': () => this.fitAll(),
      '1': () => this.zoomTo(1),
      '2': () => this.zoomTo(2),
      ArrowLeft: () => this.panBy(vw * step, 0),
      ArrowRight: () => this.panBy(-vw * step, 0),
      ArrowUp: () => this.panBy(0, vh * step),
      ArrowDown: () => this.panBy(0, -vh * step),
    };
    const action = keys[event.key];
    if (!action || event.ctrlKey || event.metaKey || event.altKey) return false;
    action();
    return true;
  }
}
