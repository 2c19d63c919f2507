// The tool page's logic without a browser: the page's own AES against Node's WebCrypto, the
// encryption envelope, codecs, JWT, timestamps, tokens, colours, regular expressions and the
// server report's rendering model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { cbcDecrypt, cbcEncrypt, ctrCrypt, gcmDecrypt, gcmEncrypt } from '../../web/pages/tool/lib/aes.js';
import { fromBase64, fromBase64Url, fromHex, toBase64, toHex, utf8 } from '../../web/pages/tool/lib/bytes.js';
import { decryptEnvelope, encryptEnvelope, readEnvelope } from '../../web/pages/tool/lib/envelope.js';
import { decodeJwt } from '../../web/pages/tool/lib/jwt.js';
import { fromPem, toPem } from '../../web/pages/tool/lib/pem.js';
import { randomToken, uuidList, SYMBOLS } from '../../web/pages/tool/lib/random.js';
import { fromTimestamp, toTimestamp } from '../../web/pages/tool/lib/time.js';
import { formatHsl, hslToRgb, parseHex, parseHsl, parseRgb, rgbToHsl, toHexColor } from '../../web/pages/tool/lib/color.js';
import { collectMatches } from '../../web/pages/tool/lib/regex.js';
import { sysInfoSections } from '../../web/pages/tool/lib/sysinfo.js';
import { decodeText, parseUrl } from '../../web/pages/tool/lib/urltools.js';

const subtle = webcrypto.subtle;
const rnd = (n) => webcrypto.getRandomValues(new Uint8Array(n));

test('the page AES agrees with WebCrypto for every key size, mode and length', async () => {
  for (const bits of [128, 192, 256]) {
    const key = rnd(bits / 8);
    for (const len of [0, 1, 15, 16, 17, 64, 1000]) {
      const data = rnd(len);
      const iv12 = rnd(12);
      const iv16 = rnd(16);
      const tag = `${bits}/${len}`;
      const gk = await subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
      const gcm = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: iv12 }, gk, data));
      assert.deepEqual(gcmEncrypt(key, iv12, data), gcm, `GCM ${tag}`);
      assert.deepEqual(gcmDecrypt(key, iv12, gcm), data, `GCM back ${tag}`);
      const ck = await subtle.importKey('raw', key, 'AES-CBC', false, ['encrypt']);
      const cbc = new Uint8Array(await subtle.encrypt({ name: 'AES-CBC', iv: iv16 }, ck, data));
      assert.deepEqual(cbcEncrypt(key, iv16, data), cbc, `CBC ${tag}`);
      assert.deepEqual(cbcDecrypt(key, iv16, cbc), data, `CBC back ${tag}`);
      const tk = await subtle.importKey('raw', key, 'AES-CTR', false, ['encrypt']);
      // A counter whose low 64 bits are about to wrap.
      const counter = Uint8Array.from(iv16);
      counter.fill(0xff, 8, 15);
      const ctr = new Uint8Array(await subtle.encrypt({ name: 'AES-CTR', counter, length: 64 }, tk, data));
      assert.deepEqual(ctrCrypt(key, counter, data), ctr, `CTR ${tag}`);
    }
  }
});

test('the page AES refuses a changed GCM ciphertext and bad CBC padding', () => {
  const key = rnd(24);
  const iv = rnd(12);
  const ct = gcmEncrypt(key, iv, utf8('hello world'));
  ct[3] ^= 1;
  assert.throws(() => gcmDecrypt(key, iv, ct), /认证标签不匹配/);
  assert.throws(() => cbcDecrypt(key, rnd(16), rnd(15)), /16的倍数/);
});

test('the envelope: layout, round trip in every setting, settings read from the envelope', async () => {
  for (const algorithm of [0, 1, 2]) {
    for (const keyBits of [128, 192, 256]) {
      const text = `秘密 ${algorithm}/${keyBits}`;
      const env = await encryptEnvelope(utf8(text), 'pw', { algorithm, keyBits });
      assert.equal(env[0], algorithm);
      assert.equal(env[1], keyBits / 8);
      const iv = algorithm === 0 ? 12 : 16;
      const ct = algorithm === 0 ? utf8(text).length + 16 : algorithm === 1 ? (Math.floor(utf8(text).length / 16) + 1) * 16 : utf8(text).length;
      assert.equal(env.length, 2 + 16 + iv + ct);
      assert.equal(new TextDecoder().decode(await decryptEnvelope(env, 'pw')), text);
    }
  }
  // AES-CBC with a 128-bit key: the envelope starts with 1 and 16.
  const b64 = toBase64(await encryptEnvelope(utf8('x'), 'pw', { algorithm: 1, keyBits: 128 }));
  assert.deepEqual(Array.from(fromBase64(b64).subarray(0, 2)), [1, 16]);
});

test('the envelope: bad input is a message in words', async () => {
  const good = await encryptEnvelope(utf8('secret'), 'right', { algorithm: 0, keyBits: 256 });
  const cbc = await encryptEnvelope(utf8('secret'), 'right', { algorithm: 1, keyBits: 192 });
  await assert.rejects(decryptEnvelope(good, 'wrong'), /解密失败: 密码错误或数据已损坏/);
  await assert.rejects(decryptEnvelope(cbc, 'wrong'), /解密失败|填充/);
  const unknown = Uint8Array.from(good);
  unknown[0] = 7;
  await assert.rejects(decryptEnvelope(unknown, 'right'), /未知的算法标识: 7/);
  const badLen = Uint8Array.from(good);
  badLen[1] = 20;
  await assert.rejects(decryptEnvelope(badLen, 'right'), /无效的密钥长度/);
  for (const short of [new Uint8Array(0), Uint8Array.of(0), good.subarray(0, 40)]) {
    await assert.rejects(decryptEnvelope(short, 'right'), /数据太短/);
  }
  await assert.rejects(decryptEnvelope(good, ''), /请输入密码/);
  await assert.rejects(encryptEnvelope(utf8('x'), ''), /请输入密码/);
  assert.equal(readEnvelope(good).ciphertext.length, 6 + 16);
});

test('codecs: strict base64, base64url, hex', () => {
  assert.equal(toBase64(utf8('中文 ok')), '5Lit5paHIG9r');
  assert.equal(new TextDecoder().decode(fromBase64(' 5Lit\n5paHIG9r ')), '中文 ok');
  for (const bad of ['abc$', '@@@@', 'abcde', 'a===']) assert.throws(() => fromBase64(bad), /Base64格式错误/, bad);
  assert.deepEqual(Array.from(fromBase64Url('-_8')), [251, 255]);
  assert.throws(() => fromBase64Url('a+b'), /Base64URL/);
  assert.equal(toHex(fromHex('00ff10')), '00ff10');
  assert.throws(() => fromHex('abc'), /十六进制/);
  assert.throws(() => fromHex('zz'), /十六进制/);
  const big = new Uint8Array(10 << 20).fill(97);
  assert.equal(fromBase64(toBase64(big)).length, big.length, '10 MiB through base64');
});

test('JWT: header and payload decoded; malformed tokens are named', () => {
  const enc = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const t = decodeJwt(`${enc({ alg: 'HS256', typ: 'JWT' })}.${enc({ sub: '中', n: 1 })}.sig`);
  assert.deepEqual(t.header, { alg: 'HS256', typ: 'JWT' });
  assert.deepEqual(t.payload, { sub: '中', n: 1 });
  assert.throws(() => decodeJwt('abc'), { message: '格式错误: JWT应包含至少两部分' });
  assert.throws(() => decodeJwt(''), /请输入JWT/);
  assert.throws(() => decodeJwt('a$b.c'), /Header解码失败/);
  assert.throws(() => decodeJwt(`${enc({ a: 1 })}.${Buffer.from('not json').toString('base64url')}`), /Payload不是有效的JSON/);
});

test('PEM: armour round trip; wrong kind and missing markers are named', () => {
  const der = rnd(300);
  const pem = toPem(der, 'PUBLIC KEY');
  assert.match(pem, /^-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/=]{64}\n)+[A-Za-z0-9+/=]{1,64}\n-----END PUBLIC KEY-----\n$/);
  assert.deepEqual(fromPem(pem, 'PUBLIC KEY'), der);
  assert.throws(() => fromPem(pem, 'PRIVATE KEY'), /PEM类型错误/);
  assert.throws(() => fromPem('MIIB', 'PUBLIC KEY'), /缺少BEGIN\/END/);
  assert.throws(() => fromPem('-----BEGIN PUBLIC KEY-----\n$$$\n-----END PUBLIC KEY-----', 'PUBLIC KEY'), /不是有效的Base64/);
  assert.throws(() => fromPem('', 'PRIVATE KEY'), /请输入私钥/);
});

test('timestamps: below 10^11 seconds, else milliseconds; dates back to numbers', () => {
  const s = fromTimestamp('1700000000');
  const ms = fromTimestamp('1700000000000');
  assert.equal(s.unit, '秒');
  assert.equal(ms.unit, '毫秒');
  assert.equal(s.iso, '2023-11-14T22:13:20.000Z');
  assert.equal(ms.iso, s.iso);
  assert.equal(fromTimestamp('99999999999').unit, '秒');
  assert.equal(fromTimestamp('100000000000').unit, '毫秒');
  assert.throws(() => fromTimestamp('abc'), /请输入数字时间戳/);
  const back = toTimestamp(s.local);
  assert.equal(back.s, 1700000000);
  assert.equal(back.ms, 1700000000000);
  for (const bad of ['2024-02-30 00:00:00', '2024-13-01', 'yesterday', '2024-01-01 25:00:00']) assert.throws(() => toTimestamp(bad), /日期/, bad);
});

test('tokens and UUIDs: chosen classes only, bounds checked', () => {
  const t = randomToken(2048, { upper: false, lower: false, digits: false, symbols: true });
  assert.equal(t.length, 2048);
  assert.ok([...t].every((c) => SYMBOLS.includes(c)));
  assert.match(randomToken(32), /^[A-Za-z0-9]{32}$/);
  assert.throws(() => randomToken(8, { upper: false, lower: false, digits: false }), { message: '请至少选择一种字符类型' });
  assert.throws(() => randomToken(0), /1到2048/);
  assert.throws(() => randomToken(2049), /1到2048/);
  const ids = uuidList(100);
  assert.equal(new Set(ids).size, 100);
  for (const id of ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.throws(() => uuidList(101), /1到100/);
  assert.throws(() => uuidList(0), /1到100/);
});

test('colours: HEX, RGB and HSL stay in step', () => {
  const c = parseHex('#667eea');
  assert.deepEqual(c, [102, 126, 234]);
  assert.equal(formatHsl(rgbToHsl(c)), 'hsl(229, 76%, 66%)');
  for (const hex of ['#000000', '#ffffff', '#ff0000', '#00ff00', '#0000ff', '#123456']) {
    assert.equal(toHexColor(hslToRgb(rgbToHsl(parseHex(hex)))).slice(0, 3), hex.slice(0, 3), hex);
  }
  assert.deepEqual(parseRgb('rgb(1, 2, 3)'), [1, 2, 3]);
  assert.deepEqual(hslToRgb(parseHsl('hsl(0, 100%, 50%)')), [255, 0, 0]);
  assert.throws(() => parseHex('#ggg'), /HEX格式错误/);
  assert.throws(() => parseRgb('rgb(300, 0, 0)'), /0到255/);
});

test('regular expressions: groups, empty matches, invalid patterns, a cap on listed matches', () => {
  const r = collectMatches('(\\d+)-(?<w>\\w+)', 'g', 'a 12-ab 3-c', 1000);
  assert.equal(r.total, 2);
  assert.deepEqual(r.matches.map((m) => [m.index, m.text, m.groups[0], m.named.w]), [[2, '12-ab', '12', 'ab'], [8, '3-c', '3', 'c']]);
  assert.equal(collectMatches('x*', 'g', 'abc', 1000).total, 4, 'empty matches advance');
  assert.equal(collectMatches('', 'gu', '😀😀', 1000).total, 3, 'astral characters are stepped over whole');
  assert.match(collectMatches('(', 'g', 'x', 1000).error, /^正则表达式错误: /);
  assert.equal(collectMatches('a', '', 'aaa', 1000).total, 1, 'without g only the first match');
  const big = 'a'.repeat(10 << 20);
  const many = collectMatches('a', 'g', big, 1000);
  assert.equal(many.total, 10 << 20);
  assert.equal(many.matches.length, 1000);
  assert.equal(many.truncated, true);
});

test('URLs: parts and query parameters; bad escapes are named', () => {
  const u = parseUrl('https://example.com:8443/a/b?x=1&y=%E4%B8%AD&x=2#frag');
  assert.equal(u.protocol, 'https:');
  assert.equal(u.host, 'example.com:8443');
  assert.equal(u.path, '/a/b');
  assert.deepEqual(u.query, [['x', '1'], ['y', '中'], ['x', '2']]);
  assert.throws(() => parseUrl('not a url'), /URL格式错误/);
  assert.equal(decodeText('a%20b+c'), 'a b c');
  assert.throws(() => decodeText('%E4%B8'), /URL解码失败/);
});

test('server report sections: empty values left out, memory only with a total, sorted variables, interface blocks', () => {
  const report = {
    timestamp: '2024-01-01T00:00:00Z', unix: 1700000000, hostname: 'h',
    os: { type: 'linux', arch: 'amd64', family: 'Unix' },
    runtime: { version: 'g++', tasks: 3, max_procs: 2, gc_enabled: true, ffi_enabled: true },
    cpu: { cores: 2, endianness: 'LittleEndian' },
    system_memory: { available: '1 GiB' },
    network: { hostname: 'h', interfaces: [
      { name: 'lo', mac: '', flags: '[UP LOOPBACK]', mtu: 65536, addresses: ['127.0.0.1/8'], is_up: true, is_loopback: true, is_multicast: false },
      { name: 'ifb0', mac: 'ca:82:43:64:d4:37', flags: '[BROADCAST]', mtu: 1500, addresses: null, is_up: false, is_loopback: false, is_multicast: false },
      { name: 'eth0', mac: '02:fc:00:00:00:01', flags: '[UP BROADCAST MULTICAST]', mtu: 1500, addresses: null, is_up: true, is_loopback: false, is_multicast: true },
    ] },
    environment: { variables: { ZED: '1', ALPHA: '2', TOKEN: '*' }, count: 4, path: '/bin', home: '/root', temp: '/tmp', pwd: '/' },
    process: { pid: 9, ppid: 1, uid: 1000, gid: 1000, working_dir: '', exec_path: '/x' },
    user: { uid: '1000', gid: '1000', username: 'dev', name: '', home_dir: '/home/dev' },
  };
  const sections = sysInfoSections(report, 1700000042500);
  const by = Object.fromEntries(sections.map((s) => [s.title, s]));
  assert.equal(by['系统内存'], undefined, 'no total: no memory section');
  const time = Object.fromEntries(by['时间'].lines.map((l) => [l.label, l.value]));
  assert.equal(time['时间差'], '42秒');
  assert.equal(time['客户端Unix时间'], '1700000042');
  assert.deepEqual(by['操作系统'].lines.map((l) => l.label), ['类型', '架构', '系列'], 'absent version left out');
  assert.deepEqual(by['进程'].lines.map((l) => l.label), ['PID', 'PPID', '可执行文件'], 'empty working_dir left out');
  assert.deepEqual(by['用户'].lines.map((l) => l.label), ['UID', 'GID', '用户名', '主目录']);
  assert.deepEqual(by['环境变量'].lines.map((l) => l.value), ['4', 'ALPHA=2', 'TOKEN=*', 'ZED=1']);
  const blocks = by['网络接口'].blocks.map((b) => Object.fromEntries(b.lines.map((l) => [l.label, l.value])));
  assert.deepEqual([blocks[0].MAC, blocks[0]['状态'], blocks[0]['类型'], blocks[0]['地址']], ['无', 'UP', '回环', '127.0.0.1/8']);
  assert.deepEqual([blocks[1]['状态'], blocks[1]['类型'], blocks[1]['标志']], ['DOWN', '普通', '[BROADCAST]']);
  assert.equal(blocks[2]['类型'], '多播');
  report.system_memory = { total: '2.0 GiB' };
  delete report.environment.variables;
  const again = Object.fromEntries(sysInfoSections(report, 0).map((s) => [s.title, s]));
  assert.deepEqual(again['系统内存'].lines.map((l) => l.value), ['2.0 GiB']);
  assert.deepEqual(again['环境变量'].lines.map((l) => l.value), ['4', '服务端未公开']);
});
