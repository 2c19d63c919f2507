// The agent console in headless Chromium: health check, upload for deployment, resource
// replacement and the start/stop buttons with an application name.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, freePort, waitForPort, launchChromium } from './support.mjs';

let work, agent, port, context, page;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-console-'));
  fs.mkdirSync(path.join(work, 'agent', 'config'), { recursive: true });
  fs.writeFileSync(path.join(work, 'agent', 'config', 'config.json'),
    JSON.stringify({ 'notes.txt': [{ outputDir: path.join(work, 'deployed') }] }));
  port = await freePort();
  // No pm2 on this PATH: start and stop show the agent's error.
  agent = spawn(bin, ['server', '-p', String(port)], {
    cwd: path.join(work, 'agent'), env: { ...process.env, PATH: '/usr/bin:/bin' }, stdio: 'ignore',
  });
  await waitForPort(port);
  // A fresh profile directory for every run.
  context = await launchChromium(path.join(work, 'profile'), {
    viewport: { width: 1280, height: 1100 },
  });
  page = context.pages()[0] || await context.newPage();
});

// Every test starts from a freshly loaded console (its log lives in the page only), so no
// test depends on what an earlier one did.
beforeEach(async () => {
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector('.el-card');
});

after(async () => {
  if (context) await context.close();
  if (agent) agent.kill('SIGTERM');
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const logText = () => page.locator('.log-list').innerText();

test('page renders with its libraries', async () => {
  assert.equal(await page.title(), 'Kestrove 控制台');
  assert.equal(await page.locator('h1').innerText(), 'Kestrove 控制台');
  assert.equal(await page.locator('[data-test=status]').innerText(), '待检查');
  assert.equal(await page.locator('[data-test=last-action]').innerText(), '未执行');
  assert.match(await page.locator('body').innerText(), /暂无操作日志，先试试健康检查或上传文件。/);
  assert.match(await page.locator('.el-table').innerText(), /\/replaceResource\s+替换前端资源到绝对路径/);
});

test('health check', async () => {
  await page.click('[data-test=ping]');
  await page.locator('[data-test=status]', { hasText: '服务正常' }).waitFor();
  assert.match(await logText(), /健康检查\s+pong/);
});

test('upload for deployment', async () => {
  const file = path.join(work, 'notes.txt');
  fs.writeFileSync(file, 'deployed from the console');
  await page.locator('[data-test=upload-drop] input[type=file]').setInputFiles(file);
  await page.click('[data-test=upload]');
  await page.locator('.log-list li', { hasText: '文件上传并处理成功' }).waitFor();
  assert.equal(fs.readFileSync(path.join(work, 'deployed', 'notes.txt'), 'utf8'), 'deployed from the console');
});

test('resource replacement with an archive', async () => {
  const src = path.join(work, 'bundle');
  fs.mkdirSync(path.join(src, 'dist', 'js'), { recursive: true });
  fs.writeFileSync(path.join(src, 'dist', 'index.html'), '<h1>site</h1>');
  fs.writeFileSync(path.join(src, 'dist', 'js', 'app.js'), 'app()');
  execFileSync('zip', ['-qr', path.join(work, 'site.zip'), 'dist'], { cwd: src });
  const target = path.join(work, 'www', 'site');
  await page.locator('[data-test=replace-drop] input[type=file]').setInputFiles(path.join(work, 'site.zip'));
  assert.equal(await page.locator('[data-test=replace]').isDisabled(), true);  // no path yet
  await page.locator('input[data-test=target-path]').fill(`  ${target}/  `);
  await page.click('[data-test=unzip]');
  await page.click('[data-test=replace]');
  await page.locator('.log-list li', { hasText: `资源替换成功：${target}` }).waitFor();
  assert.equal(fs.readFileSync(path.join(target, 'index.html'), 'utf8'), '<h1>site</h1>');
  assert.equal(fs.readFileSync(path.join(target, 'js', 'app.js'), 'utf8'), 'app()');
});

test('start and stop send the application name', async () => {
  assert.equal(await page.locator('[data-test=start]').isDisabled(), true);
  await page.locator('input[data-test=app-name]').fill('my app');
  await page.click('[data-test=start]');
  await page.locator('[data-test=status]', { hasText: '启动失败' }).waitFor();
  const text = await logText();
  // The agent saw the name (no "appName 参数不能为空") and failed because pm2 is missing.
  assert.match(text, /请求失败：启动应用失败: 执行 pm2 start 失败: 无法读取 pm2 的应用列表: pm2 jlist: exec: "pm2": executable file not found/);
  await page.click('[data-test=stop]');
  await page.locator('[data-test=status]', { hasText: '停止失败' }).waitFor();
  await page.waitForTimeout(600);  // let the last tag finish its entry animation
  const shot = path.join(os.tmpdir(), 'kestrove-console.png');
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`# screenshot: ${shot}`);
  // Newest first: the stop, then the start.
  const entries = await page.locator('.log-list li').allInnerTexts();
  assert.equal(entries.length, 2, entries.join('\n'));
  assert.match(entries[0], /停止服务/);
  assert.match(entries[1], /启动服务/);
  await page.click('[data-test=clear]');
  await page.getByText('暂无操作日志，先试试健康检查或上传文件。').waitFor();
});

test('the log keeps the twelve newest entries', async () => {
  for (let i = 1; i <= 12; i++) {
    await page.click('[data-test=ping]');
    await page.waitForFunction((n) => document.querySelectorAll('.log-list li').length === n, i);
  }
  // A thirteenth entry of another kind pushes the oldest out.
  const file = path.join(work, 'thirteenth.txt');
  fs.writeFileSync(file, 'x');
  await page.locator('[data-test=upload-drop] input[type=file]').setInputFiles(file);
  await page.locator('.log-list li').first().filter({ hasText: '已选择上传文件：thirteenth.txt' }).waitFor();
  assert.equal(await page.locator('.log-list li').count(), 12);
});

test('deploy history with a rollback button per target', async () => {
  // A second agent that keeps versions and a journal; the first one shows no history card.
  assert.equal(await page.locator('[data-test=history]').count(), 0);
  const dir = path.join(work, 'agent2');
  const deployed = path.join(work, 'deployed2');
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'config', 'config.json'), JSON.stringify({
    keepReleases: 2, deployJournal: true, 'notes.txt': [{ outputDir: deployed }],
  }));
  const port2 = await freePort();
  const agent2 = spawn(bin, ['server', '-p', String(port2)], { cwd: dir, env: { ...process.env, PATH: '/usr/bin:/bin' }, stdio: 'ignore' });
  try {
    await waitForPort(port2);
    await page.goto(`http://127.0.0.1:${port2}/`);
    await page.locator('[data-test=history]').getByText('暂无部署记录。').waitFor();
    const file = path.join(work, 'notes.txt');
    for (const v of ['first', 'second']) {
      fs.writeFileSync(file, v);
      await page.locator('[data-test=upload-drop] input[type=file]').setInputFiles(file);
      await page.click('[data-test=upload]');
      await page.waitForFunction((n) => document.querySelectorAll('.hist-list li').length === n, v === 'first' ? 1 : 2);
    }
    assert.equal(fs.readFileSync(path.join(deployed, 'notes.txt'), 'utf8'), 'second');
    const rows = await page.locator('.hist-list li').allInnerTexts();
    assert.match(rows[0], /部署\s+notes\.txt · 成功/);
    await page.click('[data-test="rollback-notes.txt"]');
    await page.locator('.el-message-box').getByRole('button', { name: '回滚' }).click();
    await page.locator('.log-list li', { hasText: '回滚成功' }).waitFor();
    assert.equal(fs.readFileSync(path.join(deployed, 'notes.txt'), 'utf8'), 'first');
    await page.waitForFunction(() => document.querySelectorAll('.hist-list li').length === 3);
    assert.match((await page.locator('.hist-list li').allInnerTexts())[0], /回滚\s+notes\.txt · 成功/);
  } finally {
    agent2.kill('SIGTERM');
  }
});
