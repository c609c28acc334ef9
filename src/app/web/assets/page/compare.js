// The comparison: an image's original and its result side by side, or over each other with a
// slider between them, with their sizes.

import { imageUrl } from './api.js';
import { bytes, saving } from './format.js';

export class CompareDialog {
  constructor(dialog) {
    this.dialog = dialog;
    this.title = dialog.querySelector('.compare-title');
    this.stage = dialog.querySelector('.compare-stage');
    this.original = dialog.querySelector('.pane.original img');
    this.compressed = dialog.querySelector('.pane.compressed img');
    this.originalLabel = dialog.querySelector('.pane.original figcaption');
    this.compressedLabel = dialog.querySelector('.pane.compressed figcaption');
    this.slider = dialog.querySelector('.compare-slider');
    this.mode = dialog.querySelector('.compare-mode');
    this.slider.addEventListener('input', () => this.stage.style.setProperty('--split', `${this.slider.value}%`));
    this.mode.addEventListener('click', () => this.setSliding(!this.stage.classList.contains('is-sliding')));
    dialog.querySelector('.compare-close').addEventListener('click', () => dialog.close());
  }

  setSliding(sliding) {
    this.stage.classList.toggle('is-sliding', sliding);
    this.slider.hidden = !sliding;
    this.mode.setAttribute('aria-pressed', sliding);
  }

  show(image) {
    this.title.textContent = image.name;
    this.title.title = image.path;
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
      this.compressedLabel.textContent = 'Not compressed';
    }
    this.mode.disabled = !hasResult;
    this.setSliding(false);
    this.dialog.showModal();
  }
}
