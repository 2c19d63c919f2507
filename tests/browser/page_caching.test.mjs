// The embedded pages in a real browser: a first visit gets every file compressed, a second
// visit in the same profile revalidates them (304, no bodies) or takes them from the cache,
// and the page still comes up working from those copies.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, freePort, waitForPort, launchChromium } from './support.mjs';

let work, procs = [], context, agentBase, wbBase;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-page-caching-'));
  const agentPort = await freePort();
  const wbPort = await freePort();
  procs.push(spawn(bin, ['server', '-p', String(agentPort), '--host', '127.0.0.1'], { cwd: work, stdio: 'ignore' }));
  procs.push(spawn(bin, ['lumbra', '--host', '127.0.0.1', '--port', String(wbPort), '--log-file', path.join(work, 'l.log'),
    '--stdout-log=false'], { cwd: work, stdio: 'ignore' }));
  await waitForPort(agentPort);
  await waitForPort(wbPort);
  agentBase = `http://127.0.0.1:${agentPort}`;
  wbBase = `http://127.0.0.1:${wbPort}`;
  context = await launchChromium(path.join(work, 'profile'));
});

after(async () => {
  if (context) await context.close();
  for (const p of procs) p.kill('SIGTERM');
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Loads url in a new tab until ready() holds; returns what came over the wire per URL:
// the status on the wire (304 for a revalidated copy), the content coding, whether the
// cache answered, and the bytes received.
async function visit(url, ready, expected = []) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const byId = new Map();
  const entry = (id) => byId.get(id) || byId.set(id, { bytes: 0 }).get(id);
  cdp.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).wire = e.statusCode; });
  cdp.on('Network.responseReceived', (e) => {
    const h = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    Object.assign(entry(e.requestId), { url: e.response.url, status: e.response.status, coding: h['content-encoding'] || '',
      cached: !!(e.response.fromDiskCache || e.response.fromMemoryCache) });
  });
  cdp.on('Network.loadingFinished', (e) => Object.assign(entry(e.requestId), { bytes: e.encodedDataLength, done: true }));
  await page.goto(url);
  await page.waitForFunction(ready, null, { timeout: 15000 });
  await page.waitForLoadState('load');
  // The icon is fetched after the page has loaded: wait (bounded) for what is expected.
  const finished = () => expected.every((p) => [...byId.values()].some((v) => v.done && v.url && new URL(v.url).pathname === p));
  for (let i = 0; i < 100 && !finished(); i++) await new Promise((r) => { setTimeout(r, 50); });
  await page.close();
  return [...byId.values()].filter((v) => v.url && !v.url.includes('/api/'));
}

// The pages' own data calls (the agent console's deploy history, the workbench's mode) are
// not embedded files.
const isDataCall = (v) => {
  const p = new URL(v.url).pathname;
  return p === '/deploys' || p.includes('/api/');
};

async function firstAndRepeat(url, ready, files) {
  // The icon is fetched once per site: on the first page, not on the next ones.
  const first = (await visit(url, ready, files)).filter((v) => !isDataCall(v));
  assert.deepEqual(first.map((v) => new URL(v.url).pathname).sort(), [...files].sort());
  for (const v of first) {
    assert.equal(v.status, 200, v.url);
    assert.equal(v.coding, 'br', `${v.url} sent as brotli`);
  }
  const repeat = (await visit(url, ready)).filter((v) => !isDataCall(v));
  // The browser may not ask for the icon again at all.
  const page = (p) => !p.endsWith('/favicon.ico');
  assert.deepEqual(repeat.map((v) => new URL(v.url).pathname).filter(page).sort(), files.filter(page).sort());
  for (const v of repeat) {
    assert.ok(v.cached || v.wire === 304, `${v.url}: wire status ${v.wire}, cached ${v.cached}`);
    assert.ok(v.bytes < 1000, `${v.url}: ${v.bytes} bytes on a repeat visit`);
  }
}

test('the agent console: its libraries compressed, then revalidated', async () => {
  await firstAndRepeat(`${agentBase}/`, () => !!document.querySelector('#app')?.__vue_app__ && !!document.querySelector('.el-card'),
    ['/', '/static/css/elment-plus.css', '/static/js/axios.min.js', '/static/js/vue.global.prod.js',
      '/static/js/elment-plus.full.min.js', '/static/favicon.ico']);
});

test('the workbench pages: compressed, then revalidated', async () => {
  await firstAndRepeat(`${wbBase}/`, () => document.body?.dataset.ready === '1', ['/', '/favicon.ico']);
  await firstAndRepeat(`${wbBase}/tool/`, () => document.body?.dataset.ready === 'true', ['/tool/']);
  await firstAndRepeat(`${wbBase}/mock/`, () => /RUNNING|STOPPED/.test(document.getElementById('status')?.textContent || ''),
    ['/mock/']);
});
