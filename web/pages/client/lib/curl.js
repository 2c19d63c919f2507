// Converting between a composed request and a command line of the curl client.
import { applyDefaultScheme } from './url.js';
import { METHODS, selectedRow, newCompose, newHeaderRow, newFormDataRow, newFormRow, fixSelection } from './records.js';

// ---- export ----

// Text in double quotes for a POSIX shell: \ " $ ` escaped, so that nothing in a header
// value or URL is expanded or run when the command is pasted into a terminal.
export const doubleQuote = (s) => `"${String(s).replace(/[\\"$`]/g, '\\$&')}"`;
// Text in single quotes; a single quote inside becomes '\''.
export const singleQuote = (s) => `'${String(s).replace(/'/g, "'\\''")}'`;

const KIND_TYPES = { json: 'application/json', text: 'text/plain', form: 'application/x-www-form-urlencoded', binary: 'application/octet-stream' };

// The command for a compose state. globalHeaders as stored ({enable, header_name,
// header_value}). Throws Error('请输入URL') without a URL.
export function curlExport(compose, settings = {}, globalHeaders = []) {
  const url = String(compose.url ?? '').trim();
  if (!url) throw new Error('请输入URL');
  const parts = ['curl'];
  const method = compose.method || 'GET';
  if (!['GET', 'WS', 'SSE'].includes(method)) parts.push('-X', method);

  const names = new Set();
  const header = (name, value) => {
    names.add(name.toLowerCase());
    parts.push('-H', doubleQuote(`${name}: ${value}`));
  };
  for (const r of compose.headers) {
    const name = String(r.name ?? '').trim();
    if (r.enabled && name) header(name, String(r.value ?? '').trim());
  }
  for (const g of globalHeaders || []) {
    const name = String(g.header_name ?? '').trim();
    if (g.enable && name && !names.has(name.toLowerCase())) header(name, String(g.header_value ?? '').trim());
  }
  // The kind's Content-Type only when the request does not name one already: curl would
  // otherwise send two.
  const kindType = (kind) => {
    if (!names.has('content-type')) parts.push('-H', doubleQuote(`Content-Type: ${KIND_TYPES[kind]}`));
  };

  const kind = compose.bodyType;
  switch (kind) {
    case 'json':
    case 'text': {
      const text = selectedRow(compose, kind)?.content ?? '';
      if (text !== '') {
        parts.push('-d', singleQuote(text));
        kindType(kind);
      }
      break;
    }
    case 'form': {
      const pairs = compose.bodies.form
        .filter((r) => r.enabled && String(r.name ?? '').trim())
        .map((r) => `${encodeURIComponent(String(r.name).trim())}=${encodeURIComponent(r.value ?? '')}`);
      if (pairs.length) {
        parts.push('-d', singleQuote(pairs.join('&')));
        kindType(kind);
      }
      break;
    }
    case 'formdata':
      for (const r of compose.bodies.formdata) {
        const key = String(r.key ?? '').trim();
        if (!r.enabled || !key) continue;
        if (r.type === 'file') {
          const files = r.files && r.files.length ? r.files.map((f) => f.name) : (r.fileHint ? [r.fileHint] : []);
          for (const name of files) parts.push('-F', doubleQuote(`${key}=@${name}`));
        } else {
          // curl reads a file for a value starting with @ or <; --form-string sends it as text.
          const value = String(r.value ?? '');
          parts.push(/^[@<]/.test(value) ? '--form-string' : '-F', doubleQuote(`${key}=${value}`));
        }
      }
      break;
    case 'binary': {
      const row = selectedRow(compose, 'binary');
      const name = row?.file ? row.file.name : row?.fileName;
      if (name) {
        parts.push('--data-binary', doubleQuote(`@${name}`));
        kindType(kind);
      }
      break;
    }
    default:
      break;
  }

  if (settings.verify_ssl === 'N') parts.push('-k');
  if (settings.follow_redirect === 'Y') parts.push('-L');
  const timeout = Number(settings.timeout);
  if (Number.isFinite(timeout) && timeout > 0) parts.push('--max-time', String(settings.timeout).trim());
  parts.push(doubleQuote(applyDefaultScheme(url, settings.default_protocol || 'http')));
  return parts.join(' ');
}

// ---- import ----

// Splits a command line the way a POSIX shell does: white space separates words; '...'
// is literal; "..." takes backslash escapes of \ " $ ` and line breaks; $'...' takes C-style
// escapes; a backslash outside quotes escapes the next character; a backslash before a line
// break joins the lines. Throws Error('引号不成对') for an unclosed quote.
export function shellWords(text) {
  const s = String(text).replace(/\r\n?/g, '\n');
  const words = [];
  let cur = null;
  let i = 0;
  const add = (ch) => {
    cur = (cur ?? '') + ch;
  };
  while (i < s.length) {
    const c = s[i];
    if (c === ' ' || c === '\t' || c === '\n') {
      if (cur !== null) words.push(cur);
      cur = null;
      i++;
    } else if (c === '\\') {
      if (s[i + 1] === '\n') i += 2;
      else if (i + 1 < s.length) {
        add(s[i + 1]);
        i += 2;
      } else {
        add('\\');
        i++;
      }
    } else if (c === "'") {
      const end = s.indexOf("'", i + 1);
      if (end < 0) throw new Error('引号不成对');
      add(s.slice(i + 1, end));
      i = end + 1;
    } else if (c === '"') {
      let j = i + 1;
      let buf = '';
      for (;;) {
        if (j >= s.length) throw new Error('引号不成对');
        const d = s[j];
        if (d === '"') break;
        if (d === '\\' && j + 1 < s.length && '\\"$`\n'.includes(s[j + 1])) {
          if (s[j + 1] !== '\n') buf += s[j + 1];
          j += 2;
        } else {
          buf += d;
          j++;
        }
      }
      add(buf);
      i = j + 1;
    } else if (c === '$' && s[i + 1] === "'") {
      const [value, next] = ansiCString(s, i + 2);
      add(value);
      i = next;
    } else {
      add(c);
      i++;
    }
  }
  if (cur !== null) words.push(cur);
  return words;
}

const C_ESCAPES = { n: '\n', t: '\t', r: '\r', a: '\x07', b: '\b', e: '\x1b', E: '\x1b', f: '\f', v: '\v', '\\': '\\', "'": "'", '"': '"', '?': '?' };

// The text of $'...' from position i (after the opening quote); returns [text, next index].
function ansiCString(s, i) {
  let out = '';
  while (i < s.length) {
    const c = s[i];
    if (c === "'") return [out, i + 1];
    if (c !== '\\') {
      out += c;
      i++;
      continue;
    }
    const d = s[i + 1];
    if (d in C_ESCAPES) {
      out += C_ESCAPES[d];
      i += 2;
    } else if (d === 'x' || d === 'u' || d === 'U') {
      const max = d === 'x' ? 2 : d === 'u' ? 4 : 8;
      const m = new RegExp(`^[0-9a-fA-F]{1,${max}}`).exec(s.slice(i + 2));
      if (!m) {
        out += `\\${d}`;
        i += 2;
      } else {
        const code = parseInt(m[0], 16);
        out += d === 'x' ? String.fromCharCode(code) : String.fromCodePoint(Math.min(code, 0x10ffff));
        i += 2 + m[0].length;
      }
    } else if (/[0-7]/.test(d || '')) {
      const m = /^[0-7]{1,3}/.exec(s.slice(i + 1));
      out += String.fromCharCode(parseInt(m[0], 8) & 0xff);
      i += 1 + m[0].length;
    } else {
      out += `\\${d ?? ''}`;
      i += 2;
    }
  }
  throw new Error('引号不成对');
}

// Options that take a value, by every name they go by. Their values are read even when
// nothing is done with them, so that they are not mistaken for the URL.
const VALUE_OPTIONS = new Map(Object.entries({
  '-X': 'method', '--request': 'method',
  '-H': 'header', '--header': 'header',
  '-d': 'data', '--data': 'data', '--data-ascii': 'data', '--data-binary': 'data-binary',
  '--data-raw': 'data-raw', '--data-urlencode': 'data-urlencode', '--json': 'json',
  '-F': 'form', '--form': 'form', '--form-string': 'form-string',
  '-b': 'cookie', '--cookie': 'cookie',
  '-u': 'user', '--user': 'user', '-A': 'agent', '--user-agent': 'agent', '-e': 'referer', '--referer': 'referer',
  '--oauth2-bearer': 'bearer', '--url': 'url',
}));
const IGNORED_VALUE_OPTIONS = new Set(['-o', '--output', '-m', '--max-time', '--connect-timeout', '-x', '--proxy',
  '-w', '--write-out', '--retry', '--retry-delay', '--retry-max-time', '-T', '--upload-file', '--cacert', '--capath',
  '--cert', '-E', '--key', '--cert-type', '--key-type', '-c', '--cookie-jar', '-r', '--range', '--resolve',
  '--connect-to', '--limit-rate', '--max-redirs', '-U', '--proxy-user', '--interface', '-K', '--config', '-y',
  '--speed-time', '-Y', '--speed-limit', '-z', '--time-cond', '--trace', '--trace-ascii', '--stderr',
  '--dns-servers', '--unix-socket', '--abstract-unix-socket', '-Q', '--quote', '-t', '--telnet-option',
  '--ciphers', '--tls-max', '--variable', '--expand-url', '--proto', '--proto-redir', '--local-port',
  '--keepalive-time', '--happy-eyeballs-timeout-ms', '--noproxy', '--preproxy', '-D', '--dump-header',
  '--output-dir', '--create-file-mode', '--aws-sigv4', '--pinnedpubkey', '--crlfile', '--egd-file',
  '--random-file', '--hostpubmd5', '--pubkey', '--netrc-file', '--mail-from', '--mail-rcpt', '--mail-auth',
  '--login-options', '--sasl-authzid', '--service-name', '--socks4', '--socks4a', '--socks5', '--socks5-hostname',
  '--proxy-header', '--request-target', '--doh-url', '--etag-save', '--etag-compare', '--hsts', '--alt-svc',
  '--ech', '--ipfs-gateway', '--ftp-port', '-P', '--krb', '--delegation', '--max-filesize', '--parallel-max',
  '--rate']);
const SHORT_WITH_VALUE = new Set([...VALUE_OPTIONS.keys(), ...IGNORED_VALUE_OPTIONS]
  .filter((o) => /^-[A-Za-z]$/.test(o)).map((o) => o[1]));

// A base64 of "user:password" for -u (text in UTF-8).
function basic(userPass) {
  const bytes = new TextEncoder().encode(userPass);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

function decodeFormPart(s) {
  try {
    return decodeURIComponent(s.replace(/\+/g, ' '));
  } catch {
    return s;
  }
}

// The request described by a curl command: {method, url, headers: [{name, value}],
// bodyType, body, formRows: [{key, type, value}], fileName}. Throws Error with the reason.
export function parseCurl(command) {
  const words = shellWords(command);
  if (words.length && /^curl(\.exe)?$/i.test(words[0].split(/[\\/]/).pop())) words.shift();
  if (!words.length) throw new Error('命令为空');

  let method = '';
  let url = '';
  let get = false;
  const headers = [];
  const data = [];
  let dataFile = '';
  const formRows = [];
  const positional = [];
  const setHeader = (name, value) => {
    const i = headers.findIndex((h) => h.name.toLowerCase() === name.toLowerCase());
    if (i >= 0) headers[i] = { name, value };
    else headers.push({ name, value });
  };
  const apply = (kind, value) => {
    switch (kind) {
      case 'method':
        method = value.toUpperCase();
        break;
      case 'header': {
        const colon = value.indexOf(':');
        if (colon > 0 && value.slice(0, colon).trim()) setHeader(value.slice(0, colon).trim(), value.slice(colon + 1).trim());
        break;
      }
      case 'data':
      case 'data-binary':
        // "@name" reads a file: the request body becomes that file.
        if (value.startsWith('@') && value.length > 1) dataFile = value.slice(1);
        else data.push(value);
        break;
      case 'data-raw':
        data.push(value);
        break;
      case 'data-urlencode': {
        const eq = value.indexOf('=');
        data.push(eq < 0 ? encodeURIComponent(value) : `${value.slice(0, eq + 1)}${encodeURIComponent(value.slice(eq + 1))}`);
        break;
      }
      case 'json':
        data.push(value);
        setHeader('Content-Type', 'application/json');
        setHeader('Accept', 'application/json');
        break;
      case 'form':
      case 'form-string': {
        const eq = value.indexOf('=');
        if (eq <= 0) throw new Error(`无法识别的表单字段: ${value}`);
        const key = value.slice(0, eq);
        const v = value.slice(eq + 1);
        if (kind === 'form' && v.startsWith('@')) formRows.push({ key, type: 'file', value: v.slice(1).split(';')[0] });
        else formRows.push({ key, type: 'text', value: v });
        break;
      }
      case 'cookie':
        if (value.includes('=')) setHeader('Cookie', value);
        break;
      case 'user':
        setHeader('Authorization', `Basic ${basic(value)}`);
        break;
      case 'bearer':
        setHeader('Authorization', `Bearer ${value}`);
        break;
      case 'agent':
        setHeader('User-Agent', value);
        break;
      case 'referer':
        setHeader('Referer', value.replace(/;auto$/, ''));
        break;
      case 'url':
        if (!url) url = value;
        break;
      default:
        break;
    }
  };

  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    const needValue = (name) => {
      if (i + 1 >= words.length) throw new Error(`选项 ${name} 缺少参数`);
      return words[++i];
    };
    if (w === '--') {
      positional.push(...words.slice(i + 1));
      break;
    }
    if (w.startsWith('--')) {
      if (VALUE_OPTIONS.has(w)) apply(VALUE_OPTIONS.get(w), needValue(w));
      else if (IGNORED_VALUE_OPTIONS.has(w)) needValue(w);
      else if (w === '--head') method = method || 'HEAD';
      else if (w === '--get') get = true;
      continue;
    }
    if (w.startsWith('-') && w.length > 1) {
      // Short options may be grouped (-sSL) and take their value attached (-XPOST).
      for (let k = 1; k < w.length; k++) {
        const ch = w[k];
        if (SHORT_WITH_VALUE.has(ch)) {
          const rest = w.slice(k + 1);
          const value = rest || needValue(`-${ch}`);
          const kind = VALUE_OPTIONS.get(`-${ch}`);
          if (kind) apply(kind, value);
          break;
        }
        if (ch === 'I') method = method || 'HEAD';
        if (ch === 'G') get = true;
      }
      continue;
    }
    positional.push(w);
  }

  if (!url) {
    url = positional.find((p) => /^https?:\/\//i.test(p) || p.includes('/')) ?? positional[0] ?? '';
  }
  if (!url) throw new Error('未找到URL');

  let body = data.join('&');
  if (get && body) {
    url += (url.includes('?') ? '&' : '?') + body;
    body = '';
  }
  if (get) method = method || 'GET';

  let bodyType = 'none';
  const contentType = (headers.find((h) => h.name.toLowerCase() === 'content-type')?.value ?? '').toLowerCase();
  if (formRows.length) bodyType = 'formdata';
  else if (dataFile && !body) bodyType = 'binary';
  else if (body) {
    if (contentType.includes('application/json')) bodyType = 'json';
    else if (contentType.includes('application/x-www-form-urlencoded')) bodyType = 'form';
    else if (contentType.includes('text/')) bodyType = 'text';
    else {
      try {
        JSON.parse(body);
        bodyType = 'json';
      } catch {
        bodyType = 'text';
      }
    }
  }
  if (!method) method = body || formRows.length || dataFile ? 'POST' : 'GET';
  return { method, url, headers, bodyType, body, formRows, fileName: dataFile };
}

// A compose state for an imported command (the tab's hooks are kept by the caller).
export function curlToCompose(command) {
  const p = parseCurl(command);
  if (!METHODS.includes(p.method)) throw new Error(`不支持的请求方法: ${p.method}`);
  const c = newCompose(p.method);
  c.url = p.url;
  c.headers = p.headers.length ? p.headers.map((h) => ({ enabled: true, name: h.name, value: h.value, remark: '' })) : [newHeaderRow()];
  c.bodyType = p.bodyType;
  switch (p.bodyType) {
    case 'json':
    case 'text':
      c.bodies[p.bodyType] = [{ content: p.body, selected: true, remark: '' }];
      break;
    case 'form':
      c.bodies.form = fixSelection(p.body.split('&').filter(Boolean).map((pair) => {
        const eq = pair.indexOf('=');
        return { ...newFormRow(), name: decodeFormPart(eq < 0 ? pair : pair.slice(0, eq)), value: eq < 0 ? '' : decodeFormPart(pair.slice(eq + 1)) };
      }), 'form');
      break;
    case 'formdata':
      c.bodies.formdata = p.formRows.map((r) => ({ ...newFormDataRow(), key: r.key, type: r.type,
        value: r.type === 'file' ? '' : r.value, fileHint: r.type === 'file' ? r.value : '' }));
      break;
    case 'binary':
      c.bodies.binary = [{ fileName: p.fileName, file: null, selected: true, remark: '' }];
      break;
    default:
      break;
  }
  return c;
}
