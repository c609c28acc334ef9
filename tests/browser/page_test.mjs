// The web page in Debian's headless chromium against the real kivo binary and tool folder: a person
// adds a folder of real photos with the keyboard, compresses it, compares, restores one, removes
// one, reloads, and lives through a server restart; in light and dark. Any error in the page's
// console, any failed request and any answer >= 400 fails the test. Screenshots of the main states
// are saved in KIVO_SCREENSHOTS.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { env, KivoServer, playwright, tempDir } from './lib/kivo.mjs';
import { writePictures } from './lib/pictures.mjs';

const STEP_TIMEOUT_MS = 60000;
const work = tempDir('kivo-page-');
const photos = path.join(work, 'photos');
const originals = path.join(work, 'originals');
for (const dir of [photos, path.join(photos, 'holiday'), path.join(photos, '.hidden'), originals]) mkdirSync(dir);
mkdirSync(env.screenshots, { recursive: true });

const problems = [];
let outage = false;  // while the server is deliberately down, the page's reconnect attempts fail

function watch(page) {
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    if (outage && /WebSocket|ERR_CONNECTION_REFUSED/.test(message.text())) return;
    problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('requestfailed', (request) => {
    if (outage) return;
    // A reload cancels the thumbnails still loading: the page asked for nothing wrong.
    if (request.failure()?.errorText === 'net::ERR_ABORTED' && request.resourceType() === 'image') return;
    problems.push(`request failed: ${request.method()} ${request.url()} ${request.failure()?.errorText}`);
  });
  page.on('response', (answer) => {
    if (answer.status() >= 400) problems.push(`answer ${answer.status()}: ${answer.request().method()} ${answer.url()}`);
  });
}

async function step(name, action) {
  const started = Date.now();
  try {
    await action();
  } catch (error) {
    error.message = `step "${name}": ${error.message}`;
    throw error;
  }
  assert.deepEqual(problems, [], `step "${name}" left problems`);
  console.log(`ok - ${name} (${Date.now() - started} ms)`);
}

const shot = (page, name) => page.screenshot({ path: path.join(env.screenshots, `${name}.png`) });
const text = (page, selector) => page.locator(selector).innerText();
const waitText = (page, selector, pattern) =>
  page.waitForFunction(([s, p]) => new RegExp(p).test(document.querySelector(s)?.textContent ?? ''),
    [selector, pattern.source], { timeout: STEP_TIMEOUT_MS });
const rowStates = (page) => page.$$eval('.vlist-sizer .row', (rows) =>
  Object.fromEntries(rows.map((row) => [row.querySelector('.name').textContent, row.querySelector('.state').dataset.state])));

const { chromium } = playwright();
const browser = await chromium.launch({ executablePath: env.chromium, headless: true, args: ['--no-sandbox'] });
const cacheDir = path.join(work, 'cache');
let server = await KivoServer.start({ cacheDir, cwd: work });
const context = await browser.newContext({ viewport: { width: 1280, height: 760 }, colorScheme: 'light' });
const page = await context.newPage();
watch(page);

try {
  const names = await writePictures(browser, photos, [
    { name: 'beach.jpg', seed: 1, type: 'image/jpeg' },
    { name: 'forest.jpg', seed: 2, type: 'image/jpeg' },
    { name: 'harbour.jpg', seed: 3, type: 'image/jpeg' },
    { name: 'meadow.jpg', seed: 4, type: 'image/jpeg' },
    { name: 'chart.png', seed: 5, type: 'image/png' },
    { name: 'sunset.png', seed: 6, type: 'image/png' },
  ]);
  for (const name of names) copyFileSync(path.join(photos, name), path.join(originals, name));

  await step('the page loads with its security headers and connects', async () => {
    const answer = await page.goto(server.url);
    const csp = answer.headers()['content-security-policy'];
    assert.match(csp, /script-src 'self';/);
    assert.match(csp, /frame-ancestors 'none'/);
    assert.doesNotMatch(csp, /unsafe-inline/);
    assert.equal(answer.headers()['x-content-type-options'], 'nosniff');
    await page.waitForSelector('#connection[data-status=live]', { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('.images.is-empty .empty');
    await shot(page, 'empty-light');
  });

  await step('the path field suggests folders and adds one with the keyboard', async () => {
    await page.focus('#path');
    await page.keyboard.type(`${work}/pho`);
    await page.waitForSelector('#suggestions [role=option]:has-text("photos")');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#path'), `${photos}/`);
    // The next level is offered at once: the sub-folder first, hidden entries left out.
    await page.waitForFunction(() => document.querySelectorAll('#suggestions [role=option]').length === 7);
    const offered = await page.$$eval('#suggestions [role=option] .label', (labels) => labels.map((l) => l.textContent));
    assert.deepEqual(offered, ['holiday', 'beach.jpg', 'chart.png', 'forest.jpg', 'harbour.jpg', 'meadow.jpg', 'sunset.png']);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
    await waitText(page, '#count', /^6 images$/);
    assert.deepEqual(Object.keys(await rowStates(page)).sort(), [...names].sort());
    await page.waitForFunction(() => [...document.querySelectorAll('.row .thumb img')].every((img) => img.complete && img.naturalWidth > 0));
    await shot(page, 'list-light');
  });

  await step('compress all shows N of N and the saving', async () => {
    await page.focus('#compress');
    assert.equal(await text(page, '#compress'), 'Compress all');
    await page.keyboard.press('Enter');
    await waitText(page, '#progress-text', /^6 of 6$/);
    await waitText(page, '#saved', /^Saved \d/);
    const states = await rowStates(page);
    assert.deepEqual(Object.values(states), Array(6).fill('done'), JSON.stringify(states));
    const savings = await page.$$eval('.row .saving', (cells) => cells.slice(1).map((c) => c.textContent));
    for (const value of savings) assert.match(value, /^\d+ %$/);
    await shot(page, 'compressed-light');
  });

  await step('sorting by saving and filtering by state', async () => {
    await page.click('[data-sort=saving]');
    const percents = await page.$$eval('.vlist-sizer .row .saving', (cells) => cells.map((c) => parseInt(c.textContent, 10)));
    const sortedRows = await page.$$eval('.vlist-sizer .row', (rows) => rows.map((r) => Number(r.dataset.index)));
    const inOrder = sortedRows.map((index, i) => [index, percents[i]]).sort((a, b) => a[0] - b[0]).map(([, p]) => p);
    assert.deepEqual(inOrder, [...inOrder].sort((a, b) => b - a));
    await page.selectOption('#filter', 'failed');
    await waitText(page, '#count', /^0 images$/);
    await page.selectOption('#filter', 'all');
    await waitText(page, '#count', /^6 images$/);
  });

  let first;
  await step('a comparison shows original and result with their sizes', async () => {
    await page.focus('.list-viewport');
    await page.keyboard.press('Home');
    first = await (await page.waitForSelector('.row.is-cursor .name')).textContent();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#compare[open]');
    await page.waitForFunction(() => [...document.querySelectorAll('#compare img')].every((img) => img.complete && img.naturalWidth > 0));
    assert.match(await text(page, '.pane.original figcaption'), /^Original · \d+(\.\d)? kB$/);
    assert.match(await text(page, '.pane.compressed figcaption'), /^Compressed · \d+(\.\d)? kB \(−\d+ %\)$/);
    await shot(page, 'compare-light');
    await page.click('.compare-mode');
    await page.focus('.compare-slider');
    await page.keyboard.press('ArrowLeft');
    await shot(page, 'compare-slider-light');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#compare[open]', { state: 'detached' });
  });

  await step('restoring one image puts its original back', async () => {
    await page.focus('.list-viewport');
    await page.keyboard.press('Home');
    await page.focus('#restore');
    await page.keyboard.press('Enter');
    await page.waitForFunction((name) => [...document.querySelectorAll('.vlist-sizer .row')]
      .some((row) => row.querySelector('.name').textContent === name && row.querySelector('.state').dataset.state === 'restored'), first);
    assert.ok(readFileSync(path.join(photos, first)).equals(readFileSync(path.join(originals, first))));
    await waitText(page, '#progress-text', /^5 of 5$/);
  });

  await step('removing a compressed image asks first, then takes it off the list', async () => {
    await page.focus('.list-viewport');
    await page.keyboard.press('Home');  // the best saving: a compressed image (the restored one is last)
    await page.keyboard.press('Delete');
    await page.waitForSelector('#confirm[open]');
    await shot(page, 'confirm-remove-light');
    await page.keyboard.press('Tab');  // from Cancel to Remove
    await page.keyboard.press('Enter');
    await waitText(page, '#count', /^5 images$/);
    await waitText(page, '#progress-text', /^4 of 4$/);
  });

  await step('a reload rebuilds the list and the progress from the server', async () => {
    await page.reload();
    await page.waitForSelector('#connection[data-status=live]');
    await waitText(page, '#count', /^5 images$/);
    await waitText(page, '#progress-text', /^4 of 4$/);
    const states = Object.values(await rowStates(page)).sort();
    assert.deepEqual(states, ['done', 'done', 'done', 'done', 'restored']);
  });

  await step('dark mode', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(22, 24, 28)');
    await shot(page, 'list-dark');
    await page.focus('.list-viewport');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('#compare img')].every((img) => img.complete && img.naturalWidth > 0));
    await shot(page, 'compare-dark');
    await page.keyboard.press('Escape');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await step('a dropped event channel is shown, reconnects and catches up with a new server', async () => {
    const port = server.port;
    outage = true;
    assert.equal(await server.stop(), 0);
    await page.waitForSelector('#offline:not([hidden])', { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('#connection[data-status=lost]');
    await shot(page, 'offline-light');
    server = await KivoServer.start({ cacheDir, port, cwd: work });
    await page.waitForSelector('#connection[data-status=live]', { timeout: STEP_TIMEOUT_MS });
    outage = false;
    assert.ok(await page.isHidden('#offline'));
    // A new server process knows no image: the page shows what that server has.
    await page.waitForSelector('.images.is-empty');
    // Several paths pasted at once are added together.
    await page.focus('#path');
    await page.evaluate((lines) => {
      const data = new DataTransfer();
      data.setData('text/plain', lines);
      document.querySelector('#path').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, `${path.join(photos, 'beach.jpg')}\n${path.join(photos, 'holiday')}\n${path.join(photos, 'chart.png')}\n`);
    await waitText(page, '#count', /^2 images$/);
  });
} finally {
  await browser.close();
  await server.stop();
}
assert.deepEqual(problems, []);
console.log(`all steps passed; screenshots in ${env.screenshots}`);
