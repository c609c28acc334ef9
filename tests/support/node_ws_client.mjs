// A client of the event channel on Node.js's own WebSocket (node --experimental-websocket):
// connects with a loopback Origin, sends ".", prints every message it receives as one line
// "message <text>", and closes after `count` messages besides the answer to its full stop. With a
// PROTOCOL (kivo.v2) it offers that sub-protocol and prints the one the server accepted.
// Usage: node --experimental-websocket node_ws_client.mjs PORT COUNT [PROTOCOL]
const [port, count, protocol] = [process.argv[2], Number(process.argv[3]), process.argv[4]];
const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, {
  headers: { Origin: 'http://localhost:5173' },
  ...(protocol ? { protocols: [protocol] } : {}),
});
let received = 0;
ws.onopen = () => {
  console.log(protocol ? `open ${ws.protocol}` : 'open');
  ws.send('.');
};
ws.onmessage = (event) => {
  console.log(`message ${typeof event.data === 'string' ? event.data : '<binary>'}`);
  if (received++ === count) ws.close();
};
ws.onerror = (event) => console.log(`error ${event.message}`);
ws.onclose = () => console.log('closed');
