// Byte helpers: UTF-8, standard and URL-safe base64 (strict decoding), hex.
const enc = new TextEncoder();

export const utf8 = (s) => enc.encode(s);

// Decodes UTF-8; invalid sequences are an error rather than silent replacement characters.
export function fromUtf8(bytes) {
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

const CHUNK = 0x8000;

export function toBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += CHUNK) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
  return btoa(bin);
}

// Standard base64; blanks and line breaks are ignored, anything else that is not base64 is
// an error naming what is wrong.
export function fromBase64(text) {
  const s = String(text).replace(/\s+/g, '');
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(s)) throw new Error('Base64格式错误: 含有非Base64字符');
  if (s.length % 4 === 1) throw new Error('Base64格式错误: 长度不正确');
  let bin;
  try {
    bin = atob(s);
  } catch {
    throw new Error('Base64格式错误');
  }
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Base64url without padding (as in JWTs); padding is tolerated on input.
export function fromBase64Url(text) {
  const s = String(text).replace(/=+$/, '');
  if (!/^[A-Za-z0-9_-]*$/.test(s)) throw new Error('Base64URL格式错误: 含有非法字符');
  return fromBase64(s.replace(/-/g, '+').replace(/_/g, '/'));
}

export function toHex(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

export function fromHex(text) {
  const s = String(text).replace(/\s+/g, '').replace(/^0x/i, '');
  if (s.length % 2 || !/^[0-9a-fA-F]*$/.test(s)) throw new Error('十六进制格式错误');
  const out = new Uint8Array(s.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(s.substr(i * 2, 2), 16);
  return out;
}

export function concatBytes(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function randomBytes(n) {
  return crypto.getRandomValues(new Uint8Array(n));
}
