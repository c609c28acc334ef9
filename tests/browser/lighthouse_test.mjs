// Lighthouse's accessibility audit of the page, in Debian's headless chromium against the real
// kivo binary, with a list of real pictures on screen: prints the score and every audit that did
// not pass, and fails below 100. Lighthouse is pinned in package-lock.json and installed with the
// browser driver; it talks to nobody but the local browser and server.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { env, KivoServer, playwright, tempDir } from './lib/kivo.mjs';
import { writePictures } from './lib/pictures.mjs';

const require = createRequire(path.join(env.driver, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { default: lighthouse } = await load('lighthouse');
const chromeLauncher = await load('chrome-launcher');

const work = tempDir('kivo-lighthouse-');
const photos = path.join(work, 'photos');
const profile = path.join(work, 'profile');
for (const dir of [photos, profile]) mkdirSync(dir);
const { chromium } = playwright();
const drawing = await chromium.launch({ executablePath: env.chromium, headless: true, args: ['--no-sandbox'] });
await writePictures(drawing, photos, [
  { name: 'beach.jpg', seed: 1, type: 'image/jpeg' },
  { name: 'chart.png', seed: 5, type: 'image/png' },
  { name: 'forest.jpg', seed: 2, type: 'image/jpeg' },
]);
await drawing.close();

const server = await KivoServer.start({ cacheDir: path.join(work, 'cache'), cwd: work });
const chrome = await chromeLauncher.launch({
  chromePath: env.chromium,
  chromeFlags: ['--headless=new', '--no-sandbox', '--disable-gpu'],
  userDataDir: profile,
});
try {
  const added = await fetch(`${server.url}/include`, { method: 'POST', body: JSON.stringify({ paths: [photos] }) }).then((a) => a.json());
  assert.equal(added.files.length, 3);
  for (const colorScheme of ['light', 'dark']) {
    const { lhr } = await lighthouse(server.url, { port: chrome.port, logLevel: 'error', output: 'json' }, {
      extends: 'lighthouse:default',
      settings: {
        onlyCategories: ['accessibility'],
        formFactor: 'desktop',
        screenEmulation: { mobile: false, width: 1280, height: 760, deviceScaleFactor: 1, disabled: false },
        emulatedUserAgent: false,
        throttlingMethod: 'provided',
        emulatedMediaFeatures: [{ name: 'prefers-color-scheme', value: colorScheme }],
      },
    });
    assert.deepEqual(lhr.runtimeError ?? null, null, 'lighthouse could not audit the page');
    const category = lhr.categories.accessibility;
    const applied = category.auditRefs.filter((ref) => lhr.audits[ref.id].score !== null);
    assert.ok(applied.length >= 10, `only ${applied.length} accessibility audits applied to the page`);
    const failed = category.auditRefs
      .map((ref) => lhr.audits[ref.id])
      .filter((audit) => audit.score !== null && audit.score < 1)
      .map((audit) => `${audit.id}: ${audit.title} ${(audit.details?.items ?? []).slice(0, 3).map((item) => item.node?.snippet ?? '').join(' ')}`);
    const score = Math.round(category.score * 100);
    console.log(`lighthouse accessibility (${colorScheme}): ${score}   (goal 100)`);
    for (const line of failed) console.log(`  not passed: ${line}`);
    assert.equal(score, 100, `lighthouse accessibility in ${colorScheme}`);
  }
} finally {
  await chrome.kill();
  await server.stop();
}
