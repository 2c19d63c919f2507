// The 请求配置 dialog.
import { $, h, options } from './dom.js';
import { app, saveSettings } from './state.js';
import { toast } from './dialogs.js';
import { DEFAULT_SETTINGS, SETTING_CHOICES, normalizeSettings } from '../lib/settings.js';

// [key, label, kind] in the order shown; kind: a choice list name, 'number', 'text' or 'check'.
const GROUPS = [
  ['通用', [['default_protocol', '默认协议（URL 没写协议时使用）', 'choice']]],
  ['经服务器转发（代理模式）', [
    ['verify_ssl', '校验证书 verify_ssl', 'choice'],
    ['follow_redirect', '跟随重定向 follow_redirect', 'choice'],
    ['timeout', '超时（秒，0 表示不限）', 'number'],
    ['retry_count', '重试次数', 'number'],
    ['retry_delay', '重试间隔（秒）', 'number'],
    ['stream', '流式响应 stream', 'choice'],
    ['sse_event_types', 'SSE 事件类型（逗号分隔，message 之外还要显示的事件）', 'text'],
  ]],
  ['浏览器直接请求（直连模式）', [
    ['cache', 'cache', 'choice'],
    ['mode', 'mode', 'choice'],
    ['credentials', 'credentials', 'choice'],
    ['redirect', 'redirect', 'choice'],
    ['referrerPolicy', 'referrerPolicy', 'choice'],
    ['referrer', 'referrer（about:client、留空或自定义）', 'text'],
    ['integrity', 'integrity（子资源完整性哈希，留空不发送）', 'text'],
    ['keepalive', 'keepalive', 'check'],
  ]],
];

const CHOICE_LABELS = { Y: 'Y（是）', N: 'N（否）', true: 'true（是）', false: 'false（否）' };

function fill(values) {
  const box = $('settingsFields');
  const nodes = [];
  for (const [title, fields] of GROUPS) {
    nodes.push(h('h3', {}, title));
    for (const [key, label, kind] of fields) {
      const name = `setting-${key}`;
      if (kind === 'choice') {
        nodes.push(h('label', {}, label, h('select', { name, 'data-key': key },
          options(SETTING_CHOICES[key].map((v) => [v, CHOICE_LABELS[v] || v]), values[key]))));
      } else if (kind === 'check') {
        nodes.push(h('label', { class: 'inline' }, h('input', { type: 'checkbox', name, 'data-key': key, checked: !!values[key] }), label));
      } else {
        nodes.push(h('label', {}, label, h('input', {
          type: kind === 'number' ? 'number' : 'text', name, 'data-key': key, value: String(values[key] ?? ''),
          step: kind === 'number' ? '1' : null, list: key === 'referrer' ? 'referrerChoices' : null, spellcheck: 'false',
        })));
      }
    }
  }
  nodes.push(h('datalist', { id: 'referrerChoices' }, h('option', { value: 'about:client' })));
  box.replaceChildren(...nodes);
}

function read() {
  const out = {};
  for (const el of $('settingsFields').querySelectorAll('[data-key]')) {
    out[el.dataset.key] = el.type === 'checkbox' ? el.checked : el.value;
  }
  return out;
}

export function openSettings() {
  fill(app.settings);
  $('settingsDialog').showModal();
}

export function initSettingsDialog() {
  $('btnSettings').addEventListener('click', openSettings);
  $('btnSettingsCancel').addEventListener('click', () => $('settingsDialog').close());
  $('btnSettingsReset').addEventListener('click', () => fill(DEFAULT_SETTINGS));
  $('settingsForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const values = read();
    for (const key of ['timeout', 'retry_count', 'retry_delay']) {
      if (!/^-?\d*$/.test(String(values[key]).trim())) {
        toast('超时、重试次数和重试间隔必须是整数', 'error');
        return;
      }
    }
    app.settings = normalizeSettings(values);
    const ok = saveSettings();
    $('settingsDialog').close();
    if (ok) toast('请求配置已保存', 'success');
  });
}
