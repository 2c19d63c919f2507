// The client page sending plain requests through the workbench's forwarder to a local target:
// form bodies with files, header and variable handling, streamed answers, bodies that are
// large, broken or never end, downloads, and answers arriving after the user moved on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  clientSuite, shot, info, body, waitInfo, waitIdle, sendRequest, newTab,
  pane, bodyKind, setSettings, waitToast, parseMultipart, pngBytes,
} from './client_support.mjs';

const suite = clientSuite('kestrove-client-send-');
let target, page;
before(async () => {
  ({ target, page } = await suite.start());
});
after(() => suite.stop());

// Starts each test from a fresh tab with the default settings.
async function freshTab() {
  await newTab(page);
  await setSettings(page, { stream: 'false', sse_event_types: '' });
}

test('a form-data POST with text fields and two files under one key reaches the target intact', async () => {
  await freshTab();
  const a = { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('first file\n第一') };
  const b = { name: 'b.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 1, 2, 255, 254, 13, 10, 45, 45]) };
  await page.selectOption('#method', 'POST');
  await page.fill('#url', `${target.url}/record`);
  await bodyKind(page, 'formdata');
  const rows = page.locator('#bodyEditor .fd-row:not(.head)');
  await rows.nth(0).locator('.col-key').fill('name');
  await rows.nth(0).locator('.col-value').fill('张三 & co');
  await page.click('#bodyEditor .add-row');
  await rows.nth(1).locator('.col-key').fill('avatar');
  await rows.nth(1).locator('.col-type').selectOption('file');
  await rows.nth(1).locator('input[type=file]').setInputFiles([a, b]);
  await page.click('#bodyEditor .add-row');
  await rows.nth(2).locator('.col-key').fill('note');
  await rows.nth(2).locator('.col-value').fill('');
  await page.click('#btnSend');
  await waitIdle(page);
  assert.match(await info(page), /状态码: 200 OK/);
  const got = target.last('/record');
  assert.equal(got.method, 'POST');
  const form = parseMultipart(got.body, got.headers['content-type']);
  assert.deepEqual(form.fields, [['name', '张三 & co'], ['note', '']]);
  assert.deepEqual(form.files.map((f) => [f.field, f.name]), [['avatar', 'a.txt'], ['avatar', 'b.bin']]);
  assert.deepEqual(form.files[0].data, a.buffer);
  assert.deepEqual(form.files[1].data, b.buffer);
  await page.click('#responseTabs [data-rpane=headers]');
  assert.match(await page.textContent('#respHeaders'), /X-Target\s*yes/);
  await shot(page, 'form-data-sent');
  await page.click('#responseTabs [data-rpane=body]');
});

test('an x-www-form-urlencoded POST sends the enabled fields', async () => {
  await freshTab();
  await page.selectOption('#method', 'POST');
  await page.fill('#url', `${target.url}/record`);
  await bodyKind(page, 'form');
  const rows = page.locator('#bodyEditor .kv-row:not(.head)');
  await rows.nth(0).locator('.col-name').fill('q');
  await rows.nth(0).locator('.col-value').fill('a b&c=d');
  await page.click('#bodyEditor .add-row');
  await rows.nth(1).locator('.col-name').fill('off');
  await rows.nth(1).locator('input[type=checkbox]').uncheck();
  await page.click('#bodyEditor .add-row');
  await rows.nth(2).locator('.col-name').fill('中文');
  await rows.nth(2).locator('.col-value').fill('值');
  await page.click('#btnSend');
  await waitIdle(page);
  const got = target.last('/record');
  assert.equal(got.headers['content-type'], 'application/x-www-form-urlencoded');
  assert.deepEqual([...new URLSearchParams(got.body.toString())], [['q', 'a b&c=d'], ['中文', '值']]);
});

test('header names are normalised, variables resolve in URL and headers but not in bodies, a bad name stops the send', async () => {
  await freshTab();
  await page.click('.side-tabs [data-panel=variables]');
  const vrows = page.locator('#variableRows .kv-row:not(.head)');
  await vrows.nth(0).locator('.col-env_name').fill('host');
  await vrows.nth(0).locator('.col-env_value').fill(`127.0.0.1:${target.port}`);
  await page.click('#btnVariableAdd');
  await vrows.nth(1).locator('.col-env_name').fill('bad{');
  await vrows.nth(1).locator('.col-env_value').fill('x');
  await page.click('#btnVariableSave');
  await waitToast(page, '变量名和变量值不能包含 { 或 } 字符');
  await waitToast(page, '变量保存成功');
  assert.equal(await vrows.count(), 2, 'the refused row stays for correcting');

  await page.selectOption('#method', 'PUT');
  await page.fill('#url', 'http://{{host}}/record?h={{host}}');
  await pane(page, 'headers');
  const hrows = page.locator('#headerRows .kv-row:not(.head)');
  await hrows.nth(0).locator('.col-name').fill('content-TYPE');
  await hrows.nth(0).locator('.col-value').fill('text/plain; charset=utf-8');
  await page.click('#headerRows .add-row');
  await hrows.nth(1).locator('.col-name').fill('x-from-{{host}}'.replace('{{host}}', 'var'));
  await hrows.nth(1).locator('.col-value').fill('{{host}}');
  await bodyKind(page, 'text');
  await page.fill('#bodyEditor textarea', 'body keeps {{host}}');
  await page.click('#btnSend');
  await waitIdle(page);
  assert.match(await info(page), /200 OK/);
  const got = target.last('/record');
  assert.equal(got.method, 'PUT');
  assert.equal(got.query, `?h=127.0.0.1:${target.port}`);
  assert.equal(got.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(got.headers['x-from-var'], `127.0.0.1:${target.port}`);
  assert.equal(got.body.toString(), 'body keeps {{host}}');
  // The history keeps the URL as typed.
  assert.equal(await page.textContent('#historyList li:first-child .entry-url'), 'http://{{host}}/record?h={{host}}');

  const before = target.requests.length;
  await pane(page, 'headers');
  await hrows.nth(1).locator('.col-name').fill('X Bad');
  await page.click('#btnSend');
  await waitIdle(page);
  assert.equal(await info(page), '请求错误: 无效的请求头名称: X Bad');
  assert.equal(target.requests.length, before);
  await page.click('.side-tabs [data-panel=history]');
});

test('an event-stream answer to a POST is shown as it arrives with the stream setting on', async () => {
  await freshTab();
  await setSettings(page, { stream: 'true' });
  await page.selectOption('#method', 'POST');
  await page.fill('#url', `${target.url}/chat?n=8&gap=300`);
  await bodyKind(page, 'json');
  await page.fill('#bodyEditor textarea', '{"messages":[{"role":"user","content":"你好"}],"stream":true}');
  const t0 = Date.now();
  await page.click('#btnSend');
  await page.waitForFunction(() => document.getElementById('respBody').textContent.includes('"t2"'));
  const early = Date.now() - t0;
  assert.match(await info(page), /流式响应接收中\.\.\./);
  assert.ok(!(await body(page)).includes('"t8"'), 'not everything has arrived yet');
  await shot(page, 'stream-arriving');
  await waitInfo(page, '流式响应已完成');
  const total = Date.now() - t0;
  assert.ok(early < total - 1000, `first tokens after ${early} ms, the end after ${total} ms`);
  const text = await body(page);
  assert.match(text, /^event: delta\ndata: \{"token":"t1"\}\n\n/);
  assert.match(text, /data: \[DONE\]\n\n$/);
  assert.equal(JSON.parse(target.last('/chat').body.toString()).stream, true);

  // Without the stream setting the event-stream view shows the data of each event.
  await setSettings(page, { stream: 'false' });
  await page.fill('#url', `${target.url}/chat?n=3&gap=50`);
  await page.click('#btnSend');
  await waitInfo(page, 'SSE流式响应已结束');
  assert.equal(await body(page), 'event: delta\n{"token":"t1"}\nevent: delta\n{"token":"t2"}\nevent: delta\n{"token":"t3"}\n[DONE]\n');
});

test('bad answers: 50 MiB, binary garbage, invalid UTF-8, JSON 10,000 deep, a body that never ends', async () => {
  await freshTab();
  await sendRequest(page, 'GET', `${target.url}/big?mb=50`);
  assert.match(await info(page), /200 OK/);
  const notice = await page.textContent('#respNotice');
  assert.match(notice, /50\.0 MB.*只显示开头部分/);
  assert.ok(await page.isVisible('#btnRespSaveFull'));
  assert.equal((await body(page)).length, 1024 * 1024);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#btnRespSaveFull')]);
  assert.equal(fs.statSync(await dl.path()).size, 50 * 1024 * 1024);
  // The page still answers at once.
  const t = Date.now();
  await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => r()); }));
  assert.ok(Date.now() - t < 1000);
  await shot(page, 'large-body-truncated');

  await sendRequest(page, 'GET', `${target.url}/garbage`);
  assert.match(await info(page), /200 OK/);
  assert.ok((await body(page)).length > 1000);

  await sendRequest(page, 'GET', `${target.url}/invalid-utf8`);
  assert.equal(await body(page), 'before \ufffd\ufffd\ufffd( after 中文');

  await sendRequest(page, 'GET', `${target.url}/deep`);
  assert.ok(await page.isVisible('#btnRespFormat'));
  await page.click('#btnRespFormat');
  assert.ok(await page.isVisible('#respTree .jt-root'));
  assert.equal(await page.textContent('#btnRespFormat'), '显示原始');
  // Indented four spaces a level, this document would be some 400 million characters.
  await page.click('#btnRespCopyFormatted');
  await waitToast(page, /格式化后的 JSON 超过 32 MB/);
  await page.click('#btnRespFormat');

  await page.fill('#url', `${target.url}/never`);
  await page.click('#btnSend');
  await waitInfo(page, /正在接收|请求中/);
  await page.waitForTimeout(300);
  assert.equal(await page.textContent('#btnSend'), '取消');
  await page.keyboard.press('Escape');
  await waitIdle(page);
  assert.equal(await info(page), '请求已取消');
  assert.deepEqual(page.errors, []);
});

test('a JSON answer can be shown as a tree, and a PNG answer is offered for download instead of shown', async () => {
  await freshTab();
  await sendRequest(page, 'GET', `${target.url}/json?mb=0.01`);
  await page.click('#btnRespFormat');
  assert.match(await page.textContent('#respTree'), /"items"/);
  await shot(page, 'json-tree');
  await page.click('#btnRespCopyFormatted');
  await waitToast(page, '已复制到剪贴板！');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, JSON.stringify(JSON.parse(target.sent.json), null, 4));

  await sendRequest(page, 'GET', `${target.url}/png`);
  assert.match(await info(page), /内容类型: image\/png/);
  assert.match(await body(page), /^\[二进制内容\] - image\/png\n/);
  await page.click('#btnSendMenu');
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#btnDownload')]);
  assert.equal(dl.suggestedFilename(), 'pixel one.png');
  assert.deepEqual(fs.readFileSync(await dl.path()), pngBytes);
  await waitIdle(page);
  assert.match(await info(page), /文件名: pixel one\.png.*大小: 0\.\d\d KB.*类型: image\/png/);
  assert.equal(await body(page), '[二进制文件内容已下载]');

  await page.fill('#url', `${target.url}/missing`);
  await page.click('#btnSendMenu');
  await page.click('#btnDownload');
  await waitIdle(page);
  assert.equal(await info(page), '请求错误: HTTP error! status: 404');
});

test('switching tabs keeps each request, and a late answer lands in the tab that sent it', async () => {
  await freshTab();
  await page.fill('#url', `${target.url}/slow?ms=1500&tag=first`);
  await page.click('#btnSend');
  const firstTab = await page.getAttribute('#tabStrip .tab.active', 'data-id');
  await newTab(page);
  await page.fill('#url', `${target.url}/slow?ms=10&tag=second`);
  await page.click('#btnSend');
  await waitIdle(page);
  assert.match(await body(page), /"second"/);
  await page.waitForTimeout(1700);
  assert.match(await body(page), /"second"/);
  await page.click(`#tabStrip .tab[data-id="${firstTab}"]`);
  assert.equal(await page.inputValue('#url'), `${target.url}/slow?ms=1500&tag=first`);
  assert.match(await body(page), /"first"/);
  assert.equal(await page.textContent('#tabStrip .tab.active .tab-name'), '/slow');
});

test('forwarder failures are reported in words', async () => {
  await freshTab();
  await sendRequest(page, 'GET', 'http://127.0.0.1:1/nothing-listens');
  assert.match(await info(page), /^请求错误: 转发请求失败: /);
  await bodyKind(page, 'json');
  await page.selectOption('#method', 'POST');
  await page.fill('#bodyEditor textarea', '{not json');
  await page.click('#btnSend');
  await waitIdle(page);
  assert.match(await info(page), /^请求错误: JSON格式不正确: /);
  await page.fill('#url', '   ');
  await page.click('#btnSend');
  await waitIdle(page);
  assert.equal(await info(page), '请求错误: 请输入有效的URL');
  assert.deepEqual(page.errors, []);
});
