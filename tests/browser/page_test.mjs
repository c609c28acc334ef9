// The web page in Debian's headless chromium against the real kivo binary and tool folder: a person
// adds a folder of real photos with the keyboard, compresses it, compares at real pixels, restores
// one, removes one (and takes a removal back), reloads, lives through a server restart, follows what
// another client adds and removes, and stops a running batch (leaving another client's job alone),
// saves into an output folder that it makes, and loads a long list; in light and dark. axe-core
// checks each main state for critical and serious accessibility faults (and its landmark rules),
// and 50 rounds of 20 jobs that fail at once must never leave a state behind. Any error in the
// page's console, any failed request and any answer >= 400 fails the test (except where a step
// expects one). Screenshots of the main states are saved in KIVO_SCREENSHOTS.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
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
let expected = null;  // a pattern of answers >= 400 (and their console lines) that a step asks for

// The page's last console lines, shown with a failed step.
const consoleLines = [];
function watch(page) {
  page.on('console', (message) => {
    consoleLines.push(`${message.type()}: ${message.text()}`);
    if (consoleLines.length > 40) consoleLines.shift();
    if (message.type() !== 'error') return;
    if (outage && /WebSocket|ERR_CONNECTION_REFUSED/.test(message.text())) return;
    if (expected && /Failed to load resource: the server responded with a status of 4\d\d/.test(message.text())) return;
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
    if (answer.status() >= 400 && !expected?.test(answer.url())) problems.push(`answer ${answer.status()}: ${answer.request().method()} ${answer.url()}`);
  });
}

// What the main page shows when a step fails: its rows, counters, notice and focus, its last
// console lines and a screenshot (failed-step.png), so that a failure seen once can be understood.
async function pageReport(page) {
  try {
    await shot(page, 'failed-step');
    const shown = await page.evaluate(() => ({
      rows: [...document.querySelectorAll('.vlist-sizer .row')].map((row) => [Number(row.dataset.index),
        row.querySelector('.name').textContent, row.querySelector('.state').dataset.state,
        row.classList.contains('is-cursor') ? 'cursor' : '', row.getAttribute('aria-selected') === 'true' ? 'selected' : '']
        .filter((part) => part !== '').join(' ')).sort(),
      count: document.querySelector('#count')?.textContent,
      progress: document.querySelector('#progress-text')?.textContent,
      toast: document.querySelector('#toast')?.hidden ? '' : document.querySelector('#toast .toast-text')?.textContent,
      connection: document.querySelector('#connection')?.dataset.status,
      focus: document.activeElement?.id || document.activeElement?.getAttribute('role') || document.activeElement?.tagName,
      restoreDisabled: document.querySelector('#restore')?.disabled,
    }));
    return `\npage: ${JSON.stringify(shown, null, 1)}\nconsole:\n  ${consoleLines.join('\n  ')}`;
  } catch (error) {
    return `\n(no report of the page: ${error.message})`;
  }
}

async function step(name, action) {
  const started = Date.now();
  try {
    await action();
  } catch (error) {
    const what = `step "${name}": ${error.message}${problems.length ? `\nproblems: ${problems.join('\n')}` : ''}`;
    // Node prints the stack, which was written with the first message.
    error.stack = `${what}${await pageReport(page)}\n${error.stack}`;
    error.message = what;
    throw error;
  }
  assert.deepEqual(problems, [], `step "${name}" left problems`);
  console.log(`ok - ${name} (${Date.now() - started} ms)`);
}

const shot = (page, name) => page.screenshot({ path: path.join(env.screenshots, `${name}.png`) });

// A step's own server (cache folder cache-<name>, and the options given) and page, both gone when
// the step ends, with the answers it expected to fail forgotten.
async function onOwnServer(name, options, body) {
  const own = await KivoServer.start({ cacheDir: path.join(work, `cache-${name}`), cwd: work, ...options });
  const ownPage = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  watch(ownPage);
  try {
    return await body(own, ownPage);
  } finally {
    await ownPage.close();
    await own.stop();
    expected = null;
  }
}
const text = (page, selector) => page.locator(selector).innerText();
const waitText = (page, selector, pattern) =>
  page.waitForFunction(([s, p]) => new RegExp(p).test(document.querySelector(s)?.textContent ?? ''),
    [selector, pattern.source], { timeout: STEP_TIMEOUT_MS });
// The list draws its rows in the next animation frame: what it shows is read after that frame.
const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
const rowStates = async (page) => {
  await nextFrame(page);
  return page.$$eval('.vlist-sizer .row', (rows) =>
    Object.fromEntries(rows.map((row) => [row.querySelector('.name').textContent, row.querySelector('.state').dataset.state])));
};

// The name in the row the keyboard is on, once the list has drawn the last key's move: until then
// the highlight is still on the row before.
const cursorName = async (page) => {
  await nextFrame(page);
  return text(page, '.row.is-cursor .name');
};
// Waits until the keyboard is on the row named `name`. Images just added are counted as soon as
// their rows come, from the include's answer or from the channel's news of them, whichever is
// first; the keyboard moves to them once the include's own answer is in, a moment later.
const waitCursor = (page, name) => page.waitForFunction((name) => document.querySelector('.row.is-cursor .name')?.textContent === name,
  name, { timeout: STEP_TIMEOUT_MS });

// Polls check() until it holds, for at most STEP_TIMEOUT_MS.
async function until(check, what) {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
const serverStates = async (server, ids) => (await (await fetch(`${server.url}/state`)).json()).images
  .filter((image) => !ids || ids.includes(image.id));
// The rows on screen whose folder cell names the folder: [name, state, folder].
const rowsIn = (page, folder) => page.$$eval('.vlist-sizer .row', (rows, folder) => rows
  .map((row) => [row.querySelector('.name').textContent, row.querySelector('.state').dataset.state,
    row.querySelector('.folder').textContent.replace(/\u200e/g, '')])
  .filter((row) => row[2] === folder), folder);

const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute('role') ?? document.activeElement?.tagName);
const GRID = '.images [role=grid]';

// axe-core, run in the page as it stands: any critical or serious violation fails the step, and so
// do the moderate landmark rules (one main landmark, all content inside landmarks).
const AXE_MODERATE_RULES = new Set(['landmark-one-main', 'region']);
const axeSource = readFileSync(path.join(env.driver, 'node_modules/axe-core/axe.min.js'), 'utf8');
async function checkAccessibility(page, what) {
  // Evaluated through the browser's debugging channel, which the page's script policy leaves alone.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async (moderate) => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'critical' || v.impact === 'serious' || moderate.includes(v.id))
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')} ${n.failureSummary}`).join(' | ')}`);
  }, [...AXE_MODERATE_RULES]);
  assert.deepEqual(violations, [], `axe-core in ${what}`);
}

// The transform of both pictures of the comparison, and the zoom it shows.
const zoomState = (page) => page.evaluate(() => ({
  scale: document.querySelector('.compare-scale').textContent,
  transforms: [...document.querySelectorAll('.pane img')].map((img) => img.style.transform),
  width: document.querySelector('.pane.original img').getBoundingClientRect().width,
  natural: document.querySelector('.pane.original img').naturalWidth,
  rendering: getComputedStyle(document.querySelector('.pane.original img')).imageRendering,
}));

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
    await checkAccessibility(page, 'the empty page');
    await shot(page, 'empty-light');
  });

  await step('a path that names nothing says so and keeps the typed text', async () => {
    expected = /\/browse\?/;
    await page.fill('#path', `${work}/no-such-folder`);
    await page.press('#path', 'Enter');
    await waitText(page, '#toast', /no-such-folder does not exist/);
    assert.equal(await page.inputValue('#path'), `${work}/no-such-folder`);
    await shot(page, 'missing-path-light');
    // "~" is the server's home folder, spelt out in the message.
    await page.fill('#path', '~/no-such-folder-of-kivo');
    await page.press('#path', 'Enter');
    await waitText(page, '#toast', new RegExp(`^${process.env.HOME}/no-such-folder-of-kivo does not exist`));
    assert.equal(await page.inputValue('#path'), '~/no-such-folder-of-kivo');
    await page.fill('#path', '');
    expected = null;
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
    assert.equal(await page.inputValue('#path'), '');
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
    await waitText(page, '#toast', /^Finished: 6 compressed; saved /);
    const states = await rowStates(page);
    assert.deepEqual(Object.values(states), Array(6).fill('done'), JSON.stringify(states));
    const savings = await page.$$eval('.row .saving', (cells) => cells.slice(1).map((c) => c.textContent));
    for (const value of savings) assert.match(value, /^\d+ %$/);
    await shot(page, 'compressed-light');
  });

  await step('a missing output folder is named before anything starts', async () => {
    expected = /\/browse\?/;
    await page.selectOption('#destination', 'folder');
    await page.fill('#output-dir', `${work}/results`);
    await page.click('#compress');
    // This server can create the folder: the page asks first, and "Cancel" starts nothing.
    await page.waitForSelector('#confirm[open]', { timeout: STEP_TIMEOUT_MS });
    assert.equal(await text(page, '.confirm-title'), 'Create the output folder?');
    assert.match(await text(page, '.confirm-text'), new RegExp(`^${work}/results does not exist\\.`));
    await checkAccessibility(page, 'the question about the output folder');
    await shot(page, 'missing-output-light');
    await page.click('.confirm-no');
    assert.ok(!existsSync(path.join(work, 'results')));
    assert.deepEqual(Object.values(await rowStates(page)), Array(6).fill('done'));
    await page.selectOption('#destination', 'inplace');
    expected = null;
  });

  await step('sorting by saving and filtering by state', async () => {
    await page.click('[data-sort=saving]');
    await nextFrame(page);
    const percents = await page.$$eval('.vlist-sizer .row .saving', (cells) => cells.map((c) => parseInt(c.textContent, 10)));
    const sortedRows = await page.$$eval('.vlist-sizer .row', (rows) => rows.map((r) => Number(r.dataset.index)));
    const inOrder = sortedRows.map((index, i) => [index, percents[i]]).sort((a, b) => a[0] - b[0]).map(([, p]) => p);
    assert.deepEqual(inOrder, [...inOrder].sort((a, b) => b - a));
    await page.selectOption('#filter', 'failed');
    await waitText(page, '#count', /^0 images$/);
    await page.selectOption('#filter', 'all');
    await waitText(page, '#count', /^6 images$/);
  });

  await step('selected and hovered rows pass axe-core in light and dark', async () => {
    await page.focus(GRID);
    await page.keyboard.press('Home');
    await page.keyboard.press('Shift+ArrowDown');
    await page.hover('.vlist-sizer .row[data-index="3"]');
    await checkAccessibility(page, 'the list with a selection, light');
    await shot(page, 'selected-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await checkAccessibility(page, 'the list with a selection, dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.keyboard.press('Escape');
  });

  let first;
  await step('a comparison shows real pixels, zooms and pans both sides together', async () => {
    await page.focus(GRID);
    await page.keyboard.press('Home');
    first = await cursorName(page);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#compare[open]');
    await page.waitForFunction(() => [...document.querySelectorAll('#compare img')].every((img) => img.complete && img.naturalWidth > 0));
    assert.match(await text(page, '.pane.original figcaption'), /^Original · \d+(\.\d)? kB$/);
    assert.match(await text(page, '.pane.compressed figcaption'), /^Compressed · \d+(\.\d)? kB \(−\d+ %\)$/);
    // The comparison is of the row the keyboard is on.
    assert.match(await text(page, '.compare-details'), new RegExp(`^done · File: /.*/${first.replace('.', '\\.')}\\b`));
    await checkAccessibility(page, 'the comparison');
    await shot(page, 'compare-light');
    // The keys of the picture: 1 is one picture pixel per pixel, 2 twice that, sharp.
    assert.equal(await focused(page), 'group');
    await page.keyboard.press('1');
    let zoom = await zoomState(page);
    assert.equal(zoom.scale, '100 %');
    assert.equal(Math.round(zoom.width), zoom.natural);
    assert.equal(await page.getAttribute('[data-zoom="1"]', 'aria-pressed'), 'true');
    await page.keyboard.press('2');
    zoom = await zoomState(page);
    assert.equal(zoom.scale, '200 %');
    assert.equal(Math.round(zoom.width), 2 * zoom.natural);
    assert.equal(zoom.rendering, 'pixelated');
    // A drag pans both pictures by the same amount.
    const stage = await page.locator('.pane.original .view').boundingBox();
    const [x, y] = [stage.x + stage.width / 2, stage.y + stage.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 80, y + 40, { steps: 4 });
    await page.mouse.up();
    const panned = await zoomState(page);
    assert.notEqual(panned.transforms[0], zoom.transforms[0]);
    assert.equal(panned.transforms[0], panned.transforms[1]);
    await shot(page, 'compare-200-light');
    // The wheel zooms in at the pointer; 0 fits the picture again.
    await page.mouse.wheel(0, -400);
    await page.waitForFunction(() => parseInt(document.querySelector('.compare-scale').textContent, 10) > 200);
    await page.keyboard.press('0');
    assert.equal(await page.getAttribute('[data-zoom="fit"]', 'aria-pressed'), 'true');
    // In slider mode the split is dragged on the picture itself.
    await page.click('.compare-mode');
    const box = await page.locator('.compare-stage').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 4, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    assert.equal(Math.round(Number(await page.inputValue('.compare-slider')) / 5) * 5, 25);
    await page.focus('.compare-slider');
    await page.keyboard.press('ArrowLeft');
    await shot(page, 'compare-slider-light');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#compare[open]', { state: 'detached' });
  });

  await step('restoring one image puts its original back and keeps the focus in the list', async () => {
    await page.focus(GRID);
    await page.keyboard.press('Home');
    await page.focus('#restore');
    await page.keyboard.press('Enter');
    await page.waitForFunction((name) => [...document.querySelectorAll('.vlist-sizer .row')]
      .some((row) => row.querySelector('.name').textContent === name && row.querySelector('.state').dataset.state === 'restored'), first);
    assert.ok(readFileSync(path.join(photos, first)).equals(readFileSync(path.join(originals, first))));
    await waitText(page, '#progress-text', /^5 of 5$/);
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'grid');
  });

  await step('removing a compressed image asks first, then takes it off the list; focus stays', async () => {
    await page.focus(GRID);
    await page.keyboard.press('Home');  // the best saving: a compressed image (the restored one is last)
    await page.keyboard.press('Delete');
    await page.waitForSelector('#confirm[open]');
    await checkAccessibility(page, 'the question before removing');
    await shot(page, 'confirm-remove-light');
    await page.keyboard.press('Tab');  // from Cancel to Remove
    await page.keyboard.press('Enter');
    await waitText(page, '#count', /^5 images$/);
    await waitText(page, '#progress-text', /^4 of 4$/);
    assert.equal(await focused(page), 'grid');
  });

  await step('Delete says what it removed and Undo takes it back', async () => {
    await page.keyboard.press('End');  // the restored image: no question
    const name = await cursorName(page);
    await page.keyboard.press('Delete');
    await waitText(page, '#count', /^4 images$/);
    await waitText(page, '#toast', /^Removed 1 image from the list\.Undo$/);
    assert.equal(await focused(page), 'grid');
    await shot(page, 'removed-undo-light');
    await page.keyboard.press('Control+z');
    await waitText(page, '#count', /^5 images$/);
    assert.ok(Object.keys(await rowStates(page)).includes(name));
  });

  await step('a reload rebuilds the list and the progress from the server', async () => {
    await page.reload();
    await page.waitForSelector('#connection[data-status=live]');
    await waitText(page, '#count', /^5 images$/);
    await waitText(page, '#progress-text', /^4 of 4$/);
    const states = Object.values(await rowStates(page)).sort();
    assert.deepEqual(states, ['done', 'done', 'done', 'done', 'idle']);
  });

  await step('dark mode', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(22, 24, 28)');
    await checkAccessibility(page, 'the list, dark');
    await shot(page, 'list-dark');
    await page.focus(GRID);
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

  await step('compressed images are converted to WebP after a question, and show their new names', async () => {
    const folder = path.join(work, 'convert');
    mkdirSync(folder);
    const converted = await writePictures(browser, folder, [
      { name: 'dunes.jpg', seed: 7, type: 'image/jpeg' },
      { name: 'lake.jpg', seed: 8, type: 'image/jpeg' },
    ]);
    await page.fill('#path', folder);
    await page.press('#path', 'Enter');
    await waitText(page, '#count', /^4 images$/);
    // The first new row is shown and the keyboard is on it; Shift+Down takes the second too.
    await page.focus(GRID);
    await waitCursor(page, 'dunes.jpg');
    await page.keyboard.press('Shift+ArrowDown');
    await waitText(page, '#compress', /^Compress 2 selected$/);
    await page.click('#compress');
    const both = (state, suffix) => page.waitForFunction(([state, suffix]) => {
      const rows = [...document.querySelectorAll('.vlist-sizer .row')].filter((row) => /^(dunes|lake)/.test(row.querySelector('.name').textContent));
      return rows.length === 2 && rows.every((row) => row.querySelector('.state').dataset.state === state && row.querySelector('.name').textContent.endsWith(suffix));
    }, [state, suffix], { timeout: STEP_TIMEOUT_MS });
    await both('done', '.jpg');
    await page.selectOption('#format', 'webp_lossy');
    await page.click('#compress');
    await page.waitForSelector('#confirm[open]');
    assert.match(await text(page, '.confirm-title'), /^Convert 2 compressed images to WebP\?$/);
    await shot(page, 'confirm-convert-light');
    await page.click('.confirm-yes');
    await both('done', '.jpg.webp');
    for (const name of converted) assert.ok(readFileSync(path.join(folder, `${name}.webp`)).subarray(8, 12).equals(Buffer.from('WEBP')));
    await shot(page, 'converted-light');
    await page.selectOption('#format', '');
  });

  await step('"Lossless" and "remove private data" go with the compression; lossless mode offers no lossy WebP', async () => {
    const folder = path.join(work, 'lossless');
    mkdirSync(folder);
    const [name] = await writePictures(browser, folder, [{ name: 'meadow.jpg', seed: 9, type: 'image/jpeg' }]);
    const before = Number((await text(page, '#count')).match(/^(\d+)/)[1]);
    await page.fill('#path', folder);
    await page.press('#path', 'Enter');
    await waitText(page, '#count', new RegExp(`^${before + 1} images`));
    const lossyWebp = '#format option[value=webp_lossy]';
    await page.check('#lossless');
    assert.equal(await page.$eval(lossyWebp, (option) => option.disabled), true);
    await page.selectOption('#metadata', 'private');
    await page.focus(GRID);
    await waitCursor(page, name);
    await page.keyboard.press(' ');
    await waitText(page, '#compress', /^Compress 1 selected$/);
    const sent = page.waitForRequest((request) => request.method() === 'POST' && request.url().endsWith('/compress'));
    await page.click('#compress');
    const option = (await sent).postDataJSON().option;
    assert.equal(option.lossless, true);
    assert.equal(option.metadata, 'private');
    await page.waitForFunction((name) => [...document.querySelectorAll('.vlist-sizer .row')]
      .some((row) => row.querySelector('.name').textContent === name && row.querySelector('.state').dataset.state === 'done'),
    name, { timeout: STEP_TIMEOUT_MS });
    await page.uncheck('#lossless');
    assert.equal(await page.$eval(lossyWebp, (option) => option.disabled), false);
    await page.selectOption('#metadata', 'keep');
  });

  await step('rows added by this window get the keyboard even when the channel brought them first', async () => {
    const folder = path.join(work, 'news-first');
    mkdirSync(folder);
    const [name] = await writePictures(browser, folder, [{ name: 'harbour.jpg', seed: 10, type: 'image/jpeg' }]);
    const before = Number((await text(page, '#count')).match(/^(\d+)/)[1]);
    await page.focus(GRID);
    await page.keyboard.press('Home');
    await page.keyboard.press('Shift+ArrowDown');
    await waitText(page, '#count', /, 2 selected$/);
    // The include's answer is held until the channel's news of the image has drawn its row.
    let release;
    const answerHeld = new Promise((resolve) => { release = resolve; });
    await page.route(/\/include$/, async (route) => {
      const response = await route.fetch();
      await answerHeld;
      await route.fulfill({ response });
    });
    await page.fill('#path', folder);
    await page.press('#path', 'Enter');
    await waitText(page, '#count', new RegExp(`^${before + 1} images, 2 selected$`));
    release();
    await waitCursor(page, name);
    await waitText(page, '#count', new RegExp(`^${before + 1} images$`));
    await page.unroute(/\/include$/);
  });

  await step('another client adds and removes images, and the list follows without a reload', async () => {
    const other = path.join(work, 'other');
    mkdirSync(other);
    for (const name of ['beach.jpg', 'forest.jpg']) copyFileSync(path.join(originals, name), path.join(other, name));
    const before = Number((await text(page, '#count')).match(/^(\d+)/)[1]);
    const post = (route, body) => fetch(`${server.url}${route}`, { method: 'POST', body: JSON.stringify(body) }).then((a) => a.json());
    // The page's request for the new images' summaries is held until their jobs are over: the
    // events of those jobs come first, and must not be lost.
    let release;
    const summariesHeld = new Promise((resolve) => { release = resolve; });
    await page.route(/\/images\?ids=/, async (route) => {
      await summariesHeld;
      await route.continue();
    });
    const added = await post('/include', { paths: [other] });
    assert.equal(added.files.length, 2);
    const ids = added.files.map((file) => file.id);
    assert.equal((await post('/compress', { ids })).queued, 2);
    await until(async () => (await serverStates(server, ids)).every((image) => image.state === 'done'), 'the other client\'s jobs');
    release();
    await waitText(page, '#count', new RegExp(`^${before + 2} images`));
    await page.waitForFunction((folder) => {
      const rows = [...document.querySelectorAll('.vlist-sizer .row')].filter((row) => row.querySelector('.folder').textContent.includes(folder));
      return rows.length === 2 && rows.every((row) => row.querySelector('.state').dataset.state === 'done');
    }, other, { timeout: STEP_TIMEOUT_MS });
    await page.unroute(/\/images\?ids=/);
    // Their thumbnails are in before the other client removes them.
    await page.waitForFunction(() => [...document.querySelectorAll('.vlist-sizer .row .thumb img')].every((img) => img.getAttribute('src') && img.complete));
    await shot(page, 'followed-light');
    await post('/remove', { ids: added.files.map((file) => file.id) });
    await waitText(page, '#count', new RegExp(`^${before} images`));
  });

  await step('Stop takes waiting jobs off the queue and stops running ones; the files stay as they were', async () => {
    // Tools that take a minute: the jobs are still waiting or running when Stop is pressed.
    const slowTools = path.join(work, 'slow-tools');
    mkdirSync(slowTools);
    writeFileSync(path.join(slowTools, 'cjpeg-mod'), '#!/bin/sh\nexec sleep 60\n', { mode: 0o755 });
    const folder = path.join(work, 'stop');
    mkdirSync(folder);
    const jpegs = ['beach.jpg', 'forest.jpg', 'harbour.jpg', 'meadow.jpg'];
    for (const name of jpegs) copyFileSync(path.join(originals, name), path.join(folder, name));
    await onOwnServer('stop', { binDir: slowTools }, async (slowServer, stopPage) => {
      await stopPage.goto(slowServer.url);
      await stopPage.waitForSelector('#connection[data-status=live]', { timeout: STEP_TIMEOUT_MS });
      await stopPage.fill('#path', folder);
      await stopPage.press('#path', 'Enter');
      await waitText(stopPage, '#count', /^4 images$/);
      await stopPage.click('#compress');
      // Another client's job on the same server, which this page's Stop must leave alone.
      const elsewhere = path.join(work, 'stop-elsewhere');
      mkdirSync(elsewhere);
      copyFileSync(path.join(originals, 'beach.jpg'), path.join(elsewhere, 'other.jpg'));
      const post = (route, body) => fetch(`${slowServer.url}${route}`, { method: 'POST', body: JSON.stringify(body) }).then((a) => a.json());
      const otherIds = (await post('/include', { paths: [elsewhere] })).files.map((file) => file.id);
      assert.equal((await post('/compress', { ids: otherIds })).queued, 1);
      await stopPage.waitForSelector('#stop:not([hidden])', { timeout: STEP_TIMEOUT_MS });
      await stopPage.waitForFunction(() => document.querySelector('.row .state[data-state=running]'), null, { timeout: STEP_TIMEOUT_MS });
      await shot(stopPage, 'running-light');
      const stopped = stopPage.waitForRequest((request) => request.method() === 'POST' && request.url().endsWith('/cancel'));
      await stopPage.click('#stop');
      assert.equal((await stopped).postDataJSON().ids.length, 4);
      await stopPage.waitForFunction((jpegs) => {
        const rows = [...document.querySelectorAll('.vlist-sizer .row')].filter((row) => jpegs.includes(row.querySelector('.name').textContent));
        return rows.length === 4 && rows.every((row) => row.querySelector('.state').dataset.state === 'idle');
      }, jpegs, { timeout: STEP_TIMEOUT_MS });
      await waitText(stopPage, '#toast:not([hidden]) .toast-text', /^(Finished: 0 compressed, 4 stopped\.|Stopped: )/);
      assert.ok(await stopPage.isHidden('#stop'));
      await shot(stopPage, 'stopped-light');
      const states = await serverStates(slowServer);
      assert.deepEqual(states.filter((image) => !otherIds.includes(image.id)).map((image) => image.state), Array(4).fill('idle'));
      // The other client's job still runs (or waits): only that client may stop it.
      assert.match((await serverStates(slowServer, otherIds))[0].state, /^(running|waiting)$/);
      for (const name of jpegs) assert.ok(readFileSync(path.join(folder, name)).equals(readFileSync(path.join(originals, name))), name);
      await post('/cancel', { ids: otherIds });
    });
  });

  await step('results go into an output folder made after a question; a reload and a second window show where', async () => {
    const source = path.join(work, 'to-folder');
    const results = path.join(work, 'made-results');
    mkdirSync(source);
    // A photo far larger than the screen: the comparison fits it, below 100 %.
    const pictures = await writePictures(browser, source, [
      { name: 'big.jpg', seed: 10, type: 'image/jpeg', width: 4000, height: 3000 },
      { name: 'small.png', seed: 11, type: 'image/png' },
    ]);
    await onOwnServer('out', {}, async (outServer, outPage) => {
      const secondWindow = await browser.newPage({ viewport: { width: 1280, height: 760 } });
      watch(secondWindow);
      expected = /\/browse\?/;
      try {
        await outPage.goto(outServer.url);
        await outPage.waitForSelector('#connection[data-status=live]', { timeout: STEP_TIMEOUT_MS });
        await outPage.fill('#path', source);
        await outPage.press('#path', 'Enter');
        await waitText(outPage, '#count', /^2 images$/);
        await secondWindow.goto(outServer.url);
        await waitText(secondWindow, '#count', /^2 images$/);
        await outPage.selectOption('#destination', 'folder');
        await outPage.fill('#output-dir', results);
        await outPage.click('#compress');
        await outPage.waitForSelector('#confirm[open]', { timeout: STEP_TIMEOUT_MS });
        assert.equal(await text(outPage, '.confirm-title'), 'Create the output folder?');
        await outPage.click('.confirm-yes');
        const inResults = async (page) => {
          await nextFrame(page);
          return (await rowsIn(page, results)).map(([name, state]) => `${name} ${state}`).sort();
        };
        const wanted = pictures.map((name) => `${name} done`).sort();
        await until(async () => JSON.stringify(await inResults(outPage)) === JSON.stringify(wanted), 'both results in the made folder');
        assert.deepEqual(readdirSync(results).sort(), [...pictures].sort());
        for (const name of pictures) assert.ok(readFileSync(path.join(results, name)).length < readFileSync(path.join(source, name)).length, name);
        await shot(outPage, 'output-folder-light');
        // The second window heard it from the events; a reload asks the server.
        await until(async () => JSON.stringify(await inResults(secondWindow)) === JSON.stringify(wanted), 'the second window to show the results\' folder');
        await outPage.reload();
        await waitText(outPage, '#count', /^2 images$/);
        await until(async () => JSON.stringify(await inResults(outPage)) === JSON.stringify(wanted), 'the reloaded page to show the results\' folder');
        await shot(outPage, 'output-folder-reloaded-light');
        // The big photo, compared: "fit" shows all of it, so below 100 %.
        await outPage.focus(GRID);
        await outPage.keyboard.press('Home');
        assert.equal(await cursorName(outPage), 'big.jpg');
        await outPage.keyboard.press('Enter');
        await outPage.waitForSelector('#compare[open]');
        await outPage.waitForFunction(() => [...document.querySelectorAll('#compare img')].every((img) => img.complete && img.naturalWidth > 0));
        const zoom = await zoomState(outPage);
        assert.equal(zoom.natural, 4000);
        assert.equal(await outPage.getAttribute('[data-zoom="fit"]', 'aria-pressed'), 'true');
        assert.ok(parseInt(zoom.scale, 10) < 100, `fit shows ${zoom.scale}`);
        assert.ok(zoom.width < zoom.natural);
        await shot(outPage, 'compare-large-light');
        await outPage.keyboard.press('Escape');
      } finally {
        await secondWindow.close();
      }
    });
  });

  await step('a long list shows its first rows early, then all of them, and "Compress all" means all', async () => {
    const many = path.join(work, 'many');
    mkdirSync(many);
    const total = 150;  // more than the page draws from the start of the listing
    for (let i = 0; i < total; i += 1) writeFileSync(path.join(many, `n-${String(i).padStart(3, '0')}.jpg`), 'not a picture\n');
    await onOwnServer('many', {}, async (manyServer, manyPage) => {
      expected = /\/thumbnail$/;  // a file that is no picture has none
      await fetch(`${manyServer.url}/include`, { method: 'POST', body: JSON.stringify({ paths: [many] }) });
      // The whole listing is held back: the first page of it lays out all 150 rows on its own.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await manyPage.route(/\/images$/, async (route) => { await held; await route.continue(); });
      await manyPage.goto(manyServer.url);
      await waitText(manyPage, '#count', /^150 images$/);
      assert.equal(await manyPage.textContent('.vlist-sizer .row .name'), 'n-000.jpg');
      assert.ok(await manyPage.isDisabled('#compress'), 'nothing to compress until the whole listing is in');
      release();
      await manyPage.waitForSelector('#connection[data-status=live]', { timeout: STEP_TIMEOUT_MS });
      await manyPage.focus(GRID);
      await manyPage.keyboard.press('End');
      assert.equal(await cursorName(manyPage), 'n-149.jpg');
      await manyPage.keyboard.press('Escape');  // no selection: every image
      await waitText(manyPage, '#compress', /^Compress all$/);
      const sent = manyPage.waitForRequest((request) => request.method() === 'POST' && request.url().endsWith('/compress'));
      await manyPage.click('#compress');
      assert.equal((await sent).postDataJSON().ids.length, total);
      await waitText(manyPage, '#progress-text', /^150 of 150$/);
    });
  });

  await step('a batch of more rows than a frame looks at leaves every row once, in the filtered list', async () => {
    const batchFolder = path.join(work, 'batch');
    mkdirSync(batchFolder);
    const total = 12000;  // the list looks at 10,000 changed rows a frame
    for (let i = 0; i < total; i += 1) writeFileSync(path.join(batchFolder, `b-${String(i).padStart(5, '0')}.jpg`), 'not a picture\n');
    await onOwnServer('batch', {}, async (batchServer, batchPage) => {
      expected = /\/thumbnail$/;  // a file that is no picture has none
      await fetch(`${batchServer.url}/include`, { method: 'POST', body: JSON.stringify({ paths: [batchFolder] }) });
      await batchPage.goto(batchServer.url);
      await waitText(batchPage, '#compress', /^Compress all$/);
      await batchPage.waitForSelector('#connection[data-status=live]', { timeout: STEP_TIMEOUT_MS });
      // Every row leaves the list as it is queued and comes back as it fails.
      await batchPage.selectOption('#filter', 'failed');
      await batchPage.click('#compress');
      await waitText(batchPage, '#progress-text', /^12,000 of 12,000$/);
      await batchPage.waitForFunction(([grid, rows]) => document.querySelector(grid).getAttribute('aria-rowcount') === String(rows),
        [GRID, total + 1], { timeout: STEP_TIMEOUT_MS });
      await batchPage.focus(GRID);
      await batchPage.keyboard.press('End');
      assert.equal(await cursorName(batchPage), 'b-11999.jpg');
      assert.deepEqual(new Set(Object.values(await rowStates(batchPage))), new Set(['failed']));
      // Removing them all is the last change: nothing comes after it to look at the rest.
      await batchPage.keyboard.press('Control+a');
      await batchPage.keyboard.press('Delete');
      await waitText(batchPage, '#count', /^0 images$/);
      assert.equal(await batchPage.getAttribute(GRID, 'aria-rowcount'), '1');
    });
  });

  await step('50 rounds of 20 jobs that fail at once never leave one waiting', async () => {
    // Files that are no images, and files that are gone by the time their job starts.
    const bad = path.join(work, 'bad');
    mkdirSync(bad);
    const junk = Array.from({ length: 17 }, (_, i) => path.join(bad, `not-an-image-${i}.${i % 2 ? 'png' : 'jpg'}`));
    const vanishing = Array.from({ length: 3 }, (_, i) => path.join(bad, `deleted-${i}.png`));
    for (const file of junk) writeFileSync(file, 'plain text, not a picture\n');
    expected = /\/thumbnail$/;  // a file that is no picture has none
    await onOwnServer('rounds', {}, async (roundsServer, rounds) => {
      await rounds.goto(roundsServer.url);
      await rounds.waitForSelector('#connection[data-status=live]', { timeout: STEP_TIMEOUT_MS });
      for (const file of vanishing) writeFileSync(file, '\x89PNG\r\n\x1a\n');
      await rounds.fill('#path', bad);
      await rounds.press('#path', 'Enter');
      await waitText(rounds, '#count', /^20 images$/);
      for (const file of vanishing) rmSync(file);
      // Each round compresses the 20 failed images again; its end is the notice that the run ended,
      // which a state stuck in "waiting" would never let come.
      for (let round = 1; round <= 50; round += 1) {
        await rounds.evaluate(() => { document.querySelector('#toast').hidden = true; });
        await rounds.click('#compress');
        try {
          await waitText(rounds, '#toast:not([hidden]) .toast-text', /^Finished: 0 compressed, 20 failed\.$/);
          assert.equal(await text(rounds, '#progress-text'), '20 of 20');
        } catch (error) {
          const shown = await text(rounds, '#progress-text');
          const server = await (await fetch(`${roundsServer.url}/state`)).json();
          await shot(rounds, 'stuck-state');
          assert.fail(`round ${round}: the page shows "${shown}" while the server says ${JSON.stringify(server.images.map((i) => i.state))} (${error.message})`);
        }
        const states = (await (await fetch(`${roundsServer.url}/state`)).json()).images.map((image) => image.state);
        assert.deepEqual(states, Array(20).fill('failed'), `round ${round}`);
      }
      await shot(rounds, 'failures-light');
    });
  });
} finally {
  await browser.close();
  await server.stop();
}
assert.deepEqual(problems, []);
console.log(`all steps passed; screenshots in ${env.screenshots}`);
