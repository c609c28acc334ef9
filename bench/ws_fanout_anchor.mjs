// The anchor of the fan-out benchmark: a minimal broadcaster on the npm package ws doing the
// same work as kivo's event channel: answers "." with ".", and on "go N" sends N envelopes of
// the same shapes to every client. Environment: WS_MODULE_DIR (holding node_modules/ws).
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const require = createRequire(`${process.env.WS_MODULE_DIR}/`);
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('connection', (ws) => {
  ws.on('message', (data) => {
    if (data.length === 1 && data[0] === 0x2e) ws.send('.');
  });
});
server.on('listening', () => process.stderr.write(`ready 127.0.0.1:${server.address().port}\n`));

function envelope(i) {
  const id = String(i);
  switch ((i - 1) % 3) {
    case 0: return { kind: 'COMPRESS_START', payload: { id } };
    case 1: return { kind: 'COMPRESS_SUCCESS', payload: { compressed_size: 0, id } };
    default: return { kind: 'COMPRESS_FAILED', payload: { error: 'COMPRESS_LARGER', id } };
  }
}

createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, count] = line.split(' ');
  if (command !== 'go') return;
  for (let i = 1; i <= Number(count); i++) {
    const text = JSON.stringify(envelope(i));
    for (const client of server.clients) client.send(text);
  }
  process.stderr.write(`sent ${count}\n`);
});
