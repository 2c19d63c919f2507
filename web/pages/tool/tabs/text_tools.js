// JWT, UUID, timestamp, Base64, URL, token and JSON tabs.
import { fromBase64, fromUtf8, toBase64, utf8 } from '../lib/bytes.js';
import { action, card, download, h, labelled, output, readFileBytes, row } from '../lib/dom.js';
import { decodeJwt } from '../lib/jwt.js';
import { randomToken, uuidList } from '../lib/random.js';
import { formatLocal, fromTimestamp, toTimestamp } from '../lib/time.js';
import { decodeText, encodeText, parseUrl } from '../lib/urltools.js';

const area = (id, placeholder, rows = 5) => h('textarea', { id, placeholder, rows, spellcheck: false });

export function jwtTab() {
  const input = area('jwt-input', '粘贴JWT: xxxxx.yyyyy.zzzzz');
  const header = output('jwt-header', { rows: 6 });
  const payload = output('jwt-payload', { rows: 10 });
  const run = () => {
    const t = decodeJwt(input.value);
    header.set(JSON.stringify(t.header, null, 2));
    payload.set(JSON.stringify(t.payload, null, 2));
    header.note('仅解码, 不校验签名');
  };
  const fail = (e) => {
    header.fail(e);
    payload.set('');
  };
  return card('JWT解析', input,
    row(action('解析', { fail }, run, { id: 'jwt-run' })),
    h('h4', { text: 'Header' }), header.el, h('h4', { text: 'Payload' }), payload.el);
}

export function uuidTab() {
  const count = h('input', { id: 'uuid-count', type: 'number', min: 1, max: 100, value: 5 });
  const out = output('uuid-out', { rows: 8 });
  return card('UUID生成 (v4)', row(labelled('数量 (1-100)', count),
    action('生成', out, () => out.set(uuidList(count.value).join('\n')), { id: 'uuid-run' })), out.el);
}

export function timestampTab() {
  const ts = h('input', { id: 'ts-input', placeholder: '1700000000 或 1700000000000' });
  const tsOut = output('ts-out', { rows: 4 });
  const date = h('input', { id: 'date-input', placeholder: '2024-01-02 03:04:05' });
  const dateOut = output('date-out', { rows: 2 });
  const now = output('now-out', { rows: 3 });
  const toDate = () => {
    const r = fromTimestamp(ts.value);
    tsOut.set(`北京时间: ${r.local}\nISO: ${r.iso}\n本地格式: ${r.locale}\n(按${r.unit}解析)`);
  };
  const toNumber = () => {
    const r = toTimestamp(date.value);
    dateOut.set(`毫秒: ${r.ms}\n秒: ${r.s}`);
  };
  const showNow = () => {
    const d = new Date();
    now.set(`${formatLocal(d)}\n毫秒: ${d.getTime()}\n秒: ${Math.floor(d.getTime() / 1000)}`);
  };
  return h('div', {},
    card('时间戳转日期', row(ts, action('转换', tsOut, toDate, { id: 'ts-run' })), tsOut.el),
    card('日期转时间戳', row(date, action('转换', dateOut, toNumber, { id: 'date-run' })), dateOut.el),
    card('当前时间', row(action('当前时间', now, showNow, { id: 'now-run' })), now.el));
}

export function base64Tab() {
  const input = area('b64-input', '文本或Base64', 6);
  const out = output('b64-out', { rows: 6 });
  const file = h('input', { id: 'b64-file', type: 'file' });
  const fileOut = output('b64-file-out', { rows: 4 });
  const back = area('b64-back', '要还原为文件的Base64', 4);
  const name = h('input', { id: 'b64-name', value: 'decoded.bin' });
  const backOut = output('b64-back-out', { rows: 1, copy: false });
  return h('div', {},
    card('文本 ⇄ Base64', input, row(
      action('编码', out, () => out.set(toBase64(utf8(input.value))), { id: 'b64-encode' }),
      action('解码', out, () => {
        if (!input.value.trim()) throw new Error('请输入Base64');
        let text;
        try {
          text = fromUtf8(fromBase64(input.value));
        } catch (e) {
          throw e.message.startsWith('Base64') ? e : new Error('解码结果不是有效的UTF-8文本(可能是二进制数据, 请用“Base64转文件”)');
        }
        out.set(text);
      }, { id: 'b64-decode' })), out.el),
    card('文件 → Base64', row(file, action('转换', fileOut, async () => {
      if (!file.files[0]) throw new Error('请选择文件');
      fileOut.set(toBase64(await readFileBytes(file.files[0])));
    }, { id: 'b64-file-run' })), fileOut.el),
    card('Base64 → 文件', back, row(labelled('文件名', name), action('下载', backOut, () => {
      if (!back.value.trim()) throw new Error('请输入Base64');
      const bytes = fromBase64(back.value);
      download(bytes, name.value.trim() || 'decoded.bin');
      backOut.set(`已生成 ${bytes.length} 字节`);
    }, { id: 'b64-back-run' })), backOut.el));
}

export function urlTab() {
  const input = area('url-input', '文本或URL', 4);
  const out = output('url-out', { rows: 4 });
  const full = h('input', { id: 'url-full', placeholder: 'https://example.com/path?a=1&b=2' });
  const parsed = output('url-parsed', { rows: 8 });
  return h('div', {},
    card('URL编码 / 解码', input, row(
      action('编码', out, () => out.set(encodeText(input.value)), { id: 'url-encode' }),
      action('解码', out, () => out.set(decodeText(input.value)), { id: 'url-decode' })), out.el),
    card('URL解析', row(full, action('解析', parsed, () => {
      const u = parseUrl(full.value);
      const q = u.query.length ? u.query.map(([k, v]) => `  ${k} = ${v}`).join('\n') : '  (无)';
      parsed.set(`协议: ${u.protocol}\n主机: ${u.host}\n路径: ${u.path}${u.hash ? `\n片段: ${u.hash}` : ''}\n查询参数:\n${q}`);
    }, { id: 'url-parse' })), parsed.el));
}

export function tokenTab() {
  const box = (id, text, checked) => h('label', { class: 'check' }, h('input', { id, type: 'checkbox', checked }), text);
  const slider = h('input', { id: 'token-slider', type: 'range', min: 1, max: 128, value: 32 });
  const len = h('input', { id: 'token-length', type: 'number', min: 1, max: 2048, value: 32 });
  slider.addEventListener('input', () => { len.value = slider.value; });
  len.addEventListener('input', () => { if (Number(len.value) >= 1 && Number(len.value) <= 128) slider.value = len.value; });
  const out = output('token-out', { rows: 3 });
  const checked = (id) => document.getElementById(id).checked;
  return card('随机Token',
    row(box('token-upper', '大写字母', true), box('token-lower', '小写字母', true), box('token-digits', '数字', true),
      box('token-symbols', '符号 !@#$%^&*()-_=+[]{}|;:,.<>?/~', false)),
    row(labelled('长度', slider), len, action('生成', out, () => out.set(randomToken(len.value, {
      upper: checked('token-upper'), lower: checked('token-lower'), digits: checked('token-digits'), symbols: checked('token-symbols'),
    })), { id: 'token-run' })), out.el);
}

export function jsonTab() {
  const input = area('json-input', '{"a":1}', 10);
  const out = output('json-out', { rows: 10 });
  const parse = () => {
    if (!input.value.trim()) throw new Error('请输入JSON');
    try {
      return JSON.parse(input.value);
    } catch (e) {
      throw new Error(`JSON格式错误: ${e.message}`);
    }
  };
  return card('JSON', input, row(
    action('格式化', out, () => out.set(JSON.stringify(parse(), null, 2)), { id: 'json-pretty' }),
    action('压缩', out, () => out.set(JSON.stringify(parse())), { id: 'json-compact' }),
    action('转义', out, () => out.set(JSON.stringify(input.value).slice(1, -1)), { id: 'json-escape' }),
    action('去转义', out, () => {
      try {
        const t = input.value.trim();
        const v = JSON.parse(t.length > 1 && t.startsWith('"') && t.endsWith('"') ? t : `"${input.value}"`);
        if (typeof v !== 'string') throw new Error('不是JSON字符串');
        out.set(v);
      } catch (e) {
        throw new Error(`去转义失败: ${e.message}`);
      }
    }, { id: 'json-unescape' })), out.el);
}

