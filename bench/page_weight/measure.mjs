// Weight and load time of every embedded page in headless Chromium: bytes received on a first
// visit (empty cache) and on a repeat visit (same browser profile, a new navigation), and the
// time from navigation start until the page is interactive, by the page's own clock.
// Run through bench/page_weight/run. Environment: BINS="label=/path/kestrove ..." (one
// measurement per binary, side by side), RUNS (visits per page, median reported).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../../tests/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const runs = Number(process.env.RUNS || 5);
const bins = (process.env.BINS || '').split(/\s+/).filter(Boolean).map((b) => {
  const eq = b.indexOf('=');
  return { label: b.slice(0, eq), bin: b.slice(eq + 1) };
});

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((r) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); r(true); });
      c.on('error', () => r(false));
    });
    if (ok) return;
    await new Promise((r) => { setTimeout(r, 50); });
  }
  throw new Error(`port ${port} did not open`);
}

// Each page and the moment it counts as interactive: its script has run and its first view
// is on screen (the console's Vue app mounted, the mock console's status known).
const pages = [
  { service: 'agent', name: 'agent console /', path: '/',
    ready: () => !!document.querySelector('#app')?.__vue_app__ && !!document.querySelector('.el-card') },
  { service: 'workbench', name: 'workbench client /', path: '/', ready: () => document.body?.dataset.ready === '1' },
  { service: 'workbench', name: 'tool page /tool/', path: '/tool/', ready: () => document.body?.dataset.ready === 'true' },
  { service: 'workbench', name: 'mock console /mock/', path: '/mock/',
    ready: () => /RUNNING|STOPPED/.test(document.getElementById('status')?.textContent || '') },
];

// One navigation: the bytes the browser received for it (status lines, headers and bodies
// as they came over the wire, 0 for what the cache answered), what it fetched, and when the
// page became interactive.
async function visit(context, url, ready, link) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  if (link) {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: link.rttMs,
      downloadThroughput: link.mbit * 125000, uploadThroughput: link.mbit * 125000 });
  }
  const received = new Map();
  const seen = [];
  const wire = new Map(); // the status that came over the wire (304 for a revalidated copy)
  cdp.on('Network.responseReceivedExtraInfo', (e) => { wire.set(e.requestId, e.statusCode); });
  cdp.on('Network.responseReceived', (e) => {
    const enc = e.response.headers['content-encoding'] || e.response.headers['Content-Encoding'] || '-';
    seen.push({ id: e.requestId, url: e.response.url, status: e.response.status,
      cached: e.response.fromDiskCache || e.response.fromMemoryCache || false, enc });
  });
  cdp.on('Network.loadingFinished', (e) => { received.set(e.requestId, e.encodedDataLength); });
  cdp.on('Network.requestServedFromCache', (e) => { received.set(e.requestId, 0); });
  await page.goto(url, { waitUntil: 'commit' });
  const t = await page.waitForFunction(ready, null, { polling: 'raf', timeout: 30000 }).then(() => page.evaluate(() => performance.now()));
  // Requests still running (the icon) finish before the page is closed.
  await page.waitForLoadState('load');
  await new Promise((r) => { setTimeout(r, 100); });
  const nav = await page.evaluate(() => performance.getEntriesByType('navigation')[0].toJSON());
  await page.close();
  for (const v of seen) v.status = wire.get(v.id) || v.status;
  let bytes = 0;
  for (const v of received.values()) bytes += v;
  return { bytes, interactive: t, dcl: nav.domContentLoadedEventEnd, seen };
}

async function measure({ label, bin }, browser, link) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-page-weight-'));
  const agentPort = await freePort();
  const wbPort = await freePort();
  const procs = [
    spawn(bin, ['server', '-p', String(agentPort), '--host', '127.0.0.1'], { cwd: work, stdio: 'ignore' }),
    spawn(bin, ['lumbra', '--host', '127.0.0.1', '--port', String(wbPort), '--log-file', path.join(work, 'l.log'),
      '--log-level', 'error', '--stdout-log=false'], { cwd: work, stdio: 'ignore' }),
  ];
  const rows = [];
  try {
    await waitPort(agentPort);
    await waitPort(wbPort);
    const base = { agent: `http://127.0.0.1:${agentPort}`, workbench: `http://127.0.0.1:${wbPort}` };
    for (const p of pages) {
      const url = base[p.service] + p.path;
      const first = [];
      const repeat = [];
      let detail;
      for (let i = 0; i < runs + 1; i++) {
        const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
        const a = await visit(context, url, p.ready, link);
        const b = await visit(context, url, p.ready, link);
        await context.close();
        if (i === 0) continue; // the first round warms the browser and the server up
        first.push(a);
        repeat.push(b);
        detail = { first: a.seen, repeat: b.seen };
      }
      rows.push({ label, page: p.name, firstBytes: median(first.map((v) => v.bytes)), repeatBytes: median(repeat.map((v) => v.bytes)),
        firstReady: median(first.map((v) => v.interactive)), repeatReady: median(repeat.map((v) => v.interactive)), detail });
    }
  } finally {
    for (const p of procs) p.kill('SIGTERM');
    await Promise.all(procs.map((p) => new Promise((r) => { if (p.exitCode !== null) r(); else p.on('exit', r); })));
    fs.rmSync(work, { recursive: true, force: true });
  }
  return rows;
}

// LINK="MBIT RTT_MS" emulates a slower network than loopback (e.g. LINK="10 40"), where
// the bytes show in the load time.
const link = process.env.LINK ? (([mbit, rttMs]) => ({ mbit: Number(mbit), rttMs: Number(rttMs) }))(process.env.LINK.split(/\s+/)) : null;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking'] });
const all = [];
try {
  for (const b of bins) all.push(...await measure(b, browser, link));
} finally {
  await browser.close();
}

const kb = (n) => `${(n / 1000).toFixed(1)} kB`;
const msf = (n) => `${n.toFixed(0)} ms`;
console.log(link ? `network: ${link.mbit} Mbit/s each way, ${link.rttMs} ms round trip (emulated)` : 'network: loopback');
console.log(`median of ${runs} visits per page; kB = 1000 bytes received (headers included); goals: first visit < 450 kB, repeat visit < 10 kB, interactive < 1000 ms`);
console.log('');
console.log('| page | build | first visit | repeat visit | interactive, first | interactive, repeat |');
console.log('|---|---|---|---|---|---|');
for (const r of all) console.log(`| ${r.page} | ${r.label} | ${kb(r.firstBytes)} | ${kb(r.repeatBytes)} | ${msf(r.firstReady)} | ${msf(r.repeatReady)} |`);
if (process.env.VERBOSE) {
  for (const r of all) {
    console.log(`\n${r.label} ${r.page}`);
    for (const k of ['first', 'repeat']) {
      for (const s of r.detail[k]) console.log(`  ${k.padEnd(6)} ${s.status} ${s.cached ? 'cache' : 'net  '} ${s.enc.padEnd(5)} ${s.url}`);
    }
  }
}
