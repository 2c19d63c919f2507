// Plumbing of the client page's browser tests: the workbench on a free port, a local target
// that records what reaches it (HTTP and WebSocket), one Chromium profile per test file, and
// helpers that drive the page the way a user does.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { bin, root, freePort, waitForPort, launchChromium } from './support.mjs';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require('../node_modules/ws');

export const VIEWPORT = { width: 1360, height: 860 };
export const artifacts = path.join(root, 'build', 'test-artifacts', 'client');

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The workbench serving its built-in page (extra arguments are appended). While the page is
// being worked on, KESTROVE_CLIENT_WEBROOT names a directory whose index.html replaces it.
export async function startWorkbench(work, extra = []) {
  const port = await freePort();
  const webroot = process.env.KESTROVE_CLIENT_WEBROOT ? ['--webroot', process.env.KESTROVE_CLIENT_WEBROOT] : [];
  const proc = spawn(bin, ['lumbra', '--host', '127.0.0.1', '--port', String(port), '--log-file', path.join(work, 'lumbra.log'),
    '--stdout-log=false', ...webroot, ...extra], { cwd: work, stdio: 'ignore' });
  await waitForPort(port);
  return { port, url: `http://127.0.0.1:${port}`, stop: () => proc.kill('SIGTERM') };
}

// ---- the local target ----

// Parses a multipart body into {fields: [[name, value]], files: [{field, name, type, data}]}.
export function parseMultipart(body, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) throw new Error(`no boundary in ${contentType}`);
  const delim = Buffer.from(`--${m[1] || m[2]}`);
  const out = { fields: [], files: [] };
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    const start = pos + delim.length;
    if (body.slice(start, start + 2).toString() === '--') break;
    const next = body.indexOf(delim, start);
    const part = body.slice(start + 2, next - 2); // after CRLF, before CRLF
    const headEnd = part.indexOf('\r\n\r\n');
    const head = part.slice(0, headEnd).toString('utf8');
    const data = part.slice(headEnd + 4);
    const name = /name="([^"]*)"/i.exec(head)?.[1];
    const filename = /filename="([^"]*)"/i.exec(head)?.[1];
    if (filename !== undefined) {
      out.files.push({ field: name, name: filename, type: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] || '', data });
    } else {
      out.fields.push([name, data.toString('utf8')]);
    }
    pos = next;
  }
  return out;
}

const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082', 'hex');
export const pngBytes = PNG;

function deepJson(depth) {
  return `${'['.repeat(depth)}"bottom"${']'.repeat(depth)}`;
}

// Routes: /record (stores the request, answers JSON), /chat (an event stream, one token per
// 250 ms), /big?mb=N (text), /garbage (random bytes, no type), /invalid-utf8, /deep (JSON
// nested 10,000 levels), /never (a body that never ends), /png (an image to download),
// /slow?ms=N&tag=T (JSON after a delay), /json?mb=N (a large JSON document); WebSocket /ws
// echoes and records every message.
export async function startTarget() {
  const requests = [];
  const wsMessages = [];
  const sent = {}; // bodies the target made up, by route
  const aborted = new Map(); // path -> answers whose client went away before the end
  const open = new Set();
  const server = http.createServer(async (req, res) => {
    open.add(res);
    res.on('close', () => open.delete(res));
    const u = new URL(req.url, 'http://x');
    res.on('close', () => {
      if (!res.writableEnded) aborted.set(u.pathname, (aborted.get(u.pathname) || 0) + 1);
    });
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    requests.push({ method: req.method, path: u.pathname, query: u.search, headers: req.headers, body });
    switch (u.pathname) {
      case '/record':
        res.writeHead(200, { 'Content-Type': 'application/json', 'X-Target': 'yes' });
        res.end(JSON.stringify({ ok: true, method: req.method, size: body.length }));
        return;
      case '/chat': {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        const count = Number(u.searchParams.get('n') || 8);
        const gap = Number(u.searchParams.get('gap') || 250);
        for (let i = 1; i <= count; i++) {
          res.write(`event: delta\ndata: {"token":"t${i}"}\n\n`);
          await new Promise((r) => { setTimeout(r, gap); });
        }
        res.end('data: [DONE]\n\n');
        return;
      }
      case '/big': {
        const mb = Number(u.searchParams.get('mb') || 50);
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
        const line = `${'0123456789abcdef'.repeat(63)}${'x'.repeat(15)}\n`; // 1 KiB
        const block = line.repeat(1024); // 1 MiB
        for (let i = 0; i < mb; i++) {
          if (!res.write(block)) await new Promise((r) => { res.once('drain', r); });
        }
        res.end();
        return;
      }
      case '/garbage': {
        const g = Buffer.alloc(64 * 1024);
        let x = 12345;
        for (let i = 0; i < g.length; i++) {
          x = (x * 1103515245 + 12345) >>> 0;
          g[i] = x >>> 24;
        }
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end(g);
        return;
      }
      case '/invalid-utf8':
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end(Buffer.concat([Buffer.from('before '), Buffer.from([0xff, 0xfe, 0xc3, 0x28]), Buffer.from(' after 中文')]));
        return;
      case '/deep':
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(deepJson(10000));
        return;
      case '/never':
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.write('first part\n');
        return; // left open until the client goes away
      case '/png':
        res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Disposition': 'attachment; filename="pixel%20one.png"' });
        res.end(PNG);
        return;
      case '/slow': {
        await new Promise((r) => { setTimeout(r, Number(u.searchParams.get('ms') || 1000)); });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ tag: u.searchParams.get('tag') }));
        return;
      }
      case '/json': {
        const mb = Number(u.searchParams.get('mb') || 5);
        const items = [];
        let size = 0;
        for (let i = 0; size < mb * 1048576; i++) {
          const item = { id: i, name: `item ${i}`, tags: ['a', 'b', 'c'], nested: { x: i * 2, y: [1, 2, 3], s: '中文 text' } };
          size += JSON.stringify(item).length + 1;
          items.push(item);
        }
        sent.json = JSON.stringify({ count: items.length, items });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(sent.json);
        return;
      }
      default:
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not here');
    }
  });
  const wss = new WebSocketServer({ server, path: '/ws' });
  wss.on('connection', (ws, req) => {
    ws.on('error', () => {});
    ws.send(`hello ${req.headers['x-greeting'] || ''}`.trim());
    ws.on('message', (data, isBinary) => {
      wsMessages.push({ isBinary, data: Buffer.from(data) });
      ws.send(data, { binary: isBinary });
    });
  });
  await new Promise((r) => { server.listen(0, '127.0.0.1', r); });
  const port = server.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    wsMessages,
    sent,
    last: (p) => [...requests].reverse().find((r) => r.path === p),
    aborted: (p) => aborted.get(p) || 0,
    stop: () => {
      for (const res of open) res.destroy();
      wss.close();
      server.close();
    },
  };
}

// ---- the browser and the page ----

export async function launch(profileDir) {
  const context = await launchChromium(profileDir, { viewport: VIEWPORT, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  return context;
}

// One workbench, one local target and one Chromium profile for a test file, the page
// opened on the workbench unless open is false: start() makes them (and resolves with them
// all), stop() ends them.
export function clientSuite(prefix, { open = true } = {}) {
  const s = {};
  s.start = async () => {
    s.work = tempDir(prefix);
    s.target = await startTarget();
    s.wb = await startWorkbench(s.work);
    s.context = await launch(path.join(s.work, 'profile'));
    if (open) s.page = await openPage(s.context, `${s.wb.url}/`);
    return s;
  };
  s.stop = async () => {
    if (s.context) await s.context.close();
    s.wb?.stop();
    s.target?.stop();
    if (s.work) fs.rmSync(s.work, { recursive: true, force: true });
  };
  return s;
}

export async function openPage(context, url) {
  const page = context.pages()[0] || await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]');
  await page.waitForFunction(() => !document.getElementById('modeBadge').classList.contains('pending'));
  return page;
}

export async function reload(page) {
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  await page.waitForFunction(() => !document.getElementById('modeBadge').classList.contains('pending'));
}

export async function shot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
}

export const info = (page) => page.textContent('#respInfo');
export const body = (page) => page.evaluate(() => document.getElementById('respBody').textContent);

// Waits until the information block matches re (text or RegExp).
export async function waitInfo(page, re, timeout = 15000) {
  const src = re instanceof RegExp ? re.source : re.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  await page.waitForFunction((s) => new RegExp(s).test(document.getElementById('respInfo').textContent), src, { timeout });
  return info(page);
}

export async function waitIdle(page, timeout = 20000) {
  await page.waitForFunction(() => document.getElementById('btnSend').textContent === '发送', null, { timeout });
}

export async function sendRequest(page, method, url) {
  await page.selectOption('#method', method);
  await page.fill('#url', url);
  await page.click('#btnSend');
  await waitIdle(page);
}

export async function newTab(page) {
  await page.click('#btnNewTab');
}

export async function pane(page, name) {
  await page.click(`#requestTabs [data-pane=${name}]`);
}

export async function bodyKind(page, kind) {
  await pane(page, 'body');
  await page.check(`#bodyKinds input[value=${kind}]`);
}

// The last toast's text once one matching re has appeared.
export async function waitToast(page, re, timeout = 10000) {
  const src = re instanceof RegExp ? re.source : re.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  await page.waitForFunction((s) => [...document.querySelectorAll('#toasts .toast')].some((t) => new RegExp(s).test(t.textContent)), src, { timeout });
}

export async function setSettings(page, values) {
  await page.click('#btnSettings');
  for (const [key, value] of Object.entries(values)) {
    const el = page.locator(`#settingsFields [data-key="${key}"]`);
    const tag = await el.evaluate((e) => (e.type === 'checkbox' ? 'check' : e.tagName));
    if (tag === 'SELECT') await el.selectOption(String(value));
    else if (tag === 'check') await el.setChecked(!!value);
    else await el.fill(String(value));
  }
  await page.click('#btnSettingsSave');
  await page.waitForFunction(() => !document.getElementById('settingsDialog').open);
}

// Answers the page's own modal: OK with an optional text, or cancel.
export async function answerModal(page, text, ok = true) {
  await page.waitForSelector('#modal[open]');
  if (text !== undefined) await page.fill('#modalInput', text);
  await page.click(ok ? '#modalOk' : '#modalCancel');
  await page.waitForFunction(() => !document.getElementById('modal').open);
}

export async function consoleText(page) {
  return page.textContent('#consoleLines');
}

export { freePort, root };
