// Composing a request for sending: header names, the default scheme, variables, the body
// taken before the script and the multipart form the forwarder receives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { normalizeHeaderName, isValidHeaderName, mergeRequestHeaders, HeaderNameError } from '../../web/pages/client/lib/headers.js';
import { applyDefaultScheme, tabNameFromUrl } from '../../web/pages/client/lib/url.js';
import { substituteVariables, prepareVariableRows, prepareGlobalHeaderRows, upsertVariable } from '../../web/pages/client/lib/variables.js';
import { bodyBeforeScript, directContentType, SendError } from '../../web/pages/client/lib/requestBody.js';
import { buildProxyFields, buildStreamFields, proxyBodyText, proxyBodyType } from '../../web/pages/client/lib/proxyForm.js';
import { newCompose } from '../../web/pages/client/lib/records.js';
import { DEFAULT_SETTINGS } from '../../web/pages/client/lib/settings.js';

const file = (name, size = 3) => ({ name, size, arrayBuffer: async () => new ArrayBuffer(size) });
const v = (name, value, enable = true) => ({ enable, env_name: name, env_value: value });

test('header names are normalised part by part', () => {
  for (const [raw, want] of [
    ['content-TYPE', 'Content-Type'], ['x-API-key', 'X-Api-Key'], ['ACCEPT', 'Accept'], ['x--a', 'X--A'], ['-x-', '-X-'], ['etag', 'Etag'],
  ]) assert.equal(normalizeHeaderName(raw), want, raw);
});

test('only letters, digits and "-" make a valid header name', () => {
  for (const ok of ['X-A', 'Authorization', 'x1-2']) assert.ok(isValidHeaderName(ok), ok);
  for (const bad of ['X A', 'X:A', 'X_A', 'Ä', '', 'a.b']) assert.ok(!isValidHeaderName(bad), bad);
});

test('merged headers: globals first, tab rows override by normalised name, variables resolved, disabled rows skipped', () => {
  const globals = [
    { enable: true, header_name: 'x-token', header_value: '{{token}}' },
    { enable: true, header_name: 'Accept', header_value: 'text/plain' },
    { enable: false, header_name: 'X-Off', header_value: '1' },
    { enable: true, header_name: '  ', header_value: 'ignored' },
  ];
  const rows = [
    { enabled: true, name: ' ACCEPT ', value: ' application/json ' },
    { enabled: true, name: '{{hname}}', value: 'v' },
    { enabled: false, name: 'X-Disabled', value: '1' },
    { enabled: true, name: '', value: 'no name' },
  ];
  const got = mergeRequestHeaders(globals, rows, [v('token', 'T1'), v('hname', 'x-custom'), v('off', 'x', false)]);
  assert.deepEqual(got, [
    { name: 'X-Token', value: 'T1' },
    { name: 'Accept', value: 'application/json' },
    { name: 'X-Custom', value: 'v' },
  ]);
});

test('a header name with a space stops the send, naming the header', () => {
  assert.throws(() => mergeRequestHeaders([], [{ enabled: true, name: 'X Bad', value: '1' }], []),
    (e) => e instanceof HeaderNameError && e.message === '无效的请求头名称: X Bad');
  // A bad global header stops it too: it would be sent with every request.
  assert.throws(() => mergeRequestHeaders([{ enable: true, header_name: 'a:b', header_value: '' }], [], []), HeaderNameError);
});

test('default scheme rules', () => {
  const cases = [
    ['example.com/x', 'http', 'http://example.com/x'],
    ['//example.com/x', 'http', 'http://example.com/x'],
    ['//example.com', 'https', 'https://example.com'],
    ['HTTPS://Example.com', 'http', 'HTTPS://Example.com'],
    ['ws://h/socket', 'http', 'ws://h/socket'],
    ['WSS://h/socket', 'http', 'WSS://h/socket'],
    ['  localhost:8080/a  ', 'https', 'https://localhost:8080/a'],
    ['ftp://h/f', 'http', 'http://ftp://h/f'],
    ['', 'http', ''],
    ['   ', 'http', ''],
    ['h', undefined, 'http://h'],
  ];
  for (const [url, proto, want] of cases) assert.equal(applyDefaultScheme(url, proto), want, `${url} ${proto}`);
});

test('a tab is named after the URL path, else its host, else the first 20 characters', () => {
  const cases = [
    ['http://h:8/api/users?x=1', '/api/users'],
    ['https://example.com/', 'example.com'],
    ['example.com', 'example.com'],
    ['{{host}}/login', '/login'],
    ['http://h/%E4%B8%AD%E6%96%87', '/中文'],
    ['http://[bad', 'http://[bad'],
    ['a'.repeat(30), 'a'.repeat(30)],
    ['', ''],
  ];
  for (const [url, want] of cases) assert.equal(tabNameFromUrl(url), want, url);
  assert.equal(tabNameFromUrl(`http://[${'x'.repeat(40)}`), `http://[${'x'.repeat(12)}`);
});

test('variables are substituted in list order, enabled ones only, every occurrence', () => {
  const vars = [v('host', 'h1'), v('a', '{{b}}'), v('b', 'B'), v('off', 'X', false)];
  assert.equal(substituteVariables('http://{{host}}/{{host}}/{{off}}', vars), 'http://h1/h1/{{off}}');
  // A value holding a later variable's reference is resolved by that later variable.
  assert.equal(substituteVariables('{{a}}', vars), 'B');
  assert.equal(substituteVariables('{{ host }} {host} {{unknown}}', vars), '{{ host }} {host} {{unknown}}');
  assert.equal(substituteVariables('', vars), '');
});

test('saving variables numbers the rows, trims them and leaves out rows with braces', () => {
  const { saved, rejected } = prepareVariableRows([
    { enable: true, env_name: ' host ', env_value: ' h1 ' },
    { enable: true, env_name: 'bad{', env_value: 'x' },
    { enable: false, env_name: 'v2', env_value: 'has }' },
    { enable: true, env_name: '', env_value: 'blank name' },
    { enable: false, env_name: 'off', env_value: '' },
  ]);
  assert.deepEqual(saved, [
    { row_id: 1, enable: true, env_name: 'host', env_value: 'h1' },
    { row_id: 2, enable: false, env_name: 'off', env_value: '' },
  ]);
  assert.deepEqual(rejected, ['bad{', 'v2']);
  assert.deepEqual(prepareGlobalHeaderRows([{ enable: true, header_name: ' X-A ', header_value: ' {{v}} ' }, { header_name: '' }]),
    [{ row_id: 1, enable: true, header_name: 'X-A', header_value: '{{v}}' }]);
});

test('a script setting a variable updates and enables an existing one or adds a new one', () => {
  const list = upsertVariable([v('a', '1', false), v('b', '2')], 'a', 10);
  assert.deepEqual(list.map((x) => [x.row_id, x.env_name, x.env_value, x.enable]), [[1, 'a', '10', true], [2, 'b', '2', true]]);
  assert.deepEqual(upsertVariable(list, 'c', 'x').map((x) => [x.row_id, x.env_name]), [[1, 'a'], [2, 'b'], [3, 'c']]);
});

function compose(kind, rows, method = 'POST') {
  const c = newCompose(method);
  c.bodyType = kind;
  if (rows) c.bodies[kind] = rows;
  return c;
}

test('the body taken before the script', () => {
  const f = file('a.bin');
  const cases = [
    [compose('none'), 'POST', undefined],
    [compose('json', [{ content: '{"a":1}', selected: true }]), 'GET', undefined],
    [compose('json', [{ content: '[1]', selected: false }, { content: '{"a":1}', selected: true }]), 'POST', '{"a":1}'],
    [compose('text', [{ content: 'hi', selected: true }]), 'PUT', 'hi'],
    [compose('binary', [{ file: f, selected: true }]), 'POST', f],
    [compose('form', [{ enabled: true, name: 'a b', value: 'x&y' }, { enabled: false, name: 'off', value: '1' }, { enabled: true, name: 'e', value: '' }]), 'POST', 'a+b=x%26y&e='],
    [compose('formdata', [
      { enabled: true, key: 'k', type: 'text', value: 'v', files: [] },
      { enabled: true, key: 'up', type: 'file', value: '', files: [f, f] },
      { enabled: true, key: 'nofile', type: 'file', value: '', files: [] },
      { enabled: false, key: 'off', type: 'text', value: 'x', files: [] },
    ]), 'POST', [['k', 'v'], ['up', f], ['up', f], ['nofile', '']]],
    [compose('websocket'), 'POST', undefined],
  ];
  for (const [c, method, want] of cases) assert.deepEqual(bodyBeforeScript(c, method), want, `${c.bodyType} ${method}`);
});

test('a JSON body that does not parse and a binary body without a file stop the send', () => {
  assert.throws(() => bodyBeforeScript(compose('json', [{ content: '{a:1}', selected: true }]), 'POST'),
    (e) => e instanceof SendError && e.message.startsWith('JSON格式不正确: '));
  assert.throws(() => bodyBeforeScript(compose('json', [{ content: '', selected: true }]), 'POST'), SendError);
  assert.throws(() => bodyBeforeScript(compose('binary', [{ file: null, selected: true }]), 'POST'),
    (e) => e.message === '请选择要上传的文件');
  // GET takes no body, so nothing is checked.
  assert.equal(bodyBeforeScript(compose('json', [{ content: '{a:1}', selected: true }]), 'GET'), undefined);
});

test('direct requests get their Content-Type from the body kind', () => {
  const cases = [
    ['form', undefined, 'application/x-www-form-urlencoded'],
    ['json', 'application/vnd.x+json', 'application/json'],
    ['text', undefined, 'text/plain'],
    ['text', 'text/csv', 'text/csv'],
    ['text', 'application/xml', 'text/plain'],
    ['binary', undefined, 'application/octet-stream'],
    ['formdata', 'multipart/form-data', null],
    ['none', 'x/y', 'x/y'],
  ];
  for (const [kind, user, want] of cases) assert.equal(directContentType(kind, user), want, `${kind} ${user}`);
});

const SETTINGS = { ...DEFAULT_SETTINGS };
const headers = [{ name: 'X-A', value: '1' }];

test('proxied form: control fields in order, then the body fields, then file_info', () => {
  const a = file('a.txt');
  const b = file('b.png');
  const fd = compose('formdata', [
    { enabled: true, key: 'name', type: 'text', value: '张三', files: [] },
    { enabled: true, key: 'avatar', type: 'file', value: '', files: [a, b] },
    { enabled: true, key: 'empty', type: 'file', value: '', files: [] },
    { enabled: false, key: 'off', type: 'text', value: 'x', files: [] },
    { enabled: true, key: '', type: 'text', value: 'nameless', files: [] },
  ]);
  const got = buildProxyFields({ url: 'http://t/x', method: 'POST', compose: fd, headers, settings: SETTINGS, bodyText: '' });
  assert.deepEqual(got, [
    ['url', 'http://t/x'], ['method', 'POST'], ['body_type', 'form-data'], ['headers', '[{"name":"X-A","value":"1"}]'],
    ['time_out', '0'], ['verify_ssl', 'N'], ['follow_redirect', 'N'], ['retry_count', '0'], ['retry_delay', '0'], ['stream', 'false'],
    ['name', '张三'], ['files', a], ['files', b], ['empty', ''],
    ['file_info', '[{"field_name":"avatar","file_name":"a.txt"},{"field_name":"avatar","file_name":"b.png"}]'],
  ]);
});

test('proxied form: body fields by kind, settings and their defaults', () => {
  const bin = file('blob.bin');
  const names = (fields) => fields.slice(10);
  const settings = { ...SETTINGS, timeout: '5', verify_ssl: 'Y', follow_redirect: '', retry_count: ' 2 ', retry_delay: '', stream: 'true' };
  const form = compose('form', [{ enabled: true, name: 'a', value: '' }, { enabled: true, name: ' b ', value: '2' }, { enabled: false, name: 'c', value: '3' }]);
  const cases = [
    [compose('json'), '{"x":1}', [['body', '{"x":1}']]],
    [compose('text'), '', []],
    [form, '', [['a', ''], ['b', '2']]],
    [compose('binary', [{ file: bin, selected: true }]), '', [['files', bin], ['file_info', '[{"field_name":"files","file_name":"blob.bin"}]']]],
    [compose('binary', [{ file: null, selected: true }]), '', []],
    [compose('none'), '', []],
    [compose('websocket'), '', []],
  ];
  for (const [c, bodyText, want] of cases) {
    const got = buildProxyFields({ url: 'u', method: 'GET', compose: c, headers: [], settings, bodyText });
    assert.deepEqual(got.slice(2, 10), [['body_type', proxyBodyType(c.bodyType)], ['headers', '[]'], ['time_out', '5'], ['verify_ssl', 'Y'],
      ['follow_redirect', 'N'], ['retry_count', '2'], ['retry_delay', '0'], ['stream', 'true']]);
    assert.deepEqual(names(got), want, c.bodyType);
  }
  assert.equal(proxyBodyType('form'), 'x-www-form-urlencoded');
  assert.equal(proxyBodyType('json'), 'json');
});

test('proxied json/text body: the script result, else the selected row (JSON checked for GET only when not empty)', () => {
  const c = compose('json', [{ content: '{"a":1}', selected: true }], 'GET');
  assert.equal(proxyBodyText(c, undefined), '{"a":1}');
  assert.equal(proxyBodyText(c, 'changed'), 'changed');
  assert.equal(proxyBodyText(c, { b: 2 }), '{"b":2}');
  assert.equal(proxyBodyText(compose('json', [{ content: '', selected: true }], 'GET'), undefined), '');
  assert.throws(() => proxyBodyText(compose('json', [{ content: 'nope', selected: true }], 'GET'), undefined), SendError);
  assert.equal(proxyBodyText(compose('text', [{ content: 'nope', selected: true }], 'GET'), undefined), 'nope');
});

test('WS and SSE preparation carries no body and no stream field', () => {
  const got = buildStreamFields({ url: 'ws://t/e', method: 'WS', headers, settings: { ...SETTINGS, timeout: '' } });
  assert.deepEqual(got, [['url', 'ws://t/e'], ['method', 'WS'], ['body_type', 'none'], ['headers', '[{"name":"X-A","value":"1"}]'],
    ['time_out', '0'], ['verify_ssl', 'N'], ['follow_redirect', 'N'], ['retry_count', '0'], ['retry_delay', '0']]);
});
