// Drives one fan-out round: starts a broadcaster (the command line after the options), connects
// CLIENTS WebSocket clients to it, asks it for EVENTS events and waits until every client has
// received all of them, in order. Prints one line: the delivery rate in messages per second, the
// broadcaster's resident peak in KiB and the processor time it used, in seconds (its own work,
// which other programs on the machine do not inflate as much as they do the rate).
// Environment: WS_MODULE_DIR (a folder holding node_modules/ws), CLIENTS, EVENTS, SERVER_LOG,
// CLK_TCK (clock ticks per second, as getconf CLK_TCK prints them).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { openSync, readFileSync } from 'node:fs';

const require = createRequire(`${process.env.WS_MODULE_DIR}/`);
const WebSocket = require('ws');
const clients = Number(process.env.CLIENTS ?? 200);
const events = Number(process.env.EVENTS ?? 10000);
const [command, ...args] = process.argv.slice(2);

const log = openSync(process.env.SERVER_LOG ?? '/dev/null', 'w');
const server = spawn(command, args, { stdio: ['pipe', log, 'pipe'] });
const address = await new Promise((resolve, reject) => {
  let text = '';
  server.stderr.on('data', (chunk) => {
    text += chunk;
    const ready = /ready (\S+)\n/.exec(text);
    if (ready) resolve(ready[1]);
  });
  server.on('exit', (code) => reject(new Error(`broadcaster ended with ${code}: ${text}`)));
});

function memoryKiB(field) {
  const status = readFileSync(`/proc/${server.pid}/status`, 'utf8');
  return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(status)[1]);
}

// One client: counts the events and checks that their IDs come one after the other.
function connect() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${address}/ws`, { origin: 'http://localhost', perMessageDeflate: false });
    const client = { ws, next: 1, received: 0, done: null };
    client.finished = new Promise((done) => { client.done = done; });
    ws.on('open', () => resolve(client));
    ws.on('error', reject);
    ws.on('message', (data) => {
      const text = data.toString();
      if (text === '.') return;
      const at = text.indexOf('"id":"') + 6;
      const id = Number(text.slice(at, text.indexOf('"', at)));
      if (id !== client.next) {
        console.error(`out of order: got ${id}, expected ${client.next}`);
        process.exit(1);
      }
      client.next++;
      if (++client.received === events) client.done();
    });
  });
}

const connected = [];
for (let i = 0; i < clients; i++) connected.push(await connect());
// Every connection is served once a full stop comes back on it.
await Promise.all(connected.map((c) => new Promise((resolve) => {
  c.ws.once('message', function first(data) { if (data.toString() === '.') resolve(); });
  c.ws.send('.');
})));
// User and system time in seconds, fields 14 and 15 of /proc/PID/stat (after the command name).
function cpuSeconds() {
  const stat = readFileSync(`/proc/${server.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / Number(process.env.CLK_TCK ?? 100);
}

const cpuBefore = cpuSeconds();
const start = process.hrtime.bigint();
server.stdin.write(`go ${events}\n`);
await Promise.all(connected.map((c) => c.finished));
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`${(clients * events) / seconds} ${memoryKiB('VmHWM')} ${cpuSeconds() - cpuBefore}`);
for (const c of connected) c.ws.terminate();
server.kill('SIGKILL');
process.exit(0);
