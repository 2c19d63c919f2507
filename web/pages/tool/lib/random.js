// Random identifiers and tokens from the browser's random source.
export const UPPER = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
export const LOWER = 'abcdefghijklmnopqrstuvwxyz';
export const DIGITS = '0123456789';
export const SYMBOLS = '!@#$%^&*()-_=+[]{}|;:,.<>?/~';

export function uuid4() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function uuidList(count) {
  const n = Number(count);
  if (!Number.isInteger(n) || n < 1 || n > 100) throw new Error('数量必须在1到100之间');
  return Array.from({ length: n }, uuid4);
}

// Each character: a 32-bit random number modulo the size of the chosen set.
export function randomToken(length, { upper = true, lower = true, digits = true, symbols = false } = {}) {
  const set = (upper ? UPPER : '') + (lower ? LOWER : '') + (digits ? DIGITS : '') + (symbols ? SYMBOLS : '');
  if (!set) throw new Error('请至少选择一种字符类型');
  const n = Number(length);
  if (!Number.isInteger(n) || n < 1 || n > 2048) throw new Error('长度必须在1到2048之间');
  const r = crypto.getRandomValues(new Uint32Array(n));
  let out = '';
  for (let i = 0; i < n; i++) out += set[r[i] % set.length];
  return out;
}
