// Measures the client page; run through bench/client_page/run.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const require = createRequire(new URL('../../tests/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const runs = Number(process.env.RUNS || 10);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitPort(port) {
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((r) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); r(true); });
      c.on('error', () => r(false));
    });
    if (ok) return;
    await new Promise((r) => { setTimeout(r, 50); });
  }
  throw new Error(`port ${port} did not open`);
}

// A 5 MiB JSON document: an object with a list of small records.
function bigJson(bytes) {
  const items = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const it = { id: i, name: `item ${i}`, tags: ['alpha', 'beta'], nested: { x: i, y: [1, 2, 3], s: '中文 text' } };
    size += JSON.stringify(it).length + 1;
    items.push(it);
  }
  return JSON.stringify({ count: items.length, items });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-client-bench-'));
const json = bigJson(5 * 1024 * 1024);
const target = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(json);
}).listen(0, '127.0.0.1');
const port = await freePort();
const wb = spawn(process.env.KESTROVE_BIN, ['lumbra', '--host', '127.0.0.1', '--port', String(port), '--log-file',
  path.join(work, 'l.log'), '--log-level', 'error', '--stdout-log=false'], { cwd: work, stdio: 'ignore' });
let browser;
try {
  await waitPort(port);
  const base = `http://127.0.0.1:${port}`;
  const targetUrl = `http://127.0.0.1:${target.address().port}/big.json`;
  const html = Buffer.from(await (await fetch(`${base}/`)).arrayBuffer());
  console.log(`page weight:        ${(html.length / 1024).toFixed(1)} KB (gzip ${(zlib.gzipSync(html).length / 1024).toFixed(1)} KB; goal under 250 KB)`);

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking'] });
  const loads = [];
  for (let i = 0; i < runs + 1; i++) {
    const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 } });
    const page = await ctx.newPage();
    await page.goto(`${base}/`);
    await page.waitForSelector('body[data-ready="1"]');
    const t = await page.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      const ready = performance.getEntriesByName('lumbra-ready')[0];
      const paint = performance.getEntriesByName('first-contentful-paint')[0];
      return { response: n.responseEnd, interactive: n.domInteractive, dcl: n.domContentLoadedEventEnd, ready: ready.startTime,
        fcp: paint ? paint.startTime : NaN };
    });
    if (i) loads.push(t); // the first load warms the browser up
    await ctx.close();
  }
  const col = (k) => median(loads.map((l) => l[k]));
  console.log(`navigation (median of ${runs}): response end ${ms(col('response'))}, DOM interactive ${ms(col('interactive'))}, ` +
    `DOMContentLoaded ${ms(col('dcl'))}, page ready ${ms(col('ready'))}, first paint ${ms(col('fcp'))} (goal: ready within 300 ms)`);

  const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 } });
  const page = await ctx.newPage();
  await page.goto(`${base}/`);
  await page.waitForSelector('body[data-ready="1"]');
  await page.waitForFunction(() => document.getElementById('modeBadge').textContent === '代理模式');
  await page.fill('#url', targetUrl);
  const shown = [];
  const tree = [];
  const peer = [];
  for (let i = 0; i < 4; i++) {
    // From the click to the frame after the body is on screen.
    shown.push(await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      document.getElementById('btnSend').click();
      const poll = () => {
        if (document.getElementById('btnSend').textContent === '发送' && /状态码: 200/.test(document.getElementById('respInfo').textContent)) {
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        } else requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    })));
    tree.push(await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      const b = document.getElementById('btnRespFormat');
      if (b.textContent !== '格式化JSON') b.click();
      b.click();
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
    })));
    peer.push(await page.evaluate(async (url) => {
      const t0 = performance.now();
      const fd = new FormData();
      fd.append('url', url);
      fd.append('method', 'GET');
      JSON.parse(await (await fetch('/api/forward', { method: 'POST', body: fd })).text());
      return performance.now() - t0;
    }, targetUrl));
  }
  const drop = (xs) => xs.slice(1);
  console.log(`5 MiB JSON shown:   ${ms(median(drop(shown)))} from the click (goal under 1000 ms); as a folded tree ${ms(median(drop(tree)))} more`);
  console.log(`bare fetch + parse: ${ms(median(drop(peer)))} through /api/forward; page / bare = ${(median(drop(shown)) / median(drop(peer))).toFixed(2)}`);
  await ctx.close();
} finally {
  await browser?.close();
  wb.kill('SIGTERM');
  target.close();
  fs.rmSync(work, { recursive: true, force: true });
}
