// curl commands: splitting like a shell, reading a command into a request, writing a
// request as a command, and the round trip between the two.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shellWords, parseCurl, curlExport, curlToCompose, doubleQuote } from '../../web/pages/client/lib/curl.js';
import { newCompose } from '../../web/pages/client/lib/records.js';
import { DEFAULT_SETTINGS } from '../../web/pages/client/lib/settings.js';

test('shell words: quotes, escapes, continuation lines', () => {
  const cases = [
    [`curl 'a b' "c d"`, ['curl', 'a b', 'c d']],
    [`a'b'"c"d`, ['abcd']],
    [`'it'\\''s'`, ["it's"]],
    [`"say \\"hi\\" \\$HOME \\\` \\\\ \\n"`, ['say "hi" $HOME ` \\ \\n']],
    [`a\\ b c`, ['a b', 'c']],
    ['curl \\\n  -X POST \\\r\n  http://h', ['curl', '-X', 'POST', 'http://h']],
    [`$'a\\nb\\x41\\u4e2d\\'q'`, ["a\nbA中'q"]],
    [`''`, ['']],
    ['  ', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(shellWords(text), want, text);
});

test('unbalanced quotes are reported, not guessed', () => {
  for (const text of [`curl -d 'abc http://x`, `curl -H "X: 1 http://x`, `curl $'abc`]) {
    assert.throws(() => shellWords(text), /引号不成对/, text);
    assert.throws(() => parseCurl(text), /引号不成对/, text);
  }
});

test('reading commands', () => {
  const cases = [
    [`curl http://h/x`, { method: 'GET', url: 'http://h/x', headers: [], bodyType: 'none', body: '' }],
    // -d without method or Content-Type: POST; the body kind follows the body.
    [`curl -d '{"a":1}' http://h/x`, { method: 'POST', bodyType: 'json', body: '{"a":1}' }],
    [`curl -d 'plain words' http://h/x`, { method: 'POST', bodyType: 'text' }],
    [`curl -X put -H 'Content-Type: application/x-www-form-urlencoded' --data-raw 'a=1' 'http://h'`, { method: 'PUT', bodyType: 'form', body: 'a=1' }],
    [`curl -H "content-type: text/csv" -d '{"a":1}' http://h`, { bodyType: 'text' }],
    [`curl -H 'Content-Type: application/json; charset=utf-8' -d 'x' http://h`, { bodyType: 'json' }],
    // A later header of the same name wins; a header without a colon is not a header.
    [`curl -H 'X-A: 1' -H 'x-a:  2 ' -H 'Broken' -H 'B: c: d' http://h`, { headers: [{ name: 'x-a', value: '2' }, { name: 'B', value: 'c: d' }] }],
    [`curl -b 'sid=1; t=2' --cookie-jar jar.txt http://h`, { headers: [{ name: 'Cookie', value: 'sid=1; t=2' }], url: 'http://h' }],
    [`curl --url 'http://u/1' http://other/2`, { url: 'http://u/1' }],
    [`curl -sSL -XPATCH -m 10 -o out.json example.com/api`, { method: 'PATCH', url: 'example.com/api' }],
    [`curl -u 'user:密码' http://h`, { headers: [{ name: 'Authorization', value: 'Basic dXNlcjrlr4bnoIE=' }] }],
    [`curl -I http://h`, { method: 'HEAD' }],
    [`curl -G -d a=1 -d b=2 http://h/s?q=0`, { method: 'GET', url: 'http://h/s?q=0&a=1&b=2', bodyType: 'none' }],
    [`curl --data-binary @body.bin http://h`, { method: 'POST', bodyType: 'binary', fileName: 'body.bin' }],
    [`curl --data-raw @literal http://h`, { bodyType: 'text', body: '@literal' }],
    [`curl -F 'a=1' -F 'pic=@/tmp/p q.png;type=image/png' --form-string 'at=@x' http://h`,
      { method: 'POST', bodyType: 'formdata', formRows: [{ key: 'a', type: 'text', value: '1' }, { key: 'pic', type: 'file', value: '/tmp/p q.png' }, { key: 'at', type: 'text', value: '@x' }] }],
    [`curl 'https://api.example.com/v1/chat' -H 'authorization: Bearer abc' --data-raw $'{"q":"it\\'s"}' --compressed`,
      { method: 'POST', url: 'https://api.example.com/v1/chat', bodyType: 'json', body: `{"q":"it's"}` }],
    [`curl --json '{"a":1}' http://h`, { bodyType: 'json', headers: [{ name: 'Content-Type', value: 'application/json' }, { name: 'Accept', value: 'application/json' }] }],
  ];
  for (const [cmd, want] of cases) {
    const got = parseCurl(cmd);
    for (const [k, val] of Object.entries(want)) assert.deepEqual(got[k], val, `${cmd}: ${k}`);
  }
});

test('commands that cannot be read say why', () => {
  assert.throws(() => parseCurl('curl'), /命令为空/);
  assert.throws(() => parseCurl('curl -X POST'), /选项 -X 缺少参数|未找到URL/);
  assert.throws(() => parseCurl('curl -s -k'), /未找到URL/);
  assert.throws(() => parseCurl('curl -F novalue http://h'), /无法识别的表单字段/);
  assert.throws(() => curlToCompose('curl -X PROPFIND http://h'), /不支持的请求方法: PROPFIND/);
});

const settings = { ...DEFAULT_SETTINGS };

function req(patch) {
  const c = newCompose(patch.method || 'GET');
  Object.assign(c, patch);
  return c;
}

test('writing commands', () => {
  const file = { name: 'a b.png', size: 4 };
  const cases = [
    [req({ url: 'h/x' }), settings, [], 'curl -k "http://h/x"'],
    [req({ url: 'ws://h/s', method: 'WS' }), { ...settings, verify_ssl: 'Y' }, [], 'curl "ws://h/s"'],
    [req({ url: 'http://h', method: 'SSE' }), { ...settings, verify_ssl: 'Y', follow_redirect: 'Y', timeout: '7' }, [], 'curl -L --max-time 7 "http://h"'],
    [req({ url: 'http://h', method: 'DELETE', headers: [{ enabled: true, name: ' X-A ', value: ' say "hi" $(id) ' }, { enabled: false, name: 'X-Off', value: '1' }] }),
      settings, [{ enable: true, header_name: 'x-a', header_value: 'global' }, { enable: true, header_name: 'X-G', header_value: 'g' }, { enable: false, header_name: 'X-H', header_value: 'h' }],
      'curl -X DELETE -H "X-A: say \\"hi\\" \\$(id)" -H "X-G: g" -k "http://h"'],
    [req({ url: 'http://h', method: 'POST', bodyType: 'json', bodies: { ...newCompose().bodies, json: [{ content: `{"q":"it's"}`, selected: true }] } }),
      settings, [], `curl -X POST -d '{"q":"it'\\''s"}' -H "Content-Type: application/json" -k "http://h"`],
    // The kind's Content-Type is not added when the request names one.
    [req({ url: 'http://h', method: 'POST', bodyType: 'text', headers: [{ enabled: true, name: 'content-type', value: 'text/csv' }],
      bodies: { ...newCompose().bodies, text: [{ content: 'a,b', selected: true }] } }),
      settings, [], `curl -X POST -H "content-type: text/csv" -d 'a,b' -k "http://h"`],
    [req({ url: 'http://h', method: 'POST', bodyType: 'form', bodies: { ...newCompose().bodies,
      form: [{ enabled: true, name: 'a b', value: "x&y'z" }, { enabled: false, name: 'no', value: '1' }] } }),
      settings, [], `curl -X POST -d 'a%20b=x%26y'\\''z' -H "Content-Type: application/x-www-form-urlencoded" -k "http://h"`],
    [req({ url: 'http://h', method: 'POST', bodyType: 'formdata', bodies: { ...newCompose().bodies, formdata: [
      { enabled: true, key: 'n', type: 'text', value: 'v "q"', files: [] },
      { enabled: true, key: 'at', type: 'text', value: '@/etc/passwd', files: [] },
      { enabled: true, key: 'pic', type: 'file', value: '', files: [file, file] },
      { enabled: true, key: 'hint', type: 'file', value: '', files: [], fileHint: 'old.txt' },
    ] } }), settings, [], 'curl -X POST -F "n=v \\"q\\"" --form-string "at=@/etc/passwd" -F "pic=@a b.png" -F "pic=@a b.png" -F "hint=@old.txt" -k "http://h"'],
    [req({ url: 'http://h', method: 'PUT', bodyType: 'binary', bodies: { ...newCompose().bodies, binary: [{ fileName: 'x.bin', file: null, selected: true }] } }),
      settings, [], 'curl -X PUT --data-binary "@x.bin" -H "Content-Type: application/octet-stream" -k "http://h"'],
    [req({ url: 'http://h', method: 'POST', bodyType: 'websocket' }), settings, [], 'curl -X POST -k "http://h"'],
  ];
  for (const [c, s, g, want] of cases) assert.equal(curlExport(c, s, g), want);
  assert.throws(() => curlExport(req({ url: '  ' }), settings, []), /请输入URL/);
  assert.equal(doubleQuote('a`b'), '"a\\`b"');
});

test('round trip: a command written by the page reads back into the same command', () => {
  const commands = [
    'curl -k "http://h/x"',
    'curl -X POST -H "Content-Type: application/json" -d \'{"a":[1,2],"b":"it\'\\\'\'s"}\' -k "https://api.example.com/v1/items?id=3"',
    'curl -X PUT -H "Authorization: Bearer t0k" -H "X-Quote: say \\"hi\\" \\$HOME" -H "Content-Type: text/plain" -d \'plain text\' -k "http://h/p"',
    'curl -X POST -H "Content-Type: application/x-www-form-urlencoded" -d \'a=1&b=x%20y&c=%E4%B8%AD\' -k "http://h/f"',
    'curl -X POST -F "name=张三" -F "avatar=@a.png" -F "avatar=@b.png" -k "http://h/up"',
    'curl -X PATCH -H "Content-Type: application/octet-stream" --data-binary "@blob.bin" -k "http://h/b"',
    'curl -X DELETE -k "http://{{host}}/users/{{id}}"',
  ];
  for (const cmd of commands) assert.equal(curlExport(curlToCompose(cmd), settings, []), cmd);
});

// The Content-Type the page adds behind the body becomes a header row when read back, so
// it moves in front of the body once; from then on the command stays as it is.
test('round trip of commands written elsewhere settles', () => {
  const commands = [
    `curl 'https://api.example.com/v1/chat' -H 'accept: */*' -H 'content-type: application/json' --data-raw '{"model":"m","stream":true}' --compressed`,
    `curl -XPOST http://h/login -d '{"user":"u"}'`,
    `curl -sS -F 'file=@/tmp/x.txt' -F 'k=v' 'http://h/upload'`,
  ];
  for (const cmd of commands) {
    const once = curlExport(curlToCompose(cmd), settings, []);
    const twice = curlExport(curlToCompose(once), settings, []);
    assert.equal(curlExport(curlToCompose(twice), settings, []), twice, cmd);
    assert.deepEqual(parseCurl(twice).body, parseCurl(cmd).body, cmd);
  }
});
