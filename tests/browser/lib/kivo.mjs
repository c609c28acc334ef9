// Starts the real kivo binary on a free loopback port, and drives Debian's chromium.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const env = {
  binary: process.env.KIVO_BINARY,
  tools: process.env.KIVO_TOOLS_DIR,
  driver: process.env.KIVO_BROWSER_DRIVER,  // the folder holding node_modules/playwright-core
  screenshots: process.env.KIVO_SCREENSHOTS,
  chromium: process.env.KIVO_CHROMIUM || '/usr/bin/chromium',
};

export function playwright() {
  return createRequire(path.join(env.driver, 'package.json'))('playwright-core');
}

export function tempDir(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Resolves once `text` has been written to the stream, or rejects after timeoutMs.
function waitForOutput(child, pattern, timeoutMs) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`kivo did not log ${pattern} within ${timeoutMs} ms:\n${seen}`)), timeoutMs);
    const onData = (chunk) => {
      seen += chunk;
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        child.stdout.off('data', onData);
        resolve(match);
      }
    };
    child.stdout.on('data', onData);
    child.on('exit', (code) => reject(new Error(`kivo exited with ${code}:\n${seen}`)));
  });
}

export class KivoServer {
  // port 0 lets the system choose; a later server may take the same port again.
  static async start({ cacheDir, port = 0, cwd, binDir = env.tools }) {
    const child = spawn(env.binary, ['-port', String(port), '-binDir', binDir, '-cacheDir', cacheDir], {
      cwd, stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const match = await waitForOutput(child, /listening on \S+:(\d+)/, 15000);
    const server = new KivoServer(child, Number(match[1]));
    server.stderr = () => stderr;
    process.on('exit', () => child.kill('SIGKILL'));
    return server;
  }

  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
  }

  stop() {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve(this.child.exitCode);
      this.child.once('exit', (code) => resolve(code));
      this.child.kill('SIGTERM');
    });
  }
}
