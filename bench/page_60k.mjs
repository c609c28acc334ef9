// The measuring half of bench/page_60k: rounds of "page ready" against "GET /images loaded" and
// against "page ready" with 500 images, then one scroll through the whole list and one through an
// empty list of the same height, then the frames while every image is compressed.
import { appendFileSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const url = process.env.KIVO_URL;
const smallUrl = process.env.KIVO_SMALL_URL;
const images = Number(process.env.IMAGES);
const small = Number(process.env.SMALL);
const rounds = Number(process.env.ROUNDS);
const { chromium } = createRequire(path.join(process.env.KIVO_BROWSER_DRIVER, 'package.json'))('playwright-core');

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
// Each part starts once the load of the one before has died down, and the load after it joins the
// samples the verdict reads (bench/lib/machine_load.sh): a part measured while the last one still
// keeps the machine busy would not measure what it claims, and a run holds only if every part
// stayed under the core count.
const oneMinuteLoad = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
async function settled() {
  const deadline = Date.now() + 180000;
  while (oneMinuteLoad() > os.cpus().length / 4 && Date.now() < deadline) await sleep(2000);
}
const sampleLoad = () => appendFileSync(process.env.KIVO_LOAD_SAMPLES, `${oneMinuteLoad()}\n`);
async function part(measure) {
  await settled();
  const result = await measure();
  sampleLoad();
  return result;
}
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

const browser = await chromium.launch({
  executablePath: process.env.KIVO_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu-vsync', '--disable-frame-rate-limit'],
});

// Milliseconds from the start of navigation until ready() holds in the page.
async function pageReadyTime(server = url, count = images) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const start = performance.now();
  await page.goto(`${server}/`, { waitUntil: 'commit' });
  await page.waitForFunction(pageReady, count, { polling: 'raf', timeout: 120000 });
  const elapsed = performance.now() - start;
  await context.close();
  return elapsed;
}

// The anchor: milliseconds for a page of the same origin to fetch GET /images and parse it.
async function listingTime() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${url}/info`);
  const start = performance.now();
  const count = await page.evaluate(() => fetch('/images').then((answer) => answer.json()).then((a) => a.files.length));
  const elapsed = performance.now() - start;
  await context.close();
  if (count !== images) throw new Error(`GET /images listed ${count} images`);
  return elapsed;
}

// The page is ready when rows are on screen, the whole list is counted and it can scroll.
const pageReady = (count) => {
  const viewport = document.querySelector('.list-viewport');
  return document.querySelector('.vlist-sizer .row .name')?.textContent &&
    document.querySelector('#count')?.textContent.startsWith(count.toLocaleString('en')) &&
    viewport.scrollHeight > viewport.clientHeight;
};

// The functions that took the most time of their own in a CPU profile, with their share.
function printProfile({ nodes, samples }) {
  const hits = new Map(samples.map((id) => [id, 0]));
  for (const id of samples) hits.set(id, hits.get(id) + 1);
  const self = new Map();
  for (const node of nodes) {
    const { functionName, url: script, lineNumber } = node.callFrame;
    const name = `${functionName || '(anonymous)'} ${script.split('/').pop()}:${lineNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + (hits.get(node.id) ?? 0));
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log('CPU profile while compressing, self time (share of samples):');
  for (const [name, count] of top) console.log(`  ${((100 * count) / samples.length).toFixed(1).padStart(5)} %  ${name}`);
}

const pageTimes = [];
const listingTimes = [];
const smallTimes = [];
for (let round = 0; round < rounds; round += 1) {
  await part(async () => {
    listingTimes.push(await listingTime());
    pageTimes.push(await pageReadyTime());
    smallTimes.push(await pageReadyTime(smallUrl, small));
  });
  console.log(`round ${round + 1}: page ready ${pageTimes.at(-1).toFixed(0)} ms, GET /images alone ${listingTimes.at(-1).toFixed(0)} ms, ` +
    `page ready with ${small} images ${smallTimes.at(-1).toFixed(0)} ms`);
}

// Scrolls the list from top to bottom by `step` pixels a frame; gives each frame's time.
const scrollThrough = (step) => new Promise((resolve) => {
  const viewport = document.querySelector('.list-viewport');
  const frames = [];
  let last = performance.now();
  viewport.scrollTop = 0;
  const next = (now) => {
    frames.push(now - last);
    last = now;
    if (viewport.scrollTop + viewport.clientHeight >= viewport.scrollHeight - 1) return resolve(frames.slice(2));
    viewport.scrollTop += step;
    requestAnimationFrame(next);
  };
  requestAnimationFrame(next);
});

const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
await page.goto(`${url}/`);
await page.waitForFunction(pageReady, images, { polling: 'raf', timeout: 120000 });
// The whole listing is in (until then the rows below the first ones wait for it).
await page.waitForFunction(() => !document.querySelector('#compress').disabled, null, { timeout: 120000 });

const step = 600;  // about 14 rows a frame: fast, every row passes the screen (the anchors use it too)
const frames = await part(() => page.evaluate(scrollThrough, step));
const rowsInDocument = await page.$$eval('.vlist-sizer .row', (rows) => rows.length);
// The anchors: the same scroll with no rows in the list, only its height; and over 2,000 rows
// like the page's, laid out once in plain flow (no script runs while they scroll), which is what
// painting the rows costs by itself.
const anchorScroll = ([rowsToCopy, step]) => {
  const viewport = document.querySelector('.list-viewport');
  const bare = viewport.cloneNode(false);  // a clone carries no scroll listener
  const sizer = document.createElement('div');
  if (rowsToCopy === 0) sizer.style.height = document.querySelector('.vlist-sizer').style.height;
  const model = document.querySelector('.vlist-sizer .row');
  for (let i = 0; i < rowsToCopy; i += 1) {
    const row = model.cloneNode(true);
    row.style.cssText = '';
    row.querySelector('.name').textContent = `photo-${String(i).padStart(5, '0')}.jpg`;
    sizer.append(row);
  }
  bare.append(sizer);
  viewport.replaceWith(bare);
  const frames = [];
  let last = performance.now();
  return new Promise((resolve) => {
    const next = (now) => {
      frames.push(now - last);
      last = now;
      if (bare.scrollTop + bare.clientHeight >= bare.scrollHeight - 1) {
        bare.replaceWith(viewport);
        return resolve(frames.slice(2));
      }
      bare.scrollTop += step;
      requestAnimationFrame(next);
    };
    requestAnimationFrame(next);
  });
};
const staticFrames = await part(() => page.evaluate(anchorScroll, [2000, step]));
const emptyFrames = await part(() => page.evaluate(anchorScroll, [0, step]));

await browser.close();

// Every image compressed with the list sorted by saving, watched in a browser paced by the display
// as a person's is: a frame over 50 ms is one a person sees stutter. (Unpaced, as above, the
// measuring loop would draw frames without pause and keep a core busy, which on a small machine
// starves the server and the page alike.) Long animation frames tell what filled a long one: the
// page's scripts, or the rest (layout, paint, collecting garbage, waiting for a core).
await settled();
const paced = await chromium.launch({ executablePath: process.env.KIVO_CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
const watched = await (await paced.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
// How many WebSocket messages carried the events (the browser's cost is mostly per message),
// counted in the page: copying every message out to this script would take a core of its own.
await watched.addInitScript(() => {
  window.channelCounts = { messages: 0, events: 0 };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', ({ data }) => {
        if (data === '.') return;
        window.channelCounts.messages += 1;
        for (let at = data.indexOf('"seq":'); at >= 0; at = data.indexOf('"seq":', at + 6)) window.channelCounts.events += 1;
      });
    }
  };
});
await watched.goto(`${url}/`);
await watched.waitForFunction(pageReady, images, { polling: 'raf', timeout: 120000 });
await watched.waitForSelector('#connection[data-status=live]', { timeout: 120000 });
await watched.click('[data-sort=saving]');
await watched.evaluate(() => {
  window.compressFrames = [];
  window.longFrames = [];
  new PerformanceObserver((list) => {
    for (const frame of list.getEntries()) {
      // The longest script, by what started it: the place to look first.
      const longest = frame.scripts.reduce((a, b) => (a && a.duration >= b.duration ? a : b), null);
      window.longFrames.push({
        duration: frame.duration,
        scripts: frame.scripts.reduce((sum, script) => sum + script.duration, 0),
        longest: longest ? `${longest.invoker} ${longest.duration.toFixed(0)} ms` : '',
      });
    }
  }).observe({ type: 'long-animation-frame' });
  let last = performance.now();
  const next = (now) => {
    window.compressFrames.push(now - last);
    last = now;
    if (!window.compressFramesDone) requestAnimationFrame(next);
  };
  requestAnimationFrame(next);
});
// PROFILE=1: where the page's time goes while the events stream in (self time per function).
const profiler = process.env.PROFILE ? await watched.context().newCDPSession(watched) : null;
if (profiler) {
  await profiler.send('Profiler.enable');
  await profiler.send('Profiler.start');
}
await watched.evaluate(() => Object.assign(window.channelCounts, { messages: 0, events: 0 }));
const compressStart = performance.now();
await watched.click('#compress');
const all = images.toLocaleString('en');
await watched.waitForFunction((all) => document.querySelector('#progress-text').textContent.startsWith(`${all} of ${all}`),
  all, { timeout: 600000, polling: 500 });
const compressMs = performance.now() - compressStart;
if (profiler) printProfile((await profiler.send('Profiler.stop')).profile);
const { compressFrames, longFrames, messages, events } = await watched.evaluate(() => {
  window.compressFramesDone = true;
  return { compressFrames: window.compressFrames.slice(2), longFrames: window.longFrames, ...window.channelCounts };
});
await paced.close();
sampleLoad();

const pageMedian = median(pageTimes);
const listingMedian = median(listingTimes);
console.log(`${images.toLocaleString('en')} images registered`);
console.log(`page ready (first rows, scrollable): ${pageMedian.toFixed(0)} ms median of ${rounds}`);
console.log(`GET /images alone (fetch + JSON.parse in the same browser): ${listingMedian.toFixed(0)} ms median of ${rounds}`);
console.log(`ratio page / GET /images:            ${(pageMedian / listingMedian).toFixed(2)}   (goal <= 2)`);
console.log(`page ready with ${small} images (the anchor):   ${median(smallTimes).toFixed(0)} ms median of ${rounds}`);
console.log(`ratio page with ${images.toLocaleString('en')} / with ${small}:  ${(pageMedian / median(smallTimes)).toFixed(2)}   (goal <= 1.2)`);
console.log(`scroll through ${images.toLocaleString('en')} rows, ${step} px a frame, ${frames.length} frames, ${rowsInDocument} rows in the document:`);
console.log(`  frame time median ${median(frames).toFixed(1)} ms, 95th percentile ${percentile(frames, 0.95).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms   (goal: median <= 16 ms)`);
console.log(`  anchor, 2,000 static rows painted by the browser alone: median ${median(staticFrames).toFixed(1)} ms, 95th percentile ${percentile(staticFrames, 0.95).toFixed(1)} ms`);
console.log(`  anchor, an empty list of the same height: median ${median(emptyFrames).toFixed(1)} ms, 95th percentile ${percentile(emptyFrames, 0.95).toFixed(1)} ms`);
console.log(`ratio frame time page / static rows: ${(median(frames) / median(staticFrames)).toFixed(2)}`);
console.log(`compress all ${images.toLocaleString('en')} with the list sorted by saving: ${(compressMs / 1000).toFixed(1)} s, ${compressFrames.length} frames at the display's pace, ` +
  `${events.toLocaleString('en')} events in ${messages.toLocaleString('en')} WebSocket messages:`);
console.log(`  frame time median ${median(compressFrames).toFixed(1)} ms, 95th percentile ${percentile(compressFrames, 0.95).toFixed(1)} ms, ` +
  `max ${Math.max(...compressFrames).toFixed(1)} ms, ${compressFrames.filter((f) => f > 50).length} frames over 50 ms   (goal: none over 50 ms)`);
console.log(`  long animation frames (over 50 ms of work): ${longFrames.length}` +
  longFrames.map((f) => `${f === longFrames[0] ? ': ' : ', '}${f.duration.toFixed(0)} ms (scripts ${f.scripts.toFixed(0)}${f.longest ? `, longest ${f.longest}` : ''})`).join(''));
