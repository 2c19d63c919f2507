// The tool page in headless Chromium, served by the workbench at /tool/: every tab does its
// main job once (with a screenshot of each), bad input gives a message in words, the
// cryptography interoperates with python `cryptography` both ways, and the server tab shows
// the real report or the failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { bin, root, freePort, waitForPort, launchChromium } from './support.mjs';

const artifacts = path.join(root, 'build', 'test-artifacts', 'tool');
const peer = path.join(root, 'tests', 'browser', 'peers', 'tool_crypto_peer.py');
let work, wb, port, context, page;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrove-tool-'));
  fs.mkdirSync(artifacts, { recursive: true });
  port = await freePort();
  wb = spawn(bin, ['lumbra', '--host', '127.0.0.1', '--port', String(port), '--log-file', path.join(work, 'l.log'),
    '--stdout-log=false'], { cwd: work, stdio: 'ignore', env: { ...process.env, TOOL_PAGE_SECRET: 'do-not-show' } });
  await waitForPort(port);
  context = await launchChromium(path.join(work, 'profile'), {
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${port}` });
  page = context.pages()[0] || await context.newPage();
  await page.goto(`http://127.0.0.1:${port}/tool/`);
  await page.waitForSelector('body[data-ready="true"]');
});

after(async () => {
  if (context) await context.close();
  if (wb) wb.kill('SIGTERM');
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const tab = (id) => page.click(`#tabs button[data-tab="${id}"]`);
const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

// Clicks an action button, waits for it to finish and returns what its output box shows.
async function act(button, out) {
  await page.evaluate((o) => {
    document.getElementById(o).value = '';
    const m = document.getElementById(`${o}-msg`);
    m.textContent = '';
    m.className = 'msg';
  }, out);
  await page.click(`#${button}`);
  await page.waitForFunction((b) => !document.getElementById(b).disabled, button, { timeout: 60000 });
  return page.evaluate((o) => {
    const m = document.getElementById(`${o}-msg`);
    return { value: document.getElementById(o).value, msg: m.textContent, error: m.classList.contains('error') };
  }, out);
}

async function fill(values) {
  for (const [sel, v] of Object.entries(values)) await page.fill(sel, String(v));
}

function python(jobs) {
  const r = spawnSync('/usr/bin/python3', [peer], { input: JSON.stringify(jobs), encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// A small PNG (w × h, a colour gradient) for the image tab.
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set([x * 255 / w, y * 255 / h, 128], y * (w * 3 + 1) + 1 + x * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

test('the page is one document: fourteen tabs, nothing fetched but the page', async () => {
  const labels = await page.$$eval('#tabs button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(labels, ['JWT解析', 'UUID生成', '时间戳', 'Base64', 'URL', 'Token', 'JSON', '颜色', '录屏录像', '正则测试',
    '图片处理', '加密解密', '客户端信息', '服务端信息']);
  assert.match(await page.title(), /工具箱$/);
  const resources = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name));
  assert.ok(resources.every((r) => r.endsWith('/favicon.ico')), resources.join(', '));
});

test('each tab does its main job once', async () => {
  const enc = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  await tab('jwt');
  await page.fill('#jwt-input', `${enc({ alg: 'HS256' })}.${enc({ sub: '张三', admin: true })}.c2ln`);
  await act('jwt-run', 'jwt-header');
  assert.deepEqual(JSON.parse(await page.inputValue('#jwt-payload')), { sub: '张三', admin: true });
  await shot('jwt');

  await tab('uuid');
  const ids = (await act('uuid-run', 'uuid-out')).value.split('\n');
  assert.equal(ids.length, 5);
  await page.click('#uuid-out ~ button');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === '已复制到剪贴板');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ids.join('\n'));
  await shot('uuid');

  await tab('timestamp');
  await page.fill('#ts-input', '1700000000');
  const ts = (await act('ts-run', 'ts-out')).value;
  assert.match(ts, /ISO: 2023-11-14T22:13:20\.000Z/);
  assert.match(ts, /北京时间: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
  await page.fill('#ts-input', '1700000000000');
  assert.match((await act('ts-run', 'ts-out')).value, /ISO: 2023-11-14T22:13:20\.000Z[\s\S]*毫秒/);
  const local = ts.match(/北京时间: (.*)/)[1];
  await page.fill('#date-input', local);
  assert.match((await act('date-run', 'date-out')).value, /^毫秒: 1700000000000\n秒: 1700000000$/);
  await act('now-run', 'now-out');
  await shot('timestamp');

  await tab('base64');
  await page.fill('#b64-input', '你好, kestrove');
  assert.equal((await act('b64-encode', 'b64-out')).value, Buffer.from('你好, kestrove').toString('base64'));
  await page.setInputFiles('#b64-file', { name: 'a.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 1, 2, 255]) });
  assert.equal((await act('b64-file-run', 'b64-file-out')).value, 'AAEC/w==');
  await page.fill('#b64-back', 'AAEC/w==');
  await page.fill('#b64-name', 'back.bin');
  const dl = page.waitForEvent('download');
  await act('b64-back-run', 'b64-back-out');
  const file = await dl;
  assert.equal(file.suggestedFilename(), 'back.bin');
  assert.deepEqual([...fs.readFileSync(await file.path())], [0, 1, 2, 255]);
  await shot('base64');

  await tab('url');
  await page.fill('#url-input', 'a b&c=中');
  assert.equal((await act('url-encode', 'url-out')).value, 'a%20b%26c%3D%E4%B8%AD');
  await page.fill('#url-full', 'https://example.com:8443/p/q?x=1&y=%E4%B8%AD');
  assert.match((await act('url-parse', 'url-parsed')).value, /主机: example\.com:8443\n路径: \/p\/q\n查询参数:\n {2}x = 1\n {2}y = 中/);
  await shot('url');

  await tab('token');
  await page.fill('#token-length', '64');
  assert.match((await act('token-run', 'token-out')).value, /^[A-Za-z0-9]{64}$/);
  await shot('token');

  await tab('json');
  await page.fill('#json-input', '{"b":[1,2],"a":"x"}');
  assert.equal((await act('json-pretty', 'json-out')).value, '{\n  "b": [\n    1,\n    2\n  ],\n  "a": "x"\n}');
  await shot('json');

  await tab('color');
  assert.equal(await page.inputValue('#color-rgb'), 'rgb(102, 126, 234)');
  await page.fill('#color-hex', '#ff0000');
  assert.equal(await page.inputValue('#color-hsl'), 'hsl(0, 100%, 50%)');
  await page.fill('#color-rgb', 'rgb(0, 128, 0)');
  assert.equal(await page.inputValue('#color-hex'), '#008000');
  await shot('color');

  await tab('record');
  await act('rec-devices', 'rec-status');
  await page.click('#rec-camera-start');
  await page.waitForFunction(() => document.getElementById('rec-status').value.startsWith('正在录制摄像头'), null, { timeout: 15000 });
  await page.waitForTimeout(1200);
  await page.click('#rec-stop');
  await page.waitForSelector('.rec-item video', { timeout: 15000 });
  assert.match(await page.inputValue('#rec-status'), /录制完成/);
  await shot('record');

  await tab('regex');
  await page.fill('#re-pattern', '(\\d+)-(?<word>\\w+)');
  await page.fill('#re-text', 'x 12-ab, 7-c');
  await page.waitForFunction(() => /共 2 个匹配/.test(document.getElementById('re-out-msg').textContent));
  assert.match(await page.inputValue('#re-out'), /#1 \[2\] "12-ab"\n {4}\$1: "12"\n {4}\$2: "ab"\n {4}<word>: "ab"/);
  await shot('regex');

  await tab('image');
  await page.setInputFiles('#img-file', { name: 'g.png', mimeType: 'image/png', buffer: png(120, 80) });
  await page.waitForFunction(() => /120×80/.test(document.getElementById('img-info').value));
  await page.selectOption('#img-format', 'image/webp');
  await page.fill('#img-width', '60');
  assert.equal(await page.inputValue('#img-height'), '40', 'the aspect ratio is kept');
  const imgDl = page.waitForEvent('download');
  assert.match((await act('img-resize', 'img-info')).value, /结果: 60×40/);
  assert.match((await imgDl).suggestedFilename(), /^image_\d+\.webp$/);
  await shot('image');

  await tab('crypto');
  await page.fill('#hash-input', 'abc');
  assert.equal((await act('hash-run', 'hash-out')).value, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  await shot('crypto');

  await tab('client');
  assert.match(await page.inputValue('#client-out'), /User-Agent: .*Chrome/);
  assert.match(await page.inputValue('#client-out'), /安全上下文: 是/);
  await act('client-devices', 'client-extra');
  await shot('client');
});

test('bad input gives a message in words', async () => {
  const cases = [
    ['jwt', { '#jwt-input': 'onlyonepart' }, 'jwt-run', 'jwt-header', /^格式错误: JWT应包含至少两部分$/],
    ['jwt', { '#jwt-input': 'e30.!!!' }, 'jwt-run', 'jwt-header', /Payload解码失败/],
    ['base64', { '#b64-input': 'not base64!' }, 'b64-decode', 'b64-out', /Base64格式错误/],
    ['base64', { '#b64-input': '/w==' }, 'b64-decode', 'b64-out', /不是有效的UTF-8/],
    ['json', { '#json-input': '{"a":' }, 'json-pretty', 'json-out', /^JSON格式错误/],
    ['json', { '#json-input': '' }, 'json-pretty', 'json-out', /请输入JSON/],
    ['timestamp', { '#ts-input': 'soon' }, 'ts-run', 'ts-out', /请输入数字时间戳/],
    ['url', { '#url-input': '%E4%B8' }, 'url-decode', 'url-out', /URL解码失败/],
    ['uuid', { '#uuid-count': '0' }, 'uuid-run', 'uuid-out', /1到100/],
    ['crypto', { '#sym-input': '', '#sym-password': 'pw' }, 'sym-encrypt', 'sym-out', /请输入要加密的文本/],
    ['crypto', { '#sym-input': 'AAAA', '#sym-password': 'pw' }, 'sym-decrypt', 'sym-out', /数据太短/],
    ['crypto', { '#sym-input': Buffer.alloc(60, 9).toString('base64'), '#sym-password': 'pw' }, 'sym-decrypt', 'sym-out', /未知的算法标识: 9/],
    ['crypto', { '#rsa-public': 'garbage', '#rsa-input': 'x' }, 'rsa-encrypt', 'rsa-out', /PEM格式错误/],
    ['crypto', { '#rsa-public': '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----', '#rsa-input': 'x' }, 'rsa-encrypt', 'rsa-out', /公钥无效/],
    ['crypto', { '#sig-private': '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----' }, 'sig-sign', 'sig-out', /PEM类型错误/],
    ['crypto', { '#hmac-key': '' }, 'hmac-run', 'hmac-out', /请输入密钥/],
    ['crypto', { '#kdf-input': 'x', '#kdf-salt': 'xyz' }, 'kdf-run', 'kdf-out', /十六进制格式错误/],
  ];
  for (const [t, values, button, out, want] of cases) {
    await tab(t);
    await fill(values);
    const r = await act(button, out);
    assert.ok(r.error, `${button}: ${JSON.stringify(r)}`);
    assert.match(r.msg, want, button);
  }
  // A file that is not an image.
  await tab('image');
  await page.setInputFiles('#img-file', { name: 'x.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
  await page.waitForFunction(() => document.getElementById('img-info-msg').classList.contains('error'));
  assert.match(await page.textContent('#img-info-msg'), /无法读取图片/);
  assert.match((await act('img-compress', 'img-info')).msg, /请先选择图片/);
  // A wrong password: a message, never a silent wrong answer (AES-CTR has no tag: the text check catches it).
  await tab('crypto');
  for (const alg of ['0', '1', '2']) {
    await page.selectOption('#sym-alg', alg);
    await fill({ '#sym-input': 'the secret text', '#sym-password': 'right' });
    const env = (await act('sym-encrypt', 'sym-out')).value;
    await fill({ '#sym-input': env, '#sym-password': 'wrong' });
    const r = await act('sym-decrypt', 'sym-out');
    assert.ok(r.error && /解密失败/.test(r.msg) && r.value === '', `alg ${alg}: ${JSON.stringify(r)}`);
  }
  // An invalid regular expression, and one that backtracks for ever: the page stays responsive.
  await tab('regex');
  await page.fill('#re-pattern', '(');
  await page.waitForFunction(() => document.getElementById('re-out-msg').textContent.startsWith('正则表达式错误'));
  await page.fill('#re-text', `${'a'.repeat(40)}!`);
  await page.fill('#re-pattern', '^(a+)+$');
  await page.waitForFunction(() => /匹配超时/.test(document.getElementById('re-out-msg').textContent), null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => 1 + 1), 2);
  // 10 MiB of input: the page answers, shows the start of a long result and keeps the whole for
  // copying. (A text box holding 10 MiB costs the browser itself some twenty seconds of layout
  // here, so the 10 MiB goes in as a file and text boxes get a few hundred KiB.)
  await tab('base64');
  const tenMiB = Buffer.from('一行测试文本 line of text\n'.repeat(360000));
  assert.ok(tenMiB.length > 10 << 20);
  await page.setInputFiles('#b64-file', { name: 'big.txt', mimeType: 'text/plain', buffer: tenMiB });
  const big = await act('b64-file-run', 'b64-file-out');
  assert.match(big.msg, new RegExp(`结果共 ${Math.ceil(tenMiB.length / 3) * 4} 个字符, 仅显示前 262144 个`));
  assert.equal(await page.evaluate(() => document.getElementById('b64-file-out').value.length), 262144);
  await page.evaluate(() => { document.getElementById('b64-input').value = 'x'.repeat(200 << 10); });
  assert.match((await act('b64-encode', 'b64-out')).msg, /结果共 273068 个字符/);
  await tab('json');
  await page.evaluate(() => { document.getElementById('json-input').value = JSON.stringify({ a: 'x\n'.repeat(1 << 17) }); });
  assert.match((await act('json-escape', 'json-out')).msg, /仅显示前/);
  await page.evaluate(() => { for (const id of ['b64-input', 'json-input']) document.getElementById(id).value = ''; });
});

test('cryptography interoperates with python both ways', async () => {
  await tab('crypto');
  const text = '跨语言 interop ✓';
  // Page → python.
  const envelopes = [];
  for (const alg of [0, 1, 2]) {
    for (const bits of [128, 192, 256]) {
      await page.selectOption('#sym-alg', String(alg));
      await page.selectOption('#sym-bits', String(bits));
      await fill({ '#sym-input': `${text} ${alg}/${bits}`, '#sym-password': `pw-${alg}-${bits}` });
      const b64 = (await act('sym-encrypt', 'sym-out')).value;
      const raw = Buffer.from(b64, 'base64');
      assert.deepEqual([raw[0], raw[1]], [alg, bits / 8]);
      envelopes.push({ b64, password: `pw-${alg}-${bits}` });
    }
  }
  await act('rsa-generate', 'rsa-out');
  await page.fill('#rsa-input', text);
  const rsaCt = (await act('rsa-encrypt', 'rsa-out')).value;
  const rsaPub = await page.inputValue('#rsa-public');
  const rsaPriv = await page.inputValue('#rsa-private');
  const hmacs = [];
  for (const alg of ['SHA-256', 'SHA-384', 'SHA-512']) {
    await page.selectOption('#hmac-alg', alg);
    await fill({ '#hmac-input': text, '#hmac-key': 'k€y' });
    hmacs.push({ alg, key: 'k€y', msg: text, page: (await act('hmac-run', 'hmac-out')).value });
  }
  const signatures = [];
  for (const kind of ['RSA-PSS', 'RSASSA-PKCS1-v1_5', 'ECDSA', 'Ed25519']) {
    await page.selectOption('#sig-alg', kind);
    await act('sig-generate', 'sig-out');
    await page.fill('#sig-input', `${text} ${kind}`);
    const sig = (await act('sig-sign', 'sig-out')).value;
    signatures.push({ kind, public_pem: await page.inputValue('#sig-public'), msg: `${text} ${kind}`, sig_hex: sig });
  }
  const agreements = [];
  for (const curve of ['P-256', 'P-384', 'P-521', 'X25519']) {
    await page.selectOption('#ecdh-curve', curve);
    await act('ecdh-a-generate', 'ecdh-a-secret');
    agreements.push({ curve, pub: await page.inputValue('#ecdh-a-public'), priv: await page.inputValue('#ecdh-a-private') });
  }
  const kdfs = [];
  for (const [kind, bits] of [['PBKDF2', 128], ['PBKDF2', 512], ['HKDF', 256], ['HKDF', 512]]) {
    await page.selectOption('#kdf-alg', kind);
    await page.selectOption('#kdf-bits', String(bits));
    await fill({ '#kdf-input': text, '#kdf-salt': '00112233445566778899aabbccddeeff' });
    kdfs.push({ kind, bits, input: text, salt_hex: '00112233445566778899aabbccddeeff', page: (await act('kdf-run', 'kdf-out')).value });
  }
  // Random salt: 16 bytes shown in the result.
  await page.fill('#kdf-salt', '');
  assert.match((await act('kdf-run', 'kdf-out')).value, /盐: [0-9a-f]{32}\n/);

  const py = python({
    decrypt_envelopes: envelopes,
    make_envelopes: [0, 1, 2].flatMap((alg) => [128, 192, 256].map((bits) => ({ alg, bits, text: `py ${alg}/${bits} ${text}`, password: 'py-pw' }))),
    rsa: { public_pem: rsaPub, private_pem: rsaPriv, ciphertext_b64: rsaCt, text: `python ${text}` },
    hmac: hmacs,
    verify: signatures,
    sign: signatures.map((s) => ({ kind: s.kind, msg: `python ${s.kind}` })),
    agree: agreements.map((a) => ({ curve: a.curve, peer_public_pem: a.pub })),
    kdf: kdfs,
  });
  assert.deepEqual(py.decrypt_envelopes, [0, 1, 2].flatMap((alg) => [128, 192, 256].map((bits) => `${text} ${alg}/${bits}`)));
  assert.equal(py.rsa.plain, text);
  assert.deepEqual(py.hmac, hmacs.map((h) => h.page));
  assert.deepEqual(py.verify, [true, true, true, true]);
  assert.deepEqual(kdfs.map((k) => k.page.match(/密钥: ([0-9a-f]+)/)[1]), py.kdf);

  // Python → page. The envelope's own settings count, whatever the form says.
  await page.selectOption('#sym-alg', '2');
  await page.selectOption('#sym-bits', '128');
  for (const [i, b64] of py.make_envelopes.entries()) {
    await fill({ '#sym-input': b64, '#sym-password': 'py-pw' });
    const r = await act('sym-decrypt', 'sym-out');
    assert.equal(r.value, `py ${Math.floor(i / 3)}/${[128, 192, 256][i % 3]} ${text}`, JSON.stringify(r));
  }
  await page.fill('#rsa-input', py.rsa.ciphertext_b64);
  assert.equal((await act('rsa-decrypt', 'rsa-out')).value, `python ${text}`);
  for (const [i, s] of py.sign.entries()) {
    await page.selectOption('#sig-alg', signatures[i].kind);
    await fill({ '#sig-public': s.public_pem, '#sig-input': `python ${signatures[i].kind}`, '#sig-value': s.sig_hex });
    assert.equal((await act('sig-verify', 'sig-out')).value, '验证通过: 签名有效', signatures[i].kind);
    await page.fill('#sig-input', 'tampered');
    assert.match((await act('sig-verify', 'sig-out')).msg, /验证失败/);
  }
  for (const [i, a] of agreements.entries()) {
    await page.selectOption('#ecdh-curve', a.curve);
    await fill({ '#ecdh-a-private': a.priv, '#ecdh-b-public': py.agree[i].public_pem });
    assert.equal((await act('ecdh-a-derive', 'ecdh-a-secret')).value, py.agree[i].secret_hex, a.curve);
  }
  // Both parties in the page agree too.
  await act('ecdh-a-generate', 'ecdh-a-secret');
  await act('ecdh-b-generate', 'ecdh-b-secret');
  await act('ecdh-a-derive', 'ecdh-a-secret');
  const both = await act('ecdh-b-derive', 'ecdh-b-secret');
  assert.equal(both.value, await page.inputValue('#ecdh-a-secret'));
  assert.equal(both.msg, '双方共享密钥一致');
  // HMAC verification against python's value.
  await page.selectOption('#hmac-alg', 'SHA-512');
  await fill({ '#hmac-input': text, '#hmac-key': 'k€y', '#hmac-expected': py.hmac[2] });
  assert.equal((await act('hmac-verify', 'hmac-out')).msg, '验证通过: HMAC匹配');
  // RSA-OAEP with SHA-256 takes at most 2048/8 - 66 = 190 bytes.
  await page.fill('#rsa-input', 'x'.repeat(191));
  assert.match((await act('rsa-encrypt', 'rsa-out')).msg, /最多加密 190 字节/);
  await page.fill('#rsa-input', 'x'.repeat(190));
  assert.ok(!(await act('rsa-encrypt', 'rsa-out')).error);
  await shot('crypto-interop');
});

test('the server tab renders the real report, and failures', async () => {
  await tab('server');
  await page.click('#server-refresh');
  await page.waitForSelector('#server-info .info-section');
  const text = await page.$eval('#server-info', (e) => e.innerText);
  const kv = (label) => new RegExp(`${label}\\s+${label === 'UID' ? process.getuid() : label === 'GID' ? process.getgid() : ''}`);
  assert.match(text, kv('UID'));
  assert.match(text, kv('GID'));
  assert.match(text, new RegExp(`PID\\s+${wb.pid}`));
  assert.match(text, /系统内存[\s\S]*总量/);
  assert.match(text, /网卡 lo[\s\S]*MAC\s+无[\s\S]*状态\s+UP[\s\S]*类型\s+回环[\s\S]*地址\s+127\.0\.0\.1\/8/);
  assert.match(text, /TOOL_PAGE_SECRET=\*/, 'a secret-looking variable is masked');
  assert.match(text, /时间差\s+\d+秒/);
  await shot('server');

  // A report without a memory total leaves the memory section out.
  await page.route('**/tool/sys-info', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.system_memory = {};
    await route.fulfill({ response: res, json: body });
  });
  await page.click('#server-refresh');
  await page.waitForFunction(() => !/系统内存/.test(document.getElementById('server-info').innerText));
  await page.unroute('**/tool/sys-info');

  await page.route('**/tool/sys-info', (route) => route.fulfill({ status: 500, body: '{"error":"boom"}' }));
  await page.click('#server-refresh');
  await page.waitForFunction(() => document.getElementById('server-msg').textContent !== '');
  assert.equal(await page.textContent('#server-msg'), '获取失败: HTTP 500');
  await page.unroute('**/tool/sys-info');
  await shot('server-error');
});
