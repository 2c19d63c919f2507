// The workbench's streaming forwarders from headless Chromium: a WebSocket through
// /api/forward-ws to a node ws echo target and an EventSource through /api/forward-sse to the
// workbench's own SSE echo, each prepared with a POST to /api/forward as the page does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { bin, root, freePort, waitForPort, launchChromium } from './support.mjs';

let work, wb, target, targetPort, port, context, page;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-streams-'));
  target = spawn('node', [path.join(root, 'tests', 'e2e', 'peers', 'ws_node_echo_server.js')],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: target.stdout }).once('line', resolve);
    target.once('exit', () => reject(new Error('echo target exited')));
  });
  targetPort = Number(line.split(' ')[1]);
  port = await freePort();
  wb = spawn(bin, ['lumbra', '--host', '127.0.0.1', '--port', String(port), '--log-file', path.join(work, 'l.log'),
    '--stdout-log=false'], { cwd: work, stdio: 'ignore' });
  await waitForPort(port);
  context = await launchChromium(path.join(work, 'profile'));
  page = context.pages()[0] || await context.newPage();
  await page.goto(`http://127.0.0.1:${port}/api/mode`);
});

after(async () => {
  if (context) await context.close();
  if (wb) wb.kill('SIGTERM');
  if (target) target.kill('SIGTERM');
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('a WebSocket through /api/forward-ws reaches a node ws target', async () => {
  const got = await page.evaluate(async (targetUrl) => {
    const fd = new FormData();
    fd.append('method', 'WS');
    fd.append('url', targetUrl);
    const prep = await (await fetch('/api/forward', { method: 'POST', body: fd })).json();
    const ws = new WebSocket(`ws://${location.host}/api/forward-ws?connect_id=${prep.connect_id}`);
    ws.binaryType = 'arraybuffer';
    const queue = [];
    const waiting = [];
    ws.onmessage = (e) => (waiting.length ? waiting.shift()(e.data) : queue.push(e.data));
    const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
    const closed = new Promise((r) => { ws.onclose = (e) => r(e.code); });
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    const hello = JSON.parse(await next());
    ws.send('from chromium');
    const text = await next();
    ws.send(new Uint8Array([0, 1, 255]));
    const bin = Array.from(new Uint8Array(await next()));
    ws.close(1000, 'done');
    return { prep, hello, text, bin, code: await closed };
  }, `ws://127.0.0.1:${targetPort}/echo`);
  assert.equal(got.prep.code, 0);
  assert.match(got.prep.connect_id, /^[A-Za-z0-9]{32}$/);
  assert.equal(got.hello.type, 'headers');
  assert.deepEqual(got.hello.headers.Upgrade, ['websocket']);
  assert.equal(got.text, 'from chromium');
  assert.deepEqual(got.bin, [0, 1, 255]);
  assert.equal(got.code, 1000);
});

test('an EventSource through /api/forward-sse gets the headers event, then the events', async () => {
  const got = await page.evaluate(async (echoUrl) => {
    const fd = new FormData();
    fd.append('method', 'SSE');
    fd.append('url', echoUrl);
    const prep = await (await fetch('/api/forward', { method: 'POST', body: fd })).json();
    const es = new EventSource(`/api/forward-sse?connect_id=${prep.connect_id}`);
    const events = [];
    return await new Promise((resolve) => {
      const timer = setTimeout(() => { es.close(); resolve({ events, timeout: true }); }, 15000);
      const take = (e) => {
        events.push({ type: e.type, id: e.lastEventId, data: e.data });
        if (events.length === 4) {
          clearTimeout(timer);
          es.close();
          resolve({ events });
        }
      };
      for (const t of ['x-lumbra-headers', 'zorva', 'message']) es.addEventListener(t, take);
    });
  }, `http://127.0.0.1:${port}/api/sse/echo?X-Response-Sse-Count=3&X-Response-Sleep=20`);
  assert.ok(!got.timeout, JSON.stringify(got.events));
  assert.deepEqual(got.events.map((e) => e.type), ['x-lumbra-headers', 'zorva', 'message', 'zorva']);
  assert.deepEqual(JSON.parse(got.events[0].data)['Content-Type'], ['text/event-stream']);
  assert.deepEqual(got.events.slice(1).map((e) => e.id), ['0', '1', '2']);
  assert.equal(JSON.parse(got.events[3].data).sse_index, 3);
});
