// The mock console page in headless Chromium. The page talks to a small stand-in for the
// workbench's /mock admin interface (node http + ws, serving the page file from disk), so its
// buttons, dialogs, storage, formatted view, request feed and reconnects can be driven
// precisely. The last test drives the real workbench end to end when it serves the interface.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { bin, root, freePort, waitForPort, launchChromium } from './support.mjs';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require('../node_modules/ws');

const pageFile = path.join(root, 'web', 'workbench', 'mock', 'index.html');
const VIEWPORT = { width: 1280, height: 900 };

// ---- the stand-in admin interface ----

function startStandIn() {
  const s = {
    config: '{}',
    running: false,
    posts: [],              // {url, type, body} of every POST
    configGate: null,       // a promise the config answer waits for
    configAnswer: null,     // [status, text] answered instead of the configuration
    dropPosts: false,       // destroy the connection of every POST without an answer
    feedDown: false,        // refuse feed upgrades
    feedAttempts: 0,        // upgrade requests on /mock/ws, refused ones included
  };
  const wss = new WebSocketServer({ noServer: true });
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString('utf8');
    const url = req.url.split('?')[0];
    const json = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(`${JSON.stringify(value)}\n`);
    };
    const fail = (text) => json(400, { error: text, ok: false });
    if (req.method === 'POST') {
      s.posts.push({ url, type: req.headers['content-type'], body });
      if (s.dropPosts) {
        req.socket.destroy();
        return;
      }
    }
    if (url === '/mock') {
      res.writeHead(301, { Location: '/mock/' });
      return res.end();
    }
    if (url === '/mock/api/config' && req.method === 'GET') {
      if (s.configGate) await s.configGate;
      if (s.configAnswer) {
        res.writeHead(s.configAnswer[0], { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end(s.configAnswer[1]);
      }
      return json(200, { config: s.config, running: s.running });
    }
    if (req.method === 'POST') {
      switch (url) {
        case '/mock/api/reload': {
          let r;
          try { r = body ? JSON.parse(body) : {}; } catch (e) { return fail(e.message); }
          const text = typeof r.config === 'string' ? r.config : '';
          if (!text.trim()) return fail('config 不能为空');
          try { JSON.parse(text); } catch (e) { return fail(e.message); }
          s.config = text;
          s.running = true;
          return json(200, { ok: true });
        }
        case '/mock/api/start':
          if (s.running) return fail('servers already running');
          s.running = true;
          return json(200, { ok: true });
        case '/mock/api/stop':
          s.running = false;
          return json(200, { ok: true });
        case '/mock/api/restart':
          s.running = true;
          return json(200, { ok: true });
        default:
          break;
      }
    }
    if (req.method === 'GET' && url.startsWith('/mock/')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(fs.readFileSync(pageFile));
    }
    res.writeHead(405);
    res.end();
  });
  server.on('upgrade', (req, socket, head) => {
    if (req.url === '/mock/ws') s.feedAttempts += 1;
    if (req.url !== '/mock/ws' || s.feedDown) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
  });
  s.feeds = () => wss.clients.size;
  // Sends each item to every console: objects as the workbench writes them, text as it is.
  s.push = (items) => {
    for (const ws of wss.clients)
      for (const it of items) ws.send(typeof it === 'string' ? it : `${JSON.stringify(it)}\n`);
  };
  s.dropFeeds = () => { for (const ws of wss.clients) ws.terminate(); };
  s.listen = () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  s.close = () => { for (const ws of wss.clients) ws.terminate(); server.closeAllConnections(); server.close(); };
  return s;
}

// ---- helpers ----

async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Messages of the system log, newest first, without their "[time] " prefix.
async function systemLog(p) {
  const lines = await p.$$eval('#systemLog .sys-line', (els) => els.map((e) => e.textContent));
  return lines.map((l) => {
    const m = /^\[[^\]]+\] ([\s\S]*)$/.exec(l);
    assert.ok(m, `log line without its time: ${l}`);
    return m[1];
  });
}

// Runs action and waits until the system log gains the message; returns the new messages.
async function logged(p, action, message) {
  const before = (await systemLog(p)).length;
  await action();
  return until(async () => {
    const all = await systemLog(p);
    const fresh = all.slice(0, all.length - before);
    return fresh.includes(message) ? fresh : null;
  }, `log "${message}"`);
}

// Dialogs: each one is recorded, then answered from the plan (default: accept).
const dialogs = [];
let dialogPlan = [];
function watchDialogs(p) {
  p.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    const step = dialogPlan.shift() || { accept: true };
    if (step.accept) await d.accept(step.text);
    else await d.dismiss();
  });
}
async function withDialogs(plan, action) {
  const start = dialogs.length;
  dialogPlan = [...plan];
  await action();
  await until(() => dialogs.length - start >= plan.length, `${plan.length} dialog(s)`);
  await new Promise((r) => setTimeout(r, 100));   // a further, unplanned dialog would show here
  dialogPlan = [];
  return dialogs.slice(start);
}

const button = (p, name) => p.getByRole('button', { name, exact: true });
const badge = (p) => p.locator('#status').textContent();
const savedNames = (p) => p.$$eval('#savedList option', (os) => os.map((o) => o.value).filter(Boolean));
const stored = (p) => p.evaluate(() => JSON.parse(localStorage.getItem('mockConfigs') || 'null'));

// Opens the console afresh and waits until its configuration and feed are there.
async function openConsole(p) {
  await p.goto(`${base}/mock/`);
  await until(async () => {
    const l = await systemLog(p);
    return l.includes('配置拉取成功') && l.includes('WebSocket 已连接');
  }, 'console ready');
}

let work, standIn, base, context, page;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-mockconsole-'));
  standIn = startStandIn();
  base = `http://127.0.0.1:${await standIn.listen()}`;
  context = await launchChromium(path.join(work, 'profile'), { viewport: VIEWPORT });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  page = context.pages()[0] || await context.newPage();
  watchDialogs(page);
});

after(async () => {
  if (context) await context.close();
  if (standIn) standIn.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('page load: badge waits for the status, then the configuration and the feed arrive', async () => {
  let release;
  standIn.configGate = new Promise((r) => { release = r; });
  await page.goto(`${base}/mock/`);
  assert.ok((await page.title()).length > 0);
  assert.equal(await badge(page), '加载中...');
  assert.equal(await page.locator('#editor').getAttribute('placeholder'), '在此粘贴 / 编辑 mock.json');
  assert.deepEqual(await page.$$eval('.toolbar button', (bs) => bs.map((b) => b.textContent)),
    ['保存', '删除', '拉取配置', 'Reload', 'Start', 'Restart', 'Stop', '导入', '导出', '格式化', '复制JSON', '显示原始']);
  for (const hidden of ['删除', '复制JSON', '显示原始']) assert.equal(await button(page, hidden).isVisible(), false, hidden);
  assert.equal(await page.locator('#savedList option').first().textContent(), '-- 已保存配置 --');
  assert.equal(await page.locator('#tabSystem').textContent(), '系统日志');
  assert.match(await page.locator('#tabRequest').textContent(), /^请求日志/);
  assert.equal(await page.locator('#unread').isVisible(), false);
  standIn.configGate = null;
  release();
  await until(async () => (await badge(page)) === 'STOPPED', 'badge STOPPED');
  assert.equal(await page.locator('#editor').inputValue(), '{}');
  await until(async () => (await systemLog(page)).includes('WebSocket 已连接'), 'feed connected');
  assert.ok((await systemLog(page)).includes('配置拉取成功'));
  assert.equal(standIn.feeds(), 1);
});

test('"拉取配置" shows the configuration and status, or the failure text', async () => {
  await openConsole(page);
  standIn.config = '{\n  "listen": [{"port": 9}]\n}';
  standIn.running = true;
  await logged(page, () => button(page, '拉取配置').click(), '配置拉取成功');
  assert.equal(await page.locator('#editor').inputValue(), standIn.config);
  assert.equal(await badge(page), 'RUNNING');
  const [r, g, b] = (await page.locator('#status').evaluate((e) => getComputedStyle(e).backgroundColor))
    .match(/\d+/g).map(Number);
  assert.ok(g > r && g > b, 'RUNNING is green');

  const cases = [
    [[500, 'cannot read mock.json: permission denied\n'], '拉取失败: cannot read mock.json: permission denied'],
    [[501, ''], '拉取失败: HTTP 501'],
  ];
  for (const [answer, message] of cases) {
    standIn.configAnswer = answer;
    await logged(page, () => button(page, '拉取配置').click(), message);
  }
  standIn.configAnswer = [200, 'not json'];
  const fresh = await until(async () => {
    await button(page, '拉取配置').click();
    const all = await systemLog(page);
    return all[0].startsWith('拉取失败: ') ? all : null;
  }, 'parse failure');
  assert.notEqual(fresh[0], '拉取失败: ');
  standIn.configAnswer = null;
  assert.equal(await page.locator('#editor').inputValue(), standIn.config, 'a failed fetch keeps the editor');
  assert.equal(await badge(page), 'RUNNING');
});

test('Reload, Start, Stop and Restart post to the admin interface and log the answer', async () => {
  standIn.running = false;
  await openConsole(page);
  assert.equal(await badge(page), 'STOPPED');
  const editor = page.locator('#editor');
  const errorOf = (text) => `${JSON.stringify({ error: text, ok: false })}`;
  let badJsonError;
  try { JSON.parse('{"listen": ['); } catch (e) { badJsonError = e.message; }
  const valid = '  {"listen": [{"port": 18080}],\n "routes": []}\n';
  // [editor text or null, button, log message, badge after, posted path]
  const steps = [
    ['{"listen": [', 'Reload', `Reload 失败: ${errorOf(badJsonError)}`, 'STOPPED', '/mock/api/reload'],
    ['   ', 'Reload', `Reload 失败: ${errorOf('config 不能为空')}`, 'STOPPED', '/mock/api/reload'],
    [valid, 'Reload', 'Reload 成功', 'RUNNING', '/mock/api/reload'],
    [null, 'Start', `Start 失败: ${errorOf('servers already running')}`, 'RUNNING', '/mock/api/start'],
    [null, 'Stop', 'Stop 成功', 'STOPPED', '/mock/api/stop'],
    [null, 'Stop', 'Stop 成功', 'STOPPED', '/mock/api/stop'],
    [null, 'Start', 'Start 成功', 'RUNNING', '/mock/api/start'],
    [null, 'Restart', 'Restart 成功', 'RUNNING', '/mock/api/restart'],
  ];
  for (const [text, name, message, after, url] of steps) {
    if (text !== null) await editor.fill(text);
    const posts = standIn.posts.length;
    await logged(page, () => button(page, name).click(), message);
    assert.equal(await badge(page), after, `${name} → ${message}`);
    assert.equal(standIn.posts.length, posts + 1);
    const post = standIn.posts.at(-1);
    assert.equal(post.url, url);
    assert.equal(post.type, 'application/json');
    if (name === 'Reload') assert.deepEqual(JSON.parse(post.body), { config: text }, 'the editor text goes unchanged');
    else assert.deepEqual(JSON.parse(post.body), {});
  }
  assert.equal(standIn.config, valid);

  // A connection that breaks without an answer is a failure, and the badge keeps its state.
  const successes = async () => (await systemLog(page)).filter((m) => m === 'Stop 成功').length;
  const before = await successes();
  standIn.dropPosts = true;
  await button(page, 'Stop').click();
  const fresh = await until(async () => {
    const all = await systemLog(page);
    return all[0].startsWith('Stop 失败: ') ? all : null;
  }, 'Stop failure');
  standIn.dropPosts = false;
  assert.ok(fresh[0].length > 'Stop 失败: '.length);
  assert.equal(await successes(), before);
  assert.equal(await badge(page), 'RUNNING');
});

test('150 requests with the request tab hidden: badge 99+, the tab keeps the newest 100', async () => {
  await openConsole(page);
  await page.locator('#tabSystem').click();
  await page.locator('#tabRequest').click();
  await button(page, '清除').click();
  await page.locator('#tabSystem').click();
  const unread = page.locator('#unread');
  const rec = (i) => ({ time: '10:00:00', method: 'GET', url: `/r/${i}`, status: 200 });
  let sent = 0;
  // [records sent so far, badge text]
  for (const [total, text] of [[1, '1'], [99, '99'], [100, '99+'], [150, '99+']]) {
    const batch = [];
    for (; sent < total; sent++) batch.push(rec(sent));
    standIn.push(batch);
    await until(async () => (await unread.isVisible()) && (await unread.textContent()) === text, `badge ${text}`);
  }
  // Everything has arrived once the entry of the last record is there.
  await until(() => page.locator('#requestLog .req-url', { hasText: /^\/r\/149$/ }).count(), 'record 149');
  await page.locator('#tabRequest').click();
  assert.equal(await unread.isVisible(), false);
  const urls = () => page.$$eval('#requestLog .req-url', (els) => els.map((e) => e.textContent));
  let shown = await urls();
  assert.equal(shown.length, 100);
  assert.equal(shown[0], '/r/149');
  assert.equal(shown[99], '/r/50');
  // While the tab is shown new entries are not counted.
  standIn.push([rec(150)]);
  await until(async () => (await urls())[0] === '/r/150', 'record 150');
  shown = await urls();
  assert.equal(shown.length, 100);
  assert.equal(shown[99], '/r/51');
  assert.equal(await unread.isVisible(), false);
  await page.locator('#tabSystem').click();
  standIn.push([rec(151)]);
  await until(async () => (await unread.textContent()) === '1', 'badge counts again from 1');
  await page.locator('#tabRequest').click();
  await button(page, '清除').click();
  assert.equal(await page.locator('#requestLog .req').count(), 0);
  assert.ok((await systemLog(page)).length > 0, '清除 clears only the tab shown');
});

test('request entries: header line, details as text, body cut at 500, folding; non-JSON skipped', async () => {
  await openConsole(page);
  await page.locator('#tabRequest').click();
  await button(page, '清除').click();
  const hostile = {
    time: '12:34:56',
    method: 'POST',
    url: '/x?<img src=x onerror="window.__pwned=1">',
    headers: { 'Content-Type': 'text/html', 'X-Evil': '<b onmouseover="window.__pwned=2">bold</b>' },
    body: '<script>window.__pwned=3</script><i>it</i>',
    status: 404,
  };
  const long = 'é'.repeat(499) + '😀' + 'z'.repeat(100);
  standIn.push(['not json {', hostile, 'also not json',
    { time: '12:35:00', method: 'PUT', url: '/exact', body: 'b'.repeat(500), status: 201 },
    { time: '12:35:01', method: 'GET', url: '/long', body: long, status: 200 },
    { time: '12:35:02', method: 'GET', url: '/bare' }]);
  await until(async () => (await page.locator('#requestLog .req').count()) === 4, '4 entries');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.locator('#requestLog .req').count(), 4, 'non-JSON messages add nothing');

  const entry = page.locator('#requestLog .req').nth(3);
  assert.equal(await entry.locator('.req-head').innerText().then((t) => t.replace(/\s+/g, ' ')),
    '▼ 12:34:56 404 POST /x?<img src=x onerror="window.__pwned=1">');
  assert.deepEqual(await entry.locator('.req-headers div').allTextContents(),
    ['Content-Type: text/html', 'X-Evil: <b onmouseover="window.__pwned=2">bold</b>']);
  assert.equal(await entry.locator('.req-body').textContent(), hostile.body);
  assert.equal(await page.locator('#requestLog img, #requestLog b, #requestLog i, #requestLog script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  const bodies = await page.$$eval('#requestLog .req', (els) =>
    els.map((e) => e.querySelector('.req-body')?.textContent ?? null));
  assert.equal(bodies[0], null, 'no body, no body block');
  assert.equal(bodies[1], `${'é'.repeat(499)}😀...`, 'the first 500 characters, then "..."');
  assert.equal(bodies[2], 'b'.repeat(500), 'exactly 500 characters are shown whole');
  assert.equal(await page.locator('#requestLog .req').first().locator('.req-status').textContent(), '-');

  const details = entry.locator('.req-details');
  assert.equal(await details.isVisible(), true, 'entries start unfolded');
  await entry.locator('.req-head').click();
  assert.equal(await details.isVisible(), false);
  await entry.locator('.req-head').click();
  assert.equal(await details.isVisible(), true);
});

test('status and method colours follow the status class and the method name', async () => {
  await openConsole(page);
  await button(page, '清除').click();
  // [status, method, status class, method class]
  const rows = [
    [200, 'GET', 's2xx', 'm-get'], [302, 'POST', 's3xx', 'm-post'], [404, 'PUT', 's4xx', 'm-put'],
    [503, 'DELETE', 's5xx', 'm-delete'], [204, 'PATCH', 's2xx', 'm-patch'], [101, 'OPTIONS', 's-other', 'm-other'],
    [299, 'HEAD', 's2xx', 'm-other'],
  ];
  standIn.push(rows.map(([status, method], i) => ({ time: '01:02:03', method, url: `/c/${i}`, status })));
  await until(async () => (await page.locator('#requestLog .req').count()) === rows.length, 'colour rows');
  const got = await page.$$eval('#requestLog .req', (els) => els.reverse().map((e) => {
    const st = e.querySelector('.req-status');
    const m = e.querySelector('.req-method');
    return { st: st.className, sc: getComputedStyle(st).color, m: m.className, mc: getComputedStyle(m).color };
  }));
  rows.forEach(([, , sc, mc], i) => {
    assert.ok(got[i].st.split(' ').includes(sc), `${got[i].st} has ${sc}`);
    assert.ok(got[i].m.split(' ').includes(mc), `${got[i].m} has ${mc}`);
  });
  assert.equal(new Set(got.slice(0, 4).map((g) => g.sc)).size, 4, 'the four status classes differ');
  assert.equal(new Set(got.slice(0, 6).map((g) => g.mc)).size, 6, 'the five methods and the rest differ');
  await page.locator('#tabSystem').click();
});

test('saved configurations: prompts, alerts, selection and deletion', async () => {
  const editor = page.locator('#editor');
  await openConsole(page);
  await page.evaluate(() => localStorage.removeItem('mockConfigs'));
  await openConsole(page);
  const prompt = { type: 'prompt', message: '请输入配置名称（最多64个字符）:' };

  await editor.fill('  \n ');
  assert.deepEqual(await withDialogs([{ accept: true }], () => button(page, '保存').click()),
    [{ type: 'alert', message: '配置内容为空，无法保存' }]);

  await editor.fill('\n  {"listen": [{"port": 1}]}  \n');
  // Cancelled and empty answers save nothing.
  for (const step of [{ accept: false }, { accept: true, text: '' }]) {
    assert.deepEqual(await withDialogs([step], () => button(page, '保存').click()), [prompt]);
    assert.equal(await stored(page), null);
  }
  assert.deepEqual(await withDialogs([{ accept: true, text: '   ' }, { accept: true }], () => button(page, '保存').click()),
    [prompt, { type: 'alert', message: '名称不能为空' }]);
  assert.equal(await stored(page), null);
  // The export file keeps the editor's text under "default"; that name is refused.
  const refused = await withDialogs([{ accept: true, text: 'default' }, { accept: true }], () => button(page, '保存').click());
  assert.equal(refused[1].type, 'alert');
  assert.match(refused[1].message, /"default"/);
  assert.equal(await stored(page), null);

  let fresh = await logged(page, () => withDialogs([{ accept: true, text: '  alpha  ' }], () => button(page, '保存').click()),
    '配置 "alpha" 保存成功');
  assert.equal(fresh.length, 1);
  assert.deepEqual(await stored(page), { alpha: '{"listen": [{"port": 1}]}' });
  assert.equal(await page.locator('#savedList').inputValue(), 'alpha');
  assert.equal(await button(page, '删除').isVisible(), true);

  // A name that is special to plain objects is stored, listed, loaded and deleted like any other.
  await editor.fill('{"proto": true}');
  await logged(page, () => withDialogs([{ accept: true, text: '__proto__' }], () => button(page, '保存').click()),
    '配置 "__proto__" 保存成功');
  assert.deepEqual(await page.evaluate(() => Object.entries(JSON.parse(localStorage.getItem('mockConfigs')))),
    [['alpha', '{"listen": [{"port": 1}]}'], ['__proto__', '{"proto": true}']]);
  await page.locator('#savedList').selectOption('alpha');
  await logged(page, () => page.locator('#savedList').selectOption('__proto__'), '已加载配置 "__proto__"');
  assert.equal(await editor.inputValue(), '{"proto": true}');
  await logged(page, () => withDialogs([{ accept: true }], () => button(page, '删除').click()), '配置 "__proto__" 已删除');
  assert.deepEqual(await stored(page), { alpha: '{"listen": [{"port": 1}]}' });

  const longName = `${'名'.repeat(60)}${'x'.repeat(10)}`;
  const cut = longName.slice(0, 64);
  await editor.fill('{"b": 2}');
  await logged(page, () => withDialogs([{ accept: true, text: longName }], () => button(page, '保存').click()),
    `配置 "${cut}" 保存成功`);
  await editor.fill('{"a": 3}');
  await logged(page, () => withDialogs([{ accept: true, text: 'alpha' }], () => button(page, '保存').click()),
    '配置 "alpha" 保存成功');
  assert.deepEqual(await stored(page), { alpha: '{"a": 3}', [cut]: '{"b": 2}' }, 'same name replaces');

  await page.locator('#savedList').selectOption('');
  assert.equal(await button(page, '删除').isVisible(), false);
  await editor.fill('scratch');
  await logged(page, () => page.locator('#savedList').selectOption(cut), `已加载配置 "${cut}"`);
  assert.equal(await editor.inputValue(), '{"b": 2}');
  assert.equal(await button(page, '删除').isVisible(), true);

  // Storage survives a reload of the page.
  await page.reload();
  assert.deepEqual((await savedNames(page)).sort(), ['alpha', cut].sort());

  await page.locator('#savedList').selectOption('alpha');
  const confirm = { type: 'confirm', message: '确定要删除配置 "alpha" 吗？' };
  assert.deepEqual(await withDialogs([{ accept: false }], () => button(page, '删除').click()), [confirm]);
  assert.ok((await savedNames(page)).includes('alpha'));
  fresh = await logged(page, () => withDialogs([{ accept: true }], () => button(page, '删除').click()),
    '配置 "alpha" 已删除');
  assert.deepEqual(await savedNames(page), [cut]);
  assert.deepEqual(await stored(page), { [cut]: '{"b": 2}' });
  assert.equal(await button(page, '删除').isVisible(), false);
  assert.equal(await editor.inputValue(), '{"a": 3}', 'deleting leaves the editor alone');
});

test('export and import round trip; malformed files are refused with alerts', async () => {
  const editor = page.locator('#editor');
  await openConsole(page);
  await page.evaluate(() => localStorage.setItem('mockConfigs',
    JSON.stringify({ one: '{"listen": [{"port": 1}]}', 'two <b>': '{"routes": []}' })));
  await openConsole(page);
  await editor.fill('\n  {"x": 1}  \n');
  let download;
  await logged(page, async () => {
    [download] = await Promise.all([page.waitForEvent('download'), button(page, '导出').click()]);
  }, '配置导出成功（包含2个已保存配置）');
  const today = await page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });
  assert.equal(download.suggestedFilename(), `mock-config-${today}.json`);
  const file = path.join(work, 'export.json');
  await download.saveAs(file);
  const text = fs.readFileSync(file, 'utf8');
  const expected = { mockConfigs: { default: '{"x": 1}', one: '{"listen": [{"port": 1}]}', 'two <b>': '{"routes": []}' } };
  assert.equal(text, JSON.stringify(expected, null, 2));

  // Change everything, then import: the editor and the whole saved set come back.
  await editor.fill('changed');
  await page.evaluate(() => localStorage.setItem('mockConfigs', JSON.stringify({ three: '{}' })));
  const importFile = async (f) => {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), button(page, '导入').click()]);
    await chooser.setFiles(f);
  };
  await logged(page, () => importFile(file), '配置导入成功（包含2个已保存配置）');
  assert.equal(await editor.inputValue(), '{"x": 1}');
  assert.deepEqual(await stored(page), { one: expected.mockConfigs.one, 'two <b>': expected.mockConfigs['two <b>'] });
  assert.deepEqual(await savedNames(page), ['one', 'two <b>']);
  // The same file again: the picker was reset, so it is read a second time.
  await editor.fill('again');
  await logged(page, () => importFile(file), '配置导入成功（包含2个已保存配置）');
  assert.equal(await editor.inputValue(), '{"x": 1}');

  // A file without "default" keeps the editor's text.
  const nodefault = path.join(work, 'nodefault.json');
  fs.writeFileSync(nodefault, JSON.stringify({ mockConfigs: { solo: '{"s": 1}' } }));
  await editor.fill('kept');
  await logged(page, () => importFile(nodefault), '配置导入成功（包含1个已保存配置）');
  assert.equal(await editor.inputValue(), 'kept');
  assert.deepEqual(await stored(page), { solo: '{"s": 1}' });

  // [file content, alert text or its prefix]
  const bad = [
    ['{"mockConfigs": ', /^导入失败: JSON格式错误 - \S/],
    ['{"configs": {"a": "{}"}}', /^导入失败: 配置文件格式错误，缺少mockConfigs字段$/],
    ['[{"mockConfigs": {}}]', /^导入失败: 配置文件格式错误，缺少mockConfigs字段$/],
    ['{"mockConfigs": "text"}', /^导入失败: 配置文件格式错误，缺少mockConfigs字段$/],
  ];
  for (const [content, alertText] of bad) {
    const f = path.join(work, 'bad.json');
    fs.writeFileSync(f, content);
    const seen = await withDialogs([{ accept: true }], () => importFile(f));
    assert.equal(seen.length, 1, content);
    assert.equal(seen[0].type, 'alert');
    assert.match(seen[0].message, alertText);
    assert.deepEqual(await stored(page), { solo: '{"s": 1}' }, 'a refused file changes nothing');
    assert.equal(await editor.inputValue(), 'kept');
  }
});

test('formatted view: alerts, the tree, folding, copying and back to the text', async () => {
  await openConsole(page);
  const editor = page.locator('#editor');
  const tree = page.locator('#tree');
  // [editor text, alert text or its pattern]
  const refused = [
    ['   ', /^没有JSON内容可格式化$/],
    ['{"a": ', /^JSON格式错误: \S/],
  ];
  for (const [text, alertText] of refused) {
    await editor.fill(text);
    const seen = await withDialogs([{ accept: true }], () => button(page, '格式化').click());
    assert.equal(seen[0].type, 'alert');
    assert.match(seen[0].message, alertText);
    assert.equal(await tree.isVisible(), false);
  }

  const raw = ' {"b":[1,"two",true,null,{}],"a":{"c":[], "d": -2.5e3}} ';
  await editor.fill(raw);
  await button(page, '格式化').click();
  assert.equal(await tree.isVisible(), true);
  assert.equal(await editor.isVisible(), false);
  assert.equal(await button(page, '复制JSON').isVisible(), true);
  assert.equal(await button(page, '显示原始').isVisible(), true);
  const lines = (await tree.innerText()).split('\n').map((l) => l.trim()).filter(Boolean);
  assert.deepEqual(lines, ['▼{', '▼"b": [', '1,', '"two",', 'true,', 'null,', '{}', '],',
    '▼"a": {', '"c": [],', '"d": -2500', '}', '}']);
  assert.equal(await tree.locator('.str').first().textContent(), '"two"');
  const colours = await tree.evaluate((t) => ['.key', '.str', '.num', '.bool', '.null']
    .map((c) => getComputedStyle(t.querySelector(c)).color));
  assert.equal(new Set(colours).size, 5, 'keys and each kind of value have their own colour');

  const bToggle = tree.locator('.toggle').nth(1);
  await bToggle.click();
  assert.equal(await bToggle.textContent(), '▶');
  const folded = (await tree.innerText()).split('\n').map((l) => l.trim()).filter(Boolean);
  assert.deepEqual(folded, ['▼{', '▶"b": [ … ],', '▼"a": {', '"c": [],', '"d": -2500', '}', '}']);
  await bToggle.click();
  assert.equal(await bToggle.textContent(), '▼');
  assert.equal((await tree.innerText()).split('\n').filter((l) => l.trim()).length, 13);

  const copy = page.locator('#btnCopy');
  await copy.click();
  await until(async () => (await copy.textContent()) === '✓ 已复制!', 'copied label');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), JSON.stringify(JSON.parse(raw), null, 4));
  await until(async () => (await copy.textContent()) === '复制格式化JSON', 'label after 2 s', 5000);

  // Without clipboard access.
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    document.execCommand = () => false;
  });
  const seen = await withDialogs([{ accept: true }], () => copy.click());
  assert.deepEqual(seen, [{ type: 'alert', message: '复制失败，请手动复制内容' }]);

  await button(page, '显示原始').click();
  assert.equal(await editor.isVisible(), true);
  assert.equal(await editor.inputValue(), raw, 'the text area keeps the unformatted text');
  assert.equal(await tree.isVisible(), false);
  assert.equal(await copy.isVisible(), false);
  assert.equal(await button(page, '显示原始').isVisible(), false);

  // Loading other text while the tree is shown goes back to the text area.
  await button(page, '格式化').click();
  await logged(page, () => button(page, '拉取配置').click(), '配置拉取成功');
  assert.equal(await editor.isVisible(), true);
  assert.equal(await tree.isVisible(), false);
});

test('"复制JSON" before any formatting asks for formatting first', async () => {
  await openConsole(page);
  const seen = await withDialogs([{ accept: true }], () => page.evaluate(() => document.getElementById('btnCopy').click()));
  assert.deepEqual(seen, [{ type: 'alert', message: '请先格式化JSON数据' }]);
});

test('the drag handle moves the border within its bounds', async () => {
  await openConsole(page);
  const height = () => page.locator('#logPane').evaluate((e) => e.getBoundingClientRect().height);
  const editorHeight = () => page.locator('#editorPane').evaluate((e) => e.getBoundingClientRect().height);
  assert.equal(await height(), VIEWPORT.height / 6);
  const drag = async (dy) => {
    const box = await page.locator('#dragHandle').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y + dy / 2, { steps: 3 });
    await page.mouse.move(x, y + dy, { steps: 3 });
    await page.mouse.up();
  };
  // [drag by, log area height after]
  const moves = [[-100, 250], [-5000, VIEWPORT.height * 0.7], [5000, 100], [60, 100], [-40, 140]];
  for (const [dy, want] of moves) {
    await drag(dy);
    assert.ok(Math.abs((await height()) - want) < 1, `after ${dy}: ${await height()} != ${want}`);
    assert.ok((await editorHeight()) >= 100);
  }
  // A shorter window takes the log area back within its bounds.
  await drag(-5000);
  await page.setViewportSize({ width: VIEWPORT.width, height: 500 });
  await until(async () => (await height()) <= 500 * 0.7 + 0.5 || null, 'log area shrinks with the window');
  assert.ok((await height()) >= 100);
  assert.ok((await editorHeight()) >= 100);
  await page.setViewportSize(VIEWPORT);
});

test('the feed reconnects 5 s after it closes, logging both', async () => {
  await openConsole(page);
  await until(() => standIn.feeds() === 1, 'one feed');
  const attempts = standIn.feedAttempts;
  const fresh = await logged(page, () => standIn.dropFeeds(), 'WebSocket 已断开，5秒后重连...');
  assert.ok(!fresh.includes('WebSocket 已连接'));
  const closedAt = Date.now();
  await until(async () => (await systemLog(page))[0] === 'WebSocket 已连接', 'reconnected', 15000);
  assert.ok(Date.now() - closedAt >= 3000, 'waited, not at once');
  assert.equal(standIn.feedAttempts, attempts + 1);
  standIn.push([{ time: '09:09:09', method: 'GET', url: '/after-reconnect', status: 200 }]);
  await until(() => page.locator('#requestLog .req-url', { hasText: '/after-reconnect' }).count(), 'record after reconnect');
});

test('while the feed is down the page tries again every 5 s until it is back', async () => {
  // The shared page leaves, so that every feed attempt counted below is this page's.
  await page.goto('about:blank');
  // A context of its own with a controlled clock.
  const ctx = await launchChromium(path.join(work, 'profile-clock'), { viewport: VIEWPORT });
  try {
    const p = ctx.pages()[0] || await ctx.newPage();
    await p.clock.install();
    await p.goto(`${base}/mock/`);
    await until(async () => (await systemLog(p)).includes('WebSocket 已连接'), 'connected');
    // From here on the page's time moves only when the test moves it.
    await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1000));
    const attempts = standIn.feedAttempts;
    const down = () => systemLog(p).then((l) => l.filter((m) => m === 'WebSocket 已断开，5秒后重连...').length);
    standIn.feedDown = true;
    standIn.dropFeeds();
    await until(async () => (await down()) === 1, 'first disconnect');
    await p.clock.runFor(4900);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(standIn.feedAttempts, attempts, 'no attempt before 5 s');
    for (let n = 1; n <= 3; n++) {
      await p.clock.runFor(n === 1 ? 200 : 5000);
      await until(() => standIn.feedAttempts === attempts + n, `attempt ${n}`);
      await until(async () => (await down()) === n + 1, `disconnect ${n + 1}`);
    }
    assert.deepEqual((await systemLog(p)).slice(0, 4), Array(4).fill('WebSocket 已断开，5秒后重连...'));
    standIn.feedDown = false;
    await p.clock.runFor(5000);
    await until(async () => (await systemLog(p))[0] === 'WebSocket 已连接', 'back');
    assert.equal(standIn.feedAttempts, attempts + 4);
  } finally {
    await ctx.close();
  }
});

// ---- the real workbench ----

async function realWorkbench() {
  if (!fs.existsSync(bin)) return null;
  const dir = fs.mkdtempSync(path.join(work, 'wb-'));
  const port = await freePort();
  const proc = spawn(bin, ['lumbra', '--host', '127.0.0.1', '--port', String(port), '--log-file',
    path.join(dir, 'l.log'), '--stdout-log=false', '--config', path.join(dir, 'mock.json')],
  { cwd: dir, stdio: 'ignore' });
  try {
    await waitForPort(port);
    const res = await fetch(`http://127.0.0.1:${port}/mock/api/config`);
    if (res.status === 200) return { proc, port };
  } catch { /* not serving */ }
  proc.kill('SIGTERM');
  return null;
}

test('end to end with the real workbench: Reload a route, call it, see it in the request log', async (t) => {
  const wb = await realWorkbench();
  if (!wb) {
    t.skip('the workbench does not serve /mock/api/config');
    return;
  }
  const ctx = await launchChromium(path.join(work, 'profile-real'), { viewport: VIEWPORT });
  try {
    const p = ctx.pages()[0] || await ctx.newPage();
    await p.goto(`http://127.0.0.1:${wb.port}/mock`);
    assert.equal(new URL(p.url()).pathname, '/mock/');
    await until(async () => {
      const l = await systemLog(p);
      return l.includes('配置拉取成功') && l.includes('WebSocket 已连接');
    }, 'page ready');
    assert.equal(await badge(p), 'STOPPED');
    const mockPort = await freePort();
    const config = JSON.stringify({
      listen: [{ host: '127.0.0.1', port: mockPort }],
      routes: [{ method: 'GET', path: '/hello/{name}', responses: [{ status: 202, body: 'hi' }] }],
    }, null, 2);
    await p.locator('#editor').fill(config);
    await logged(p, () => button(p, 'Reload').click(), 'Reload 成功');
    assert.equal(await badge(p), 'RUNNING');
    const res = await fetch(`http://127.0.0.1:${mockPort}/hello/kestrel`);
    assert.equal(res.status, 202);
    await until(async () => (await p.locator('#unread').textContent()) === '1', 'unread 1');
    await p.locator('#tabRequest').click();
    const head = p.locator('#requestLog .req-head').first();
    assert.match((await head.innerText()).replace(/\s+/g, ' '), /^▼ \d\d:\d\d:\d\d 202 GET \/hello\/kestrel$/);
    await logged(p, () => button(p, 'Stop').click(), 'Stop 成功');
    assert.equal(await badge(p), 'STOPPED');
  } finally {
    await ctx.close();
    wb.proc.kill('SIGTERM');
  }
});
