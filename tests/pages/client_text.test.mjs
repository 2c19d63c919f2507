// Response helpers: event-stream text, JSON detection and formatting at any depth, download
// names, Base64 and binary content types.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSseTextReader, downloadFileName, base64ToBytes, isBinaryType, formatKb, headerMapRows } from '../../web/pages/client/lib/text.js';
import { formatJson, detectJson, JsonTooLargeError } from '../../web/pages/client/lib/json.js';

test('event-stream text: data lines give their data, other lines show whole, lines may be split across chunks', () => {
  const r = createSseTextReader();
  const out = [];
  for (const chunk of ['data: {"a":', '1}\n\nevent: ping\r\ndata:', '\r\n', 'id: 7\n: comment\n\ndata:   x  \ndata: y', ''])
    out.push(...r.push(chunk));
  out.push(...r.end());
  assert.deepEqual(out, ['{"a":1}', 'event: ping', 'id: 7', ': comment', 'x', 'y']);
});

test('JSON formatting matches JSON.stringify and survives nesting far deeper than the stack', () => {
  const values = [{ a: [1, { b: null, c: 'x"y' }], e: {}, f: [], g: true, '中': -1.5e-7 }, [], 'text', 3, null, [[[]]], { u: undefined, n: 1 }];
  for (const v of values) {
    assert.equal(formatJson(v, 4), JSON.stringify(v, null, 4));
    assert.equal(formatJson(v, 2), JSON.stringify(v, null, 2));
  }
  const compact = `${'['.repeat(10000)}1${']'.repeat(10000)}`;
  const deep = JSON.parse(compact);
  assert.throws(() => JSON.stringify(deep, null, 4), RangeError);
  // No indentation keeps the text small; the walk is what matters here.
  const text = formatJson(deep, '');
  assert.equal(text.split('\n').length, 20001);
  assert.equal(text.replace(/\s/g, ''), compact);
  // With four spaces the same value would need about 400 million characters.
  assert.throws(() => formatJson(deep, 4, 1e6), JsonTooLargeError);
  assert.equal(formatJson([1], 4, 12), '[\n    1\n]');
});

test('JSON is offered when the type says so or the text starts with { or [ and parses', () => {
  const cases = [
    ['{"a":1}', '', true], ['  [1,2] ', 'text/plain', true], ['"str"', 'application/json; charset=utf-8', true],
    ['"str"', 'text/plain', false], ['{broken', 'application/json', false], ['', 'application/json', false], ['<a/>', '', false],
  ];
  for (const [text, type, ok] of cases) assert.equal(detectJson(text, type).ok, ok, `${text} ${type}`);
});

test('download names: Content-Disposition (quoted, percent-encoded, RFC 5987), else by content type', () => {
  const cases = [
    ['attachment; filename="report.pdf"', '', 'report.pdf'],
    ['attachment; filename=%E6%8A%A5%E5%91%8A.txt', '', '报告.txt'],
    [`attachment; filename="x.bin"; filename*=UTF-8''%E4%B8%AD.bin`, '', '中.bin'],
    ['attachment; filename="../../etc/passwd"', '', 'passwd'],
    ['attachment; filename="%zz.txt"', '', '%zz.txt'],
    ['inline', 'image/png', 'downloaded_file.png'],
    ['', 'application/json; charset=utf-8', 'downloaded_file.json'],
    ['', '', 'downloaded_file.txt'],
    ['attachment; filename=""', 'text/csv', 'downloaded_file.csv'],
  ];
  for (const [cd, type, want] of cases) assert.equal(downloadFileName(cd, type), want, cd);
});

test('Base64 messages decode to bytes; anything else is refused', () => {
  assert.deepEqual([...base64ToBytes('AAEC/w==')], [0, 1, 2, 255]);
  assert.deepEqual([...base64ToBytes(' AAE\nC/w ')], [0, 1, 2, 255]);
  assert.deepEqual([...base64ToBytes('AAEC')], [0, 1, 2]);
  assert.deepEqual([...base64ToBytes('AA')], [0]);
  for (const bad of ['A', '!!!!', 'AA=A', 'AAEC/w===']) assert.throws(() => base64ToBytes(bad), /Base64解码失败/, bad);
});

test('binary content types, sizes and header maps', () => {
  for (const t of ['image/png', 'application/octet-stream', 'application/pdf', 'video/mp4', 'audio/ogg', 'application/zip', 'application/x-rar-compressed'])
    assert.ok(isBinaryType(t), t);
  for (const t of ['text/html', 'application/json', '', undefined]) assert.ok(!isBinaryType(t), String(t));
  assert.equal(formatKb(1536), '1.50 KB');
  assert.deepEqual(headerMapRows({ 'Set-Cookie': ['a=1', 'b=2'], X: 'y' }), [['Set-Cookie', 'a=1, b=2'], ['X', 'y']]);
});
