// Real JPEG and PNG files, drawn by the browser's own encoders: photograph-like gradients, shapes
// and grain, which the compression tools have something to take away from.
import { writeFileSync } from 'node:fs';
import path from 'node:path';

function draw(seed, width, height) {
  let state = seed;
  const random = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  const sky = g.createLinearGradient(0, 0, 0, height);
  sky.addColorStop(0, `hsl(${200 + seed * 7}, 70%, 70%)`);
  sky.addColorStop(1, `hsl(${30 + seed * 11}, 60%, 55%)`);
  g.fillStyle = sky;
  g.fillRect(0, 0, width, height);
  for (let i = 0; i < 30; i += 1) {
    g.fillStyle = `hsla(${random() * 360}, 60%, ${30 + random() * 40}%, 0.6)`;
    g.beginPath();
    g.arc(random() * width, random() * height, 10 + random() * 80, 0, Math.PI * 2);
    g.fill();
  }
  const pixels = g.getImageData(0, 0, width, height);
  for (let i = 0; i < pixels.data.length; i += 4) {
    const grain = (random() - 0.5) * 24;
    for (let c = 0; c < 3; c += 1) pixels.data[i + c] += grain;
  }
  g.putImageData(pixels, 0, 0);
  return canvas;
}

// Writes the files into folder (480x360 unless an entry gives its width and height); gives their names.
export async function writePictures(browser, folder, list) {
  const page = await browser.newPage();
  const names = [];
  for (const { name, seed, type, width = 480, height = 360 } of list) {
    const dataUrl = await page.evaluate(
      ([source, seed, type, width, height]) => {
        const draw = new Function(`return ${source}`)();
        return draw(seed, width, height).toDataURL(type, 0.95);
      },
      [draw.toString(), seed, type, width, height],
    );
    writeFileSync(path.join(folder, name), Buffer.from(dataUrl.split(',')[1], 'base64'));
    names.push(name);
  }
  await page.close();
  return names;
}
