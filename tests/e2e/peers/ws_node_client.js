// Exchanges messages with an echo server built on our WebSocket layer and prints one line
// per check ("ok ..." or "FAIL ..."), then "N failures".
const WebSocket = require('ws');

const url = process.argv[2];
const compress = process.argv.includes('--compress');
let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok' : 'FAIL'} ${what}`);
  if (!ok) failures++;
}

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: compress ? { threshold: 0 } : false, maxPayload: 0 });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

function next(ws) {
  return new Promise((resolve) => ws.once('message', (data, isBinary) => resolve({ data, isBinary })));
}

async function roundTrip(ws, payload, binary, name) {
  const p = next(ws);
  ws.send(payload, { binary });
  const m = await p;
  const want = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  check(m.isBinary === binary && Buffer.compare(m.data, want) === 0, `${name} (${want.length} bytes)`);
}

(async () => {
  const ws = await open();
  check((ws.extensions || '').includes('permessage-deflate') === compress, `compression negotiated: "${ws.extensions}"`);
  await roundTrip(ws, 'hello, 世界', false, 'text');
  await roundTrip(ws, Buffer.from([...Array(256).keys()]), true, 'binary');
  await roundTrip(ws, '', false, 'empty text');
  await roundTrip(ws, Buffer.alloc(0), true, 'empty binary');

  // Fragmented: three frames of one message.
  const parts = ['frag-one|', 'frag-two|'.repeat(1000), 'frag-three'];
  const fragP = next(ws);
  ws.send(parts[0], { fin: false, binary: false });
  ws.send(parts[1], { fin: false, binary: false });
  ws.send(parts[2], { fin: true, binary: false });
  const frag = await fragP;
  check(!frag.isBinary && frag.data.toString() === parts.join(''), 'fragmented text');

  const large = Buffer.alloc(5 << 20);
  for (let i = 0; i < large.length; i++) large[i] = 97 + ((i * 7919) % 16);
  await roundTrip(ws, large, true, 'large binary');

  const pong = new Promise((resolve) => ws.once('pong', (d) => resolve(d.toString())));
  ws.ping('are-you-there');
  check((await pong) === 'are-you-there', 'pong answers ping');

  // The server closes with a code and reason.
  const closed = new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  ws.send('close-me:4003:server reason');
  const c = await closed;
  check(c.code === 4003 && c.reason === 'server reason', `server close ${c.code} "${c.reason}"`);

  // We close with a code and reason; the server answers with the same code.
  const ws2 = await open();
  const closed2 = new Promise((resolve) => ws2.once('close', (code) => resolve(code)));
  ws2.close(4004, 'bye');
  const code2 = await closed2;
  check(code2 === 4004, `client close answered with ${code2}`);
  console.log(`${failures} failures`);
  process.exit(failures ? 1 : 0);
})().catch((e) => {
  console.log(`FAIL ${e.message}`);
  process.exit(1);
});
