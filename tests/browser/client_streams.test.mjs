// WebSocket and event-stream sessions of the client page through the workbench's streaming
// forwarders: a recording node ws target, and the workbench's own SSE echo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  clientSuite, shot, info, body, waitInfo, waitIdle, pane,
  setSettings, waitToast,
} from './client_support.mjs';

const suite = clientSuite('kestrove-client-streams-');
let wb, target, page;
before(async () => {
  ({ wb, target, page } = await suite.start());
});
after(() => suite.stop());

const historyCount = () => page.locator('#historyList li:not(.empty)').count();

test('a WebSocket session: headers, text, Base64 binary and a file out, messages in, then closed', async () => {
  await page.selectOption('#method', 'WS');
  await page.fill('#url', `ws://127.0.0.1:${target.port}/ws`);
  await pane(page, 'headers');
  const h = page.locator('#headerRows .kv-row:not(.head)');
  await h.nth(0).locator('.col-name').fill('x-greeting');
  await h.nth(0).locator('.col-value').fill('from-page');
  // Choosing WS with no body shows the message rows.
  await pane(page, 'body');
  assert.ok(await page.isChecked('#bodyKinds input[value=websocket]'));

  // Sending before connecting is refused in words.
  await page.fill('#bodyEditor textarea', 'too early');
  await page.click('#btnWsSend');
  await waitToast(page, 'WebSocket未连接');

  await page.click('#btnSend');
  await waitInfo(page, '状态码: 101 Switching Protocols');
  assert.match(await info(page), /响应时间: 持续连接中.*内容类型: websocket/);
  await page.waitForFunction(() => document.getElementById('respBody').textContent.includes('hello from-page'));
  await page.click('#responseTabs [data-rpane=headers]');
  assert.match(await page.textContent('#respHeaders'), /Upgrade\s*websocket/i);
  await page.click('#responseTabs [data-rpane=body]');
  assert.equal(await historyCount(), 1);

  await page.fill('#bodyEditor textarea', '你好 text');
  await page.click('#btnWsSend');
  await page.waitForFunction(() => document.getElementById('respBody').textContent.includes('你好 text\n'));

  await page.click('#bodyEditor .add-row');
  const rows = page.locator('#bodyEditor .alt-row');
  await rows.nth(1).locator('input[type=radio]').check();
  await rows.nth(1).locator('.ws-type').selectOption('binary');
  await rows.nth(1).locator('textarea').fill('not base64!');
  await page.click('#btnWsSend');
  await waitToast(page, 'Base64解码失败');
  await rows.nth(1).locator('textarea').fill('AAEC/w==');
  await page.click('#btnWsSend');

  await page.click('#bodyEditor .add-row');
  await rows.nth(2).locator('input[type=radio]').check();
  await rows.nth(2).locator('.ws-type').selectOption('file');
  const fileBytes = Buffer.from([9, 8, 7, 0, 255]);
  await rows.nth(2).locator('input[type=file]').setInputFiles({ name: 'm.bin', mimeType: 'application/octet-stream', buffer: fileBytes });
  await page.click('#btnWsSend');
  await page.waitForFunction(() => (document.getElementById('respBody').textContent.match(/\[Blob\] data/g) || []).length === 2);

  assert.deepEqual(target.wsMessages.map((m) => [m.isBinary, m.isBinary ? [...m.data] : m.data.toString()]),
    [[false, '你好 text'], [true, [0, 1, 2, 255]], [true, [...fileBytes]]]);
  assert.equal(await body(page), 'hello from-page\n你好 text\n[Blob] data\n[Blob] data\n');
  await shot(page, 'websocket-session');

  await page.click('#btnWsClose');
  await waitInfo(page, /状态码: 101 连接已关闭.*响应时间: \d+ms/);
  await page.click('#btnWsSend');
  await waitToast(page, 'WebSocket未连接');
});

test('a WebSocket target that cannot be reached is reported by the forwarder', async () => {
  await page.click('#btnNewTab');
  await page.selectOption('#method', 'WS');
  await page.fill('#url', 'ws://127.0.0.1:1/none');
  await page.click('#btnSend');
  await page.waitForFunction(() => document.getElementById('respBody').textContent.includes('连接目标WS失败: '));
  await waitInfo(page, '101 ');
});

test('an event-stream session shows the headers message, unnamed events and the named types of the settings', async () => {
  await page.click('#btnNewTab');
  await setSettings(page, { sse_event_types: 'zorva, message' });
  const before = await historyCount();
  await page.selectOption('#method', 'SSE');
  await page.fill('#url', `${wb.url}/api/sse/echo?X-Response-Sse-Count=4&X-Response-Sleep=50`);
  await page.click('#btnSend');
  await waitInfo(page, /状态码: 200 OK.*持续连接中.*text\/event-stream/);
  await waitInfo(page, /200 流式响应已结束.*响应时间: \d+ms/);
  const lines = (await body(page)).trim().split('\n');
  assert.deepEqual(lines.map((l) => l.split(' ')[0]), ['[zorva]', '[message]', '[zorva]', '[message]']);
  assert.deepEqual(lines.map((l) => JSON.parse(l.slice(l.indexOf(' ') + 1)).sse_index), [1, 2, 3, 4]);
  await page.click('#responseTabs [data-rpane=headers]');
  assert.match(await page.textContent('#respHeaders'), /Content-Type\s*text\/event-stream/);
  await page.click('#responseTabs [data-rpane=body]');
  assert.equal(await historyCount(), before + 1);
  await shot(page, 'sse-session');

  // Without the named type only the unnamed events show.
  await setSettings(page, { sse_event_types: '' });
  await page.click('#btnSend');
  await waitInfo(page, '200 流式响应已结束');
  assert.deepEqual((await body(page)).trim().split('\n').map((l) => l.split(' ')[0]), ['[message]', '[message]']);
  await waitIdle(page);
  assert.deepEqual(page.errors, []);
});

test('the 工具 and Mock buttons open those pages in a new window', async () => {
  for (const [button, suffix] of [['#btnOpenTool', '/tool'], ['#btnOpenMock', '/mock']]) {
    const [popup] = await Promise.all([page.context().waitForEvent('page'), page.click(button)]);
    await popup.waitForLoadState('domcontentloaded');
    assert.ok(new URL(popup.url()).pathname.startsWith(suffix), popup.url());
    await popup.close();
  }
});
