// What the page keeps between visits: history, collections, storage problems, settings,
// records and the export/import files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addHistoryEntry, mergeHistory, MAX_HISTORY_ITEMS } from '../../web/pages/client/lib/history.js';
import { settleCollections, mergeApis, cleanCollections, DEFAULT_COLLECTION } from '../../web/pages/client/lib/collections.js';
import { Store, KEYS, storageProblemText } from '../../web/pages/client/lib/storage.js';
import { normalizeSettings, DEFAULT_SETTINGS, sseEventTypes } from '../../web/pages/client/lib/settings.js';
import { newCompose, composeToRecord, recordToCompose } from '../../web/pages/client/lib/records.js';
import {
  importConfig, importHistory, normalizeVariables, historyImportNeedsConfirm, historyConfirmText, exportText, parseImport,
} from '../../web/pages/client/lib/transfer.js';

const rec = (url, t, extra = {}) => ({ method: 'GET', url, headers: {}, body: null, timestamp: new Date(t).toISOString(), ...extra });

test('history keeps the newest 50, newest first', () => {
  let h = [];
  for (let i = 1; i <= 51; i++) h = addHistoryEntry(h, rec(`http://h/${i}`, i * 1000));
  assert.equal(h.length, MAX_HISTORY_ITEMS);
  assert.equal(h[0].url, 'http://h/51');
  assert.equal(h.at(-1).url, 'http://h/2');
});

test('imported history: duplicates by URL and headers merged (imported wins), newest 50 kept', () => {
  const stored = [rec('http://a', 5000, { method: 'GET' }), rec('http://b', 4000), rec('http://c', 3000, { headers: { X: { value: '1' } } })];
  const imported = [rec('http://a', 1000, { method: 'POST' }), rec('http://c', 6000), rec('http://d', 2000), 'junk', null];
  const got = mergeHistory(stored, imported);
  assert.deepEqual(got.map((r) => [r.url, r.method]), [['http://c', 'GET'], ['http://b', 'GET'], ['http://c', 'GET'], ['http://d', 'GET'], ['http://a', 'POST']]);
  assert.deepEqual(got[0].headers, {});
  // Importing a long list keeps the newest entries whichever side they came from.
  const many = Array.from({ length: 60 }, (_, i) => rec(`http://m/${i}`, 10 + i));
  const merged = mergeHistory([rec('http://newest', 1e9)], many);
  assert.equal(merged.length, 50);
  assert.equal(merged[0].url, 'http://newest');
  assert.equal(merged.at(-1).url, 'http://m/11');
  assert.throws(() => importHistory([], { not: 'an array' }), /文件内容必须是数组/);
  assert.ok(historyImportNeedsConfirm(many) && !historyImportNeedsConfirm(many.slice(0, 50)));
  assert.equal(historyConfirmText(), '导入的历史记录项超过50条，是否继续？');
});

test('collections: the older flat list moves into the default collection; a missing default is created', () => {
  const flat = [{ name: 'old', url: 'http://o' }];
  let s = settleCollections(undefined, flat, undefined);
  assert.deepEqual(s, { collections: [{ name: DEFAULT_COLLECTION, apis: flat }], current: DEFAULT_COLLECTION, migrated: true });
  s = settleCollections([{ name: 'A', apis: [{ name: 'x' }] }, { name: DEFAULT_COLLECTION, apis: [{ name: 'y' }] }], flat, 'A');
  assert.deepEqual(s.collections.map((c) => [c.name, c.apis.map((a) => a.name)]), [['A', ['x']], [DEFAULT_COLLECTION, ['y', 'old']]]);
  assert.equal(s.current, 'A');
  s = settleCollections([{ name: 'A', apis: [] }], undefined, 'gone');
  assert.deepEqual([s.collections.map((c) => c.name), s.current, s.migrated], [['A'], 'A', false]);
  s = settleCollections([], undefined, undefined);
  assert.deepEqual(s.collections, [{ name: DEFAULT_COLLECTION, apis: [] }]);
  assert.deepEqual(cleanCollections([{ name: 'A', apis: [{ n: 1 }, 3] }, { name: '', apis: [] }, 'x', { name: 'A', apis: [{ n: 2 }] }, { name: 'B' }]),
    [{ name: 'A', apis: [{ n: 1 }, { n: 2 }] }, { name: 'B', apis: [] }]);
});

test('imported saved requests are appended; one with a known name replaces it in place', () => {
  const got = mergeApis([{ name: 'a', v: 1 }, { name: 'b', v: 1 }], [{ name: 'b', v: 2 }, { name: 'c', v: 2 }, 7]);
  assert.deepEqual(got, [{ name: 'a', v: 1 }, { name: 'b', v: 2 }, { name: 'c', v: 2 }]);
});

function fakeStorage(initial = {}, { quota = Infinity } = {}) {
  const m = new Map(Object.entries(initial));
  return {
    m,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem(k, v) {
      const used = [...m].reduce((n, [key, val]) => n + (key === k ? 0 : key.length + val.length), 0);
      if (used + k.length + String(v).length > quota) throw new DOMException('quota', 'QuotaExceededError');
      m.set(k, String(v));
    },
    removeItem: (k) => m.delete(k),
  };
}

test('a corrupt or misshapen value is kept aside before the page falls back to its default', () => {
  const storage = fakeStorage({ requestHistory: '[{"url": ', apiCollections: '{"not":"array"}', requestSettings: '{"timeout":"5"}' });
  const problems = [];
  const store = new Store(storage, (p) => problems.push(p));
  assert.equal(store.read(KEYS.history), undefined);
  assert.equal(store.read(KEYS.collections), undefined);
  assert.deepEqual(store.read(KEYS.settings), { timeout: '5' });
  assert.equal(store.read(KEYS.variables), undefined);
  assert.deepEqual(problems.map((p) => [p.kind, p.key, p.backup]),
    [['corrupt', 'requestHistory', 'requestHistory.corrupt'], ['corrupt', 'apiCollections', 'apiCollections.corrupt']]);
  assert.equal(storage.m.get('requestHistory.corrupt'), '[{"url": ');
  assert.ok(store.write(KEYS.history, []));
  assert.match(storageProblemText(problems[0]), /requestHistory.*requestHistory\.corrupt/);
});

test('a full storage is reported and the stored value stays as it was', () => {
  const storage = fakeStorage({ requestHistory: '[]' }, { quota: 40 });
  const problems = [];
  const store = new Store(storage, (p) => problems.push(p));
  assert.equal(store.write(KEYS.history, [{ url: 'x'.repeat(100) }]), false);
  assert.equal(storage.m.get('requestHistory'), '[]');
  assert.equal(problems[0].kind, 'full');
  assert.match(storageProblemText(problems[0]), /存储空间可能已满/);
});

test('a corrupt value that cannot be kept aside is never overwritten', () => {
  const storage = fakeStorage({ env_conf: 'x'.repeat(30) }, { quota: 40 });
  const problems = [];
  const store = new Store(storage, (p) => problems.push(p));
  assert.equal(store.read(KEYS.variables), undefined);
  assert.equal(store.write(KEYS.variables, []), false);
  store.remove(KEYS.variables);
  assert.equal(storage.m.get('env_conf'), 'x'.repeat(30));
  assert.deepEqual(problems.map((p) => p.kind), ['corrupt', 'blocked']);
  assert.equal(problems[0].backup, null);
});

test('settings: defaults filled in, bad values replaced, numbers kept as text', () => {
  assert.deepEqual(normalizeSettings(null), DEFAULT_SETTINGS);
  const got = normalizeSettings({ timeout: 5, verify_ssl: 'Y', cache: 'bogus', keepalive: 'true', retry_count: '1.5', referrer: '', stream: true, extra: 1 });
  assert.equal(got.timeout, '5');
  assert.equal(got.verify_ssl, 'Y');
  assert.equal(got.cache, 'default');
  assert.equal(got.keepalive, true);
  assert.equal(got.retry_count, '0');
  assert.equal(got.referrer, '');
  assert.equal(got.stream, 'true');
  assert.ok(!('extra' in got));
  assert.deepEqual(sseEventTypes({ sse_event_types: ' zorva, message ,x-lumbra-headers,,ping,zorva' }), ['zorva', 'ping']);
});

test('records: a compose state survives the trip through a record; files are kept by name only', () => {
  const c = newCompose('POST');
  c.url = 'http://{{host}}/x';
  c.headers = [{ enabled: true, name: 'X-A', value: '1', remark: 'r' }, { enabled: true, name: '', value: 'dropped', remark: '' }];
  c.bodyType = 'formdata';
  c.bodies.formdata = [
    { enabled: true, key: 'n', type: 'text', value: 'v', files: [], fileHint: '', remark: '' },
    { enabled: false, key: 'f', type: 'file', value: '', files: [{ name: 'a.png', size: 1 }], fileHint: '', remark: 'pic' },
  ];
  c.hooks.preRequest.script = 'function preRequest(r) { return r; }';
  const r = composeToRecord(c, '2024-01-02T03:04:05.000Z', 'saved');
  assert.deepEqual(r, {
    method: 'POST', url: 'http://{{host}}/x', headers: { 'X-A': { value: '1', enabled: true, remark: 'r' } },
    body: { type: 'formdata', data: [{ key: 'n', type: 'text', value: 'v', enabled: true, remark: '' }, { key: 'f', type: 'file', value: null, enabled: false, remark: 'pic' }] },
    hooks: { preRequest: { enabled: true, script: 'function preRequest(r) { return r; }' }, postResponse: { enabled: true, script: '' } },
    timestamp: '2024-01-02T03:04:05.000Z', name: 'saved',
  });
  const back = recordToCompose(JSON.parse(JSON.stringify(r)));
  assert.deepEqual(composeToRecord(back, r.timestamp, 'saved'), r);
  assert.equal(composeToRecord(newCompose(), 't').body, null);
});

test('records from older versions and odd files still load', () => {
  const c = recordToCompose({ method: 'put', url: 5, headers: [{ name: 'A', value: 'b' }, 'junk'],
    body: { type: 'json', data: [{ content: '{}', selected: false }, { content: '[]', selected: false }] }, hooks: 'x' });
  assert.equal(c.method, 'PUT');
  assert.equal(c.url, '5');
  assert.deepEqual(c.headers, [{ enabled: true, name: 'A', value: 'b', remark: '' }]);
  assert.deepEqual(c.bodies.json.map((r) => r.selected), [true, false]);
  assert.equal(c.hooks.preRequest.enabled, true);
  const form = recordToCompose({ body: { type: 'form', data: { a: { value: '1', enabled: false }, b: 'plain' } } });
  assert.deepEqual(form.bodies.form.map((r) => [r.name, r.value, r.enabled]), [['a', '1', false], ['b', '', true]]);
  const ws = recordToCompose({ method: 'WS', body: { type: 'websocket', data: [{ type: 'file', value: 'f.bin', selected: true }, { type: 'weird' }] } });
  assert.deepEqual(ws.bodies.websocket.map((r) => [r.type, r.value]), [['file', 'f.bin'], ['text', '']]);
  assert.equal(recordToCompose({ body: { type: 'bogus' } }).bodyType, 'none');
  assert.equal(recordToCompose(null).method, 'GET');
});

test('whole-configuration import takes the parts that have the right shape', () => {
  const got = importConfig({
    history: [rec('http://a', 1), 'x'],
    apiCollections: [{ name: 'Team', apis: [] }, { name: DEFAULT_COLLECTION, apis: [] }],
    variables: 'not an array',
    globalHeaders: [{ header_name: 'X-A', header_value: 1, enable: 'false' }],
    requestSettings: { timeout: '9' },
  });
  assert.deepEqual(Object.keys(got).sort(), ['collections', 'current', 'globalHeaders', 'history', 'settings']);
  assert.equal(got.history.length, 1);
  assert.equal(got.current, 'Team');
  assert.deepEqual(got.globalHeaders, [{ row_id: 1, enable: false, header_name: 'X-A', header_value: '1' }]);
  assert.equal(got.settings.timeout, '9');
  assert.throws(() => importConfig([]), /JSON 对象/);
  assert.deepEqual(normalizeVariables([{ env_name: 'a', env_value: 'b' }]), [{ row_id: 1, enable: true, env_name: 'a', env_value: 'b' }]);
  assert.equal(exportText({ a: [1] }), '{\n  "a": [\n    1\n  ]\n}');
  assert.deepEqual(parseImport('\uFEFF[1]'), [1]);
});
