// The client page where /api/mode cannot be reached (the page served from another origin):
// requests go straight from the browser and WS and SSE are not offered. And the page on a
// workbench that asks for an access token: same-origin requests, sockets and event streams
// carry the token's cookie.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  clientSuite, startWorkbench, openPage, shot, info, body, waitInfo, sendRequest, bodyKind,
} from './client_support.mjs';

const suite = clientSuite('kestrove-client-modes-', { open: false });
let work, wb, target, context, page, other;

before(async () => {
  ({ work, wb, target, context } = await suite.start());
  // The workbench's own page, served by a plain server on another port.
  const html = await (await fetch(`${wb.url}/`)).text();
  other = http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((r) => { other.listen(0, '127.0.0.1', r); });
  page = await openPage(context, `http://127.0.0.1:${other.address().port}/`);
});

after(async () => {
  other?.close();
  await suite.stop();
});

test('without /api/mode the page sends directly from the browser and offers no WS or SSE', async () => {
  assert.equal(await page.textContent('#modeBadge'), '直连模式');
  assert.deepEqual(await page.$$eval('#method option:disabled', (o) => o.map((x) => x.value)), ['WS', 'SSE']);

  await sendRequest(page, 'GET', `${wb.url}/api/echo?from=direct`);
  assert.match(await info(page), /状态码: 200 OK.*内容类型: application\/json/);
  const echo = JSON.parse(await body(page));
  assert.equal(echo.method, 'GET');
  assert.match(echo.url, /\/api\/echo\?from=direct$/);
  assert.ok(echo.headers.some((h) => h.key === 'Origin' && h.value === `http://127.0.0.1:${other.address().port}`), 'the browser itself sent it');
  await shot(page, 'direct-mode');

  await page.selectOption('#method', 'POST');
  await bodyKind(page, 'json');
  await page.fill('#bodyEditor textarea', '{"direct":true}');
  await page.click('#btnSend');
  await waitInfo(page, '200 OK');
  const posted = JSON.parse(await body(page));
  assert.equal(posted.body, '{"direct":true}');
  assert.ok(posted.headers.some((h) => h.key === 'Content-Type' && h.value === 'application/json'));

  // A target that does not allow other origins fails in the browser, in words.
  await sendRequest(page, 'GET', `${target.url}/record`);
  assert.match(await info(page), /^请求错误: /);
  assert.deepEqual(page.errors, []);
});

test('behind an access token the page works once opened with ?token=', async () => {
  const guarded = await startWorkbench(work, ['--token', 'Secret-Token-1']);
  const p = await context.newPage();
  p.errors = [];
  p.on('pageerror', (e) => p.errors.push(e.message));
  try {
    await p.goto(`${guarded.url}/?token=Secret-Token-1`);
    await p.waitForSelector('body[data-ready="1"]');
    await p.waitForFunction(() => document.getElementById('modeBadge').textContent === '代理模式');
    await sendRequest(p, 'GET', `${target.url}/record?guarded=1`);
    assert.match(await info(p), /200 OK/);
    assert.equal(target.last('/record').query, '?guarded=1');

    await p.selectOption('#method', 'SSE');
    await p.fill('#url', `${wb.url}/api/sse/echo?X-Response-Sse-Count=2&X-Response-Sleep=20`);
    await p.click('#btnSend');
    await waitInfo(p, '200 流式响应已结束');
    assert.match(await body(p), /^\[message\] /);

    await p.selectOption('#method', 'WS');
    await p.fill('#url', `ws://127.0.0.1:${target.port}/ws`);
    await p.click('#btnSend');
    await waitInfo(p, '101 Switching Protocols');
    await p.waitForFunction(() => document.getElementById('respBody').textContent.includes('hello'));
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
    guarded.stop();
  }
});
