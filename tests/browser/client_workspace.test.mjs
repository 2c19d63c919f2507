// What the client page keeps: history, collections, variables and settings across reloads
// and export/import (into a fresh browser profile), scripts around a request, curl
// import/export, and local storage that is corrupt or full.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  clientSuite, launch, openPage, reload, shot, info, body, waitIdle, sendRequest,
  newTab, pane, setSettings, waitToast, answerModal, consoleText,
} from './client_support.mjs';

const suite = clientSuite('kestrove-client-workspace-');
let work, wb, target, page;
before(async () => {
  ({ work, wb, target, page } = await suite.start());
});
after(() => suite.stop());

const stored = (key) => page.evaluate((k) => localStorage.getItem(k), key);
const historyUrls = () => page.locator('#historyList .entry-url').allTextContents();

test('history, collections, tabs and the side panel survive a reload; the default collection cannot be deleted', async () => {
  await sendRequest(page, 'GET', `${target.url}/record?n=1`);
  await page.click('#btnSave');
  await answerModal(page, '读取记录');
  assert.equal(await page.getAttribute('.side-tabs [data-panel=apis]', 'aria-selected'), 'true');
  assert.equal(await page.textContent('#apiList .entry-name'), '读取记录');

  await page.click('#btnCollectionAdd');
  await answerModal(page, '团队');
  await page.click('#btnCollectionAdd');
  await answerModal(page, '团队');
  await waitToast(page, '集合名已存在');
  await newTab(page);
  await page.selectOption('#method', 'DELETE');
  await page.fill('#url', `${target.url}/users/7`);
  await page.click('#btnSave');
  await answerModal(page, '删除用户');
  await page.selectOption('#collectionSelect', '默认集合');
  await page.click('#btnCollectionDelete');
  await waitToast(page, '默认集合不能删除');
  await page.selectOption('#collectionSelect', '团队');
  await shot(page, 'collections');

  await reload(page);
  assert.deepEqual(await page.locator('#tabStrip .tab .tab-name').allTextContents(), ['/record', '/users/7']);
  assert.deepEqual(await page.locator('#tabStrip .tab .method-tag').allTextContents(), ['GET', 'DELETE']);
  assert.equal(await page.inputValue('#url'), '', 'a tab comes back without its request');
  assert.equal(await page.inputValue('#method'), 'DELETE');
  assert.equal(await page.getAttribute('.side-tabs [data-panel=apis]', 'aria-selected'), 'true');
  assert.equal(await page.inputValue('#collectionSelect'), '团队');
  assert.deepEqual(await page.locator('#apiList .entry-name').allTextContents(), ['删除用户']);
  assert.deepEqual(await historyUrls(), [`${target.url}/record?n=1`]);

  await page.click('#apiList li >> text=加载');
  assert.equal(await page.inputValue('#url'), `${target.url}/users/7`);
  assert.equal(await page.textContent('#tabStrip .tab.active .tab-name'), '/users/7');
});

function record(i) {
  return { method: 'GET', url: `http://old/${i}`, headers: {}, body: null,
    hooks: { preRequest: { enabled: true, script: '' }, postResponse: { enabled: true, script: '' } },
    timestamp: new Date(Date.UTC(2024, 0, 1, 0, 0, i)).toISOString() };
}

test('the 51st history entry pushes the oldest out; a long history import asks first', async () => {
  await page.evaluate((list) => localStorage.setItem('requestHistory', JSON.stringify(list)),
    Array.from({ length: 50 }, (_, i) => record(49 - i)));
  await reload(page);
  await page.click('.side-tabs [data-panel=history]');
  assert.equal((await historyUrls()).length, 50);
  await sendRequest(page, 'GET', `${target.url}/record?n=51`);
  const urls = await historyUrls();
  assert.equal(urls.length, 50);
  assert.equal(urls[0], `${target.url}/record?n=51`);
  assert.equal(urls.at(-1), 'http://old/1');
  assert.equal(JSON.parse(await stored('requestHistory')).length, 50);

  const many = Array.from({ length: 60 }, (_, i) => record(100 + i));
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#btnHistoryImport')]);
  await chooser.setFiles({ name: 'h.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(many)) });
  await page.waitForSelector('#modal[open]');
  assert.equal(await page.textContent('#modalText'), '导入的历史记录项超过50条，是否继续？');
  await answerModal(page);
  await waitToast(page, '历史记录导入成功');
  const after = await historyUrls();
  assert.equal(after.length, 50);
  assert.equal(after[0], `${target.url}/record?n=51`, 'the newest entry stays');
  assert.equal(after[1], 'http://old/159');

  const [chooser2] = await Promise.all([page.waitForEvent('filechooser'), page.click('#btnHistoryImport')]);
  await chooser2.setFiles({ name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from('{"not":"a list"}') });
  await waitToast(page, '导入历史记录时发生错误: 文件内容必须是数组');
});

test('the whole configuration exported here imports into a fresh browser profile', async () => {
  await page.click('.side-tabs [data-panel=variables]');
  const v = page.locator('#variableRows .kv-row:not(.head)');
  await v.nth(0).locator('.col-env_name').fill('token');
  await v.nth(0).locator('.col-env_value').fill('abc');
  await page.click('#btnVariableSave');
  await page.click('.side-tabs [data-panel=globalHeaders]');
  const g = page.locator('#globalHeaderRows .kv-row:not(.head)');
  await g.nth(0).locator('.col-header_name').fill('X-Team');
  await g.nth(0).locator('.col-header_value').fill('{{token}}');
  await page.click('#btnGlobalHeaderSave');
  await waitToast(page, '全局请求头保存成功');
  await page.click('#btnSettings');
  await shot(page, 'settings-dialog');
  await page.click('#btnSettingsCancel');
  await setSettings(page, { timeout: '9', verify_ssl: 'Y' });

  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#btnExportConfig')]);
  assert.equal(dl.suggestedFilename(), 'curl_config_export.json');
  const file = path.join(work, 'config.json');
  await dl.saveAs(file);
  const text = fs.readFileSync(file, 'utf8');
  const exported = JSON.parse(text);
  assert.deepEqual(Object.keys(exported), ['history', 'apiCollections', 'variables', 'globalHeaders', 'requestSettings']);
  assert.match(text, /^\{\n {2}"history": \[\n {4}\{/, 'indented by two spaces');

  const fresh = await launch(path.join(work, 'fresh-profile'));
  try {
    const p2 = await openPage(fresh, `${wb.url}/`);
    assert.equal(await p2.locator('#historyList li:not(.empty)').count(), 0);
    const [chooser] = await Promise.all([p2.waitForEvent('filechooser'), p2.click('#btnImportConfig')]);
    await chooser.setFiles(file);
    await waitToast(p2, '配置导入成功');
    assert.equal(await p2.locator('#historyList li:not(.empty)').count(), 50);
    assert.equal(await p2.inputValue('#collectionSelect'), exported.apiCollections[0].name);
    const s = (k) => p2.evaluate((key) => JSON.parse(localStorage.getItem(key)), k);
    assert.deepEqual(await s('env_conf'), exported.variables);
    assert.deepEqual(await s('header_conf'), exported.globalHeaders);
    assert.equal((await s('requestSettings')).timeout, '9');
    assert.deepEqual(await s('apiCollections'), exported.apiCollections);
    // The imported global header and variable apply to the next request.
    await sendRequest(p2, 'GET', `${target.url}/record?fresh=1`);
    assert.equal(target.last('/record').headers['x-team'], 'abc');
    await shot(p2, 'imported-configuration');
  } finally {
    await fresh.close();
  }
});

test('scripts: a pre-request script sets a variable for the next URL; failing and endless scripts are reported', async () => {
  await newTab(page);
  await pane(page, 'scripts');
  const pre = page.locator('.script-box[data-hook=preRequest] textarea');
  const post = page.locator('.script-box[data-hook=postResponse] textarea');
  await pre.fill(`function preRequest(request) {
  request.utils.setVariable('next', '/record?step=2');
  request.headers['X-Script'] = 'yes ' + request.variables.token;
  return request;
}`);
  await post.fill(`function postResponse(response) {
  response.utils.info('status', response.status, response.json);
  return { body: 'replaced ' + response.json.ok };
}`);
  await sendRequest(page, 'GET', `${target.url}/record?step=1`);
  assert.equal(target.last('/record').headers['x-script'], 'yes abc');
  assert.equal(await body(page), 'replaced true');
  const log = await consoleText(page);
  for (const line of ['执行 Pre-Request Hook...', '变量已设置: next = /record?step=2', 'Pre-Request Hook 执行完成',
    '执行 Post-Response Hook...', 'status 200 {\n  "ok": true,', 'Post-Response Hook 执行完成']) assert.ok(log.includes(line), line);
  assert.match(log, /\[\d\d:\d\d:\d\d\] 执行 Pre-Request Hook/);

  await newTab(page);
  await pane(page, 'scripts');
  await post.fill(`function postResponse(response) { throw new Error('boom'); }`);
  await sendRequest(page, 'GET', `${target.url}{{next}}`);
  assert.equal(target.last('/record').query, '?step=2');
  assert.match(await body(page), /^\{"ok":true/);
  assert.ok((await consoleText(page)).includes('Post-Response Hook 执行错误: boom'));

  await pre.fill('function preRequest(request) { for (;;) {} }');
  await page.click('#btnSend');
  // The page keeps answering while the script runs in its worker.
  const t = Date.now();
  await page.evaluate(() => new Promise((r) => { setTimeout(r, 10); }));
  assert.ok(Date.now() - t < 1000);
  await waitIdle(page, 15000);
  assert.match(await info(page), /200 OK/);
  assert.ok((await consoleText(page)).includes('Pre-Request Hook 执行错误: 脚本运行超过 5 秒，已停止'));

  await page.selectOption('.script-box[data-hook=preRequest] .hook-examples', '添加时间戳');
  assert.match(await pre.inputValue(), /X-Timestamp/);
  assert.ok((await consoleText(page)).includes('已加载示例: 添加时间戳'));
  await sendRequest(page, 'GET', `${target.url}/record?ex=1`);
  assert.match(target.last('/record').query, /^\?ex=1&_t=\d+$/);
  assert.match(target.last('/record').headers['x-timestamp'], /^\d+$/);
  await shot(page, 'scripts');
  await page.click('#btnConsoleClear');
  assert.equal(await consoleText(page), '');
});

test('curl import then export gives the command back', async () => {
  // Global headers would be written into every command.
  await page.click('.side-tabs [data-panel=globalHeaders]');
  await page.click('#btnGlobalHeaderClear');
  await answerModal(page);
  assert.equal(await stored('header_conf'), '[]');
  await newTab(page);
  await setSettings(page, { verify_ssl: 'N', timeout: '0' });
  await pane(page, 'tools');
  const commands = [
    'curl -k "http://h/x"',
    'curl -X POST -H "Content-Type: application/json" -d \'{"a":[1,2],"b":"it\'\\\'\'s"}\' -k "https://api.example.com/v1/items?id=3"',
    'curl -X PUT -H "Authorization: Bearer t0k" -H "X-Quote: say \\"hi\\" \\$HOME" -H "Content-Type: text/plain" -d \'plain text\' -k "http://h/p"',
    'curl -X POST -H "Content-Type: application/x-www-form-urlencoded" -d \'a=1&b=x%20y\' -k "http://h/f"',
    'curl -X POST -F "name=张三" -F "avatar=@a.png" -F "avatar=@b.png" -k "http://h/up"',
    'curl -X DELETE -k "http://{{host}}/users/{{id}}"',
  ];
  for (const cmd of commands) {
    await page.fill('#curlInput', cmd);
    await page.click('#btnCurlImport');
    await page.click('#btnCurlGenerate');
    assert.equal(await page.inputValue('#curlOutput'), cmd);
  }
  // The imported request is the tab's request.
  assert.equal(await page.inputValue('#method'), 'DELETE');
  assert.equal(await page.inputValue('#url'), 'http://{{host}}/users/{{id}}');
  await page.fill('#curlInput', 'curl -X POST -F "avatar=@a.png" "http://h/up"');
  await page.click('#btnCurlImport');
  await pane(page, 'body');
  assert.match(await page.textContent('#bodyEditor'), /文件: a\.png（请重新选择文件）/);
  await pane(page, 'tools');
  await page.fill('#curlInput', `curl -d 'unclosed http://h`);
  await page.click('#btnCurlImport');
  await waitToast(page, '解析curl命令失败: 引号不成对');
  await page.selectOption('#method', 'WS');
  await page.fill('#url', 'ws://h/socket');
  await page.click('#btnCurlGenerate');
  assert.equal(await page.inputValue('#curlOutput'), 'curl -F "avatar=@a.png" -k "ws://h/socket"');
  await page.click('#btnCurlCopy');
  await waitToast(page, '已复制到剪贴板！');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'curl -F "avatar=@a.png" -k "ws://h/socket"');
  await shot(page, 'curl-tool');
  await page.fill('#url', '');
  await page.click('#btnCurlGenerate');
  await waitToast(page, '请输入URL');
});

test('a corrupt stored value is kept aside, a full storage is reported, and nothing saved is lost', async () => {
  await page.evaluate(() => {
    localStorage.setItem('requestHistory', '[{"url": "cut off');
    localStorage.setItem('env_conf', '{"not":"a list"}');
  });
  await reload(page);
  await waitToast(page, /"requestHistory" 的内容无法读取.*requestHistory\.corrupt/);
  assert.equal(await stored('requestHistory.corrupt'), '[{"url": "cut off');
  assert.equal(await stored('env_conf.corrupt'), '{"not":"a list"}');
  await sendRequest(page, 'GET', `${target.url}/record?after=corrupt`);
  assert.equal(JSON.parse(await stored('requestHistory')).length, 1);
  assert.equal(await stored('requestHistory.corrupt'), '[{"url": "cut off');

  // Fill the storage to its quota, then try to save.
  const before = await stored('requestHistory');
  await page.evaluate(() => {
    let chunk = 'x'.repeat(1 << 20);
    for (let i = 0; ; i++) {
      try {
        localStorage.setItem(`filler${i}`, chunk);
      } catch {
        if (chunk.length < 64) break;
        chunk = chunk.slice(chunk.length / 2);
        i += 1000;
      }
    }
  });
  await sendRequest(page, 'GET', `${target.url}/record?while=full`);
  await waitToast(page, /保存到本地存储失败（"requestHistory"）：存储空间可能已满/);
  assert.equal(await stored('requestHistory'), before, 'the stored history is untouched');
  assert.equal((await historyUrls())[0], `${target.url}/record?while=full`, 'the page keeps the entry in memory');
  await shot(page, 'storage-full');
  await page.evaluate(() => {
    for (const k of Object.keys(localStorage)) if (k.startsWith('filler')) localStorage.removeItem(k);
  });
  assert.deepEqual(page.errors, []);
});

test('closing a tab cancels its request, the last tab is emptied instead, and many tabs scroll', async () => {
  await newTab(page);
  await page.fill('#url', `${target.url}/never`);
  const seen = target.requests.length;
  await page.click('#btnSend');
  for (let i = 0; i < 50 && !target.requests.slice(seen).some((r) => r.path === '/never'); i++) await page.waitForTimeout(100);
  const before = target.aborted('/never');
  await page.click('#tabStrip .tab.active .tab-close');
  for (let i = 0; i < 50 && target.aborted('/never') === before; i++) await page.waitForTimeout(100);
  assert.equal(target.aborted('/never'), before + 1);

  const counter = JSON.parse(await stored('request_tabs')).tabCounter;
  let opened = 0;
  for (; opened < 15 && await page.isHidden('#tabScrollRight'); opened++) await newTab(page);
  assert.ok(await page.isVisible('#tabScrollRight'), 'scroll buttons once the tabs overflow');
  while (await page.locator('#tabStrip .tab').count() > 1) await page.click('#tabStrip .tab.active .tab-close');
  await page.fill('#url', `${target.url}/record?last=1`);
  await page.selectOption('#method', 'PUT');
  await page.click('#tabStrip .tab.active .tab-close');
  assert.equal(await page.locator('#tabStrip .tab').count(), 1);
  assert.equal(await page.textContent('#tabStrip .tab .tab-name'), '未命名请求');
  assert.equal(await page.inputValue('#url'), '');
  assert.equal(await page.inputValue('#method'), 'GET');
  await page.waitForFunction(() => document.getElementById('tabScrollRight').hidden);
  const tabs = JSON.parse(await stored('request_tabs'));
  assert.equal(tabs.tabs.length, 1);
  assert.equal(tabs.tabCounter, counter + opened, 'closing tabs never lowers the counter');
  assert.equal(tabs.activeTabId, tabs.tabs[0].id);
});
