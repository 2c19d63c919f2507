// Small text helpers of the response view: event-stream lines, file names, sizes, times.

// Reads an event stream shown as plain text: feed chunks of text, get back the lines to
// show. For each non-empty line (trimmed) the text after "data:" (trimmed) is shown when not
// empty, any other line as it is. A line is complete at its line break; `end()` flushes the
// last one.
export function createSseTextReader() {
  let carry = '';
  const take = (line, out) => {
    const t = line.trim();
    if (!t) return;
    if (t.startsWith('data:')) {
      const d = t.slice(5).trim();
      if (d) out.push(d);
    } else {
      out.push(t);
    }
  };
  return {
    push(chunk) {
      const out = [];
      const parts = (carry + chunk).split(/\r\n|\r|\n/);
      carry = parts.pop();
      for (const p of parts) take(p, out);
      return out;
    },
    end() {
      const out = [];
      take(carry, out);
      carry = '';
      return out;
    },
  };
}

// The file name a download is saved under: the Content-Disposition filename (quotes
// removed, percent-decoded; filename* preferred) or "downloaded_file." and the subtype.
export function downloadFileName(disposition, contentType) {
  const d = String(disposition || '');
  let name = '';
  const star = /filename\*\s*=\s*([^;]+)/i.exec(d);
  if (star) {
    const v = star[1].trim().replace(/^"|"$/g, '');
    const m = /^[^']*'[^']*'(.*)$/.exec(v);
    name = decodePercent(m ? m[1] : v);
  }
  if (!name) {
    const plain = /filename\s*=\s*("([^"]*)"|[^;]*)/i.exec(d);
    if (plain) name = decodePercent((plain[2] ?? plain[1]).trim().replace(/^"|"$/g, ''));
  }
  // Only the last path element: a name must not steer the file into another folder.
  name = name.split(/[\\/]/).pop().trim();
  if (name && name !== '.' && name !== '..') return name;
  const type = String(contentType || '').split(';')[0].trim();
  const sub = type.includes('/') ? type.split('/')[1].trim() : '';
  const ext = sub.replace(/[^A-Za-z0-9.+-]/g, '') || 'txt';
  return `downloaded_file.${ext}`;
}

function decodePercent(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export const formatKb = (bytes) => `${(bytes / 1024).toFixed(2)} KB`;

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

const two = (n) => String(n).padStart(2, '0');
// 24-hour clock time of a date, HH:MM:SS.
export const clockTime = (d = new Date()) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

export function localDateTime(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso ?? '');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clockTime(d)}`;
}

// Standard Base64 (white space ignored) to bytes; throws on anything else.
export function base64ToBytes(text) {
  const s = String(text).replace(/\s+/g, '');
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(s) || s.length % 4 === 1) throw new Error('Base64解码失败');
  const bin = atob(s.length % 4 ? s + '='.repeat(4 - (s.length % 4)) : s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Content types whose body is not read as text.
const BINARY_TYPES = ['application/octet-stream', 'application/pdf', 'image/', 'audio/', 'video/', 'application/zip', 'application/x-rar'];
export const isBinaryType = (contentType) => BINARY_TYPES.some((t) => String(contentType || '').toLowerCase().includes(t));

// Rows of the headers table from a map of header name to values.
export function headerMapRows(map) {
  if (!map || typeof map !== 'object') return [];
  return Object.entries(map).map(([k, v]) => [k, Array.isArray(v) ? v.join(', ') : String(v)]);
}
