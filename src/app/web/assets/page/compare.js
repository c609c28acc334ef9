// The comparison: an image's original and its result side by side, or over each other with a split
// between them, at any zoom (fit, real pixels, closer), panned together; with their sizes and, for
// a job that did not succeed, why.

import { imageUrl } from './api.js';
import { bytes, saving } from './format.js';
import { describeFailure } from './reasons.js';
import { STATE_LABELS } from './store.js';
import { PanZoom } from './zoom.js';

const SPLIT_GRAB_PX = 16;  // how near the split line a press moves the split rather than the picture
const WHEEL_RATE = 0.0015;

export class CompareDialog {
  constructor(dialog) {
    this.dialog = dialog;
    const $ = (selector) => dialog.querySelector(selector);
    this.title = $('.compare-title');
    this.stage = $('.compare-stage');
    this.original = $('.pane.original img');
    this.compressed = $('.pane.compressed img');
    this.originalLabel = $('.pane.original figcaption');
    this.compressedLabel = $('.pane.compressed figcaption');
    this.slider = $('.compare-slider');
    this.mode = $('.compare-mode');
    this.details = $('.compare-details');
    this.scaleText = $('.compare-scale');
    this.zoomButtons = [...dialog.querySelectorAll('[data-zoom]')];
    this.zoom = new PanZoom([...dialog.querySelectorAll('.pane .view')].map((view) => ({ view, img: view.firstChild })));
    this.zoom.addEventListener('change', () => this.showZoom());
    this.slider.addEventListener('input', () => this.setSplit(Number(this.slider.value)));
    this.mode.addEventListener('click', () => this.setSliding(!this.stage.classList.contains('is-sliding')));
    $('.compare-close').addEventListener('click', () => dialog.close());
    for (const button of this.zoomButtons) button.addEventListener('click', () => this.zoomPreset(button.dataset.zoom));
    this.original.addEventListener('load', () => this.zoom.setPicture(this.original.naturalWidth, this.original.naturalHeight));
    new ResizeObserver(() => this.zoom.apply()).observe(this.stage);
    this.bindStage();
  }

  zoomPreset(preset) {
    if (preset === 'fit') this.zoom.fitAll();
    else this.zoom.zoomTo(Number(preset));
  }

  showZoom() {
    const { fit, scale } = this.zoom;
    this.scaleText.textContent = `${Math.round(scale * 100)} %`;
    for (const button of this.zoomButtons) {
      const preset = button.dataset.zoom;
      button.setAttribute('aria-pressed', preset === 'fit' ? fit : !fit && Math.abs(scale - Number(preset)) < 1e-6);
    }
    // Above real size each picture pixel shows as a sharp square, as it is in the file.
    this.stage.classList.toggle('is-pixelated', scale > 1);
  }

  setSplit(percent) {
    this.split = Math.min(100, Math.max(0, percent));
    this.slider.value = String(Math.round(this.split));
    this.stage.style.setProperty('--split', `${this.split}%`);
  }

  bindStage() {
    const stage = this.stage;
    stage.addEventListener('wheel', (event) => {
      event.preventDefault();
      const view = event.target.closest('.view') ?? stage.querySelector('.view');
      const box = view.getBoundingClientRect();
      this.zoom.zoomBy(Math.exp(-event.deltaY * WHEEL_RATE), event.clientX - box.left, event.clientY - box.top);
    }, { passive: false });
    stage.addEventListener('keydown', (event) => {
      if (this.zoom.onKey(event)) event.preventDefault();
    });
    stage.addEventListener('pointerdown', (event) => this.startDrag(event));
  }

  // A press on the split line moves the split (the whole picture is its handle in slider mode
  // when Shift is held); anywhere else it pans both pictures.
  startDrag(event) {
    if (event.button !== 0) return;
    const stage = this.stage;
    const box = stage.getBoundingClientRect();
    const splitX = box.left + (box.width * this.split) / 100;
    const onSplit = stage.classList.contains('is-sliding') && (Math.abs(event.clientX - splitX) <= SPLIT_GRAB_PX || event.shiftKey);
    stage.setPointerCapture(event.pointerId);
    stage.classList.add(onSplit ? 'is-splitting' : 'is-panning');
    let lastX = event.clientX;
    let lastY = event.clientY;
    const move = (e) => {
      if (onSplit) this.setSplit((100 * (e.clientX - box.left)) / box.width);
      else this.zoom.panBy(e.clientX - lastX, e.clientY - lastY);
      lastX = e.clientX;
      lastY = e.clientY;
    };
    const end = () => {
      stage.classList.remove('is-splitting', 'is-panning');
      stage.removeEventListener('pointermove', move);
    };
    stage.addEventListener('pointermove', move);
    stage.addEventListener('pointerup', end, { once: true });
    stage.addEventListener('pointercancel', end, { once: true });
    event.preventDefault();
  }

  setSliding(sliding) {
    this.stage.classList.toggle('is-sliding', sliding);
    this.slider.hidden = !sliding;
    this.mode.setAttribute('aria-pressed', sliding);
    requestAnimationFrame(() => this.zoom.apply());  // the views changed size
  }

  describe(image) {
    const parts = [`${STATE_LABELS[image.state] ?? image.state}`];
    if (image.reason) parts[0] += `: ${describeFailure(image)}`;
    parts.push(`File: ${image.path}`);
    if (image.resultPath && image.resultPath !== image.path) parts.push(`Result: ${image.resultPath}`);
    return parts.join(' · ');
  }

  show(image) {
    this.title.textContent = image.name;
    this.title.title = image.path;
    this.details.textContent = this.describe(image);
    this.original.src = imageUrl(image.id, 'original', image.version);
    this.original.alt = `${image.name}, original`;
    this.originalLabel.textContent = `Original · ${bytes(image.originalSize)}`;
    const hasResult = image.compressedSize !== undefined;
    this.stage.classList.toggle('has-result', hasResult);
    if (hasResult) {
      this.compressed.src = imageUrl(image.id, 'compressed', image.version);
      this.compressed.alt = `${image.name}, compressed`;
      this.compressedLabel.textContent =
        `Compressed · ${bytes(image.compressedSize)} (−${saving(image.originalSize, image.compressedSize)})`;
    } else {
      this.compressed.removeAttribute('src');
      this.compressed.alt = '';
      this.compressedLabel.textContent = 'Not compressed';
    }
    this.mode.disabled = !hasResult;
    this.setSplit(50);
    this.setSliding(false);
    this.dialog.showModal();
    this.zoom.fitAll();
    this.stage.focus();
  }
}
