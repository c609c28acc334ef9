// The API reference as the tools of other front-end developers read it: @apidevtools/swagger-parser
// validates it against the OpenAPI 3.1 schema and @redocly/cli lints it with its recommended
// rules. A complaint of either (an error; warnings are printed) fails the test. Both are pinned in
// package-lock.json and installed into the build folder with the browser driver.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const driver = process.env.KIVO_BROWSER_DRIVER;
const document = process.env.KIVO_OPENAPI;
assert.ok(driver && document, 'KIVO_BROWSER_DRIVER and KIVO_OPENAPI must be set');
const require = createRequire(path.join(driver, 'package.json'));

const { default: SwaggerParser } = await import(pathToFileURL(require.resolve('@apidevtools/swagger-parser')).href);
// validate() resolves every $ref and checks the document against the OpenAPI 3.1 schema.
const api = await SwaggerParser.validate(document);
assert.equal(api.openapi.slice(0, 4), '3.1.');
console.log(`swagger-parser: ${document} is valid (${Object.keys(api.paths).length} paths)`);

const cli = path.join(path.dirname(require.resolve('@redocly/cli/package.json')), 'bin', 'cli.js');
const lint = spawnSync(process.execPath, [cli, 'lint', document, '--format=stylish'], {
  encoding: 'utf8',
  // No telemetry, no update check: the test talks to nobody.
  env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true', NO_COLOR: '1' },
  timeout: 120000,
});
process.stdout.write(lint.stdout);
process.stderr.write(lint.stderr);
assert.equal(lint.status, 0, '@redocly/cli lint found errors');
console.log('redocly lint: no errors');
