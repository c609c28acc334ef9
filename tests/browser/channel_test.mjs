// The event channel's catch-up rules (src/app/web/assets/page/channel.js) against a scripted
// socket: which events are applied after a (re)connection, and when the page must sync again.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sockets = [];
class ScriptedSocket {
  static OPEN = 1;
  constructor(url) {
    this.url = url;
    this.readyState = ScriptedSocket.OPEN;
    this.sent = [];
    sockets.push(this);
  }
  send(text) { this.sent.push(text); }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
  receive(data) { this.onmessage({ data: typeof data === 'string' ? data : JSON.stringify(data) }); }
}
globalThis.WebSocket = ScriptedSocket;
globalThis.location = { host: '127.0.0.1:8080' };

const { EventChannel } = await import(pathToFileURL(path.join(here, '../../src/app/web/assets/page/channel.js')));
const event = (seq, id = String(seq)) => ({ kind: 'COMPRESS_START', payload: { id }, seq });
const settle = () => new Promise((resolve) => setImmediate(resolve));

const cases = [
  {
    what: 'events kept during the sync are applied only above the seq of /state, in order',
    stateSeq: 5,
    before: [event(4), event(5), event(6)],
    after: [event(7), event(8)],
    applied: [6, 7, 8],
    resyncs: 0,
  },
  {
    what: 'a gap in the numbers while connected means lost events: sync again',
    stateSeq: 2,
    before: [],
    after: [event(3), event(5)],
    applied: [3],
    resyncs: 1,
  },
  {
    what: 'a lower number means a new server process: sync again',
    stateSeq: 9,
    before: [],
    after: [event(10), event(1)],
    applied: [10],
    resyncs: 1,
  },
  {
    what: 'batched messages: arrays of events, kept during the sync and after it, in order',
    stateSeq: 5,
    before: [[event(4), event(5)], [event(6)]],
    after: [[event(7), event(8), event(9)], event(10)],
    applied: [6, 7, 8, 9, 10],
    messages: [[6], [7, 8, 9], [10]],
    resyncs: 0,
  },
  {
    what: 'a gap inside a batched message: the events before it are applied, then sync again',
    stateSeq: 2,
    before: [],
    after: [[event(3), event(4), event(6), event(7)]],
    applied: [3, 4],
    resyncs: 1,
  },
  {
    what: 'an event already reflected by /state that arrives late is a repeat: sync again rather than guess',
    stateSeq: 3,
    before: [],
    after: [event(4), event(4)],
    applied: [4],
    resyncs: 1,
  },
];

for (const c of cases) {
  sockets.length = 0;
  const applied = [];
  const messages = [];  // the numbers of each call's events
  const statuses = [];
  let syncs = 0;
  const channel = new EventChannel({
    onSync: async () => { syncs += 1; return c.stateSeq; },
    onEvents: (events) => {
      messages.push(events.map((e) => e.seq));
      applied.push(...events.map((e) => e.seq));
    },
    onStatus: (status) => statuses.push(status),
  });
  channel.start();
  const socket = sockets.at(-1);
  socket.onopen();
  assert.deepEqual(socket.sent, ['.'], c.what);
  for (const message of c.before) socket.receive(message);  // may arrive before the echo too
  socket.receive('.');
  await settle();
  for (const message of c.after) socket.receive(message);
  await settle();
  assert.deepEqual(applied, c.applied, c.what);
  // The events of one message are handed on together, to be shown in one update.
  if (c.messages) assert.deepEqual(messages, c.messages, c.what);
  assert.equal(syncs, 1, c.what);
  assert.equal(statuses.filter((s) => s === 'lost').length, c.resyncs, c.what);
  assert.equal(socket.readyState === 3, c.resyncs > 0, c.what);
  channel.socket = null;  // no reconnection after the case
  console.log(`ok - ${c.what}`);
}
process.exit(0);
