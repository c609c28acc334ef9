// Holds COUNT idle WebSocket connections to ws://ADDRESS/ws open. Each one sends "." once and
// waits for the answer, so that the server is serving all of them; then prints "idle COUNT" and
// stays until killed. Usage: node ws_idle_clients.mjs ADDRESS COUNT
// Environment: WS_MODULE_DIR (a folder holding node_modules/ws).
import { createRequire } from 'node:module';

const require = createRequire(`${process.env.WS_MODULE_DIR}/`);
const WebSocket = require('ws');
const [address, count] = [process.argv[2], Number(process.argv[3])];

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${address}/ws`, { origin: 'http://localhost', perMessageDeflate: false });
    ws.on('error', reject);
    ws.on('open', () => ws.send('.'));
    ws.once('message', () => resolve(ws));
  });
}

const held = [];
for (let i = 0; i < count; i += 50) {
  const batch = [];
  for (let k = i; k < Math.min(count, i + 50); k++) batch.push(open());
  held.push(...(await Promise.all(batch)));
}
console.log(`idle ${held.length}`);
setInterval(() => {}, 1 << 30);
