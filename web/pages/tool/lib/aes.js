// AES in plain JavaScript with CBC (PKCS#7), CTR and GCM, for the key size the browser's own
// cryptography does not offer (192 bits in Chromium). 128- and 256-bit keys use crypto.subtle.
const SBOX = new Uint8Array(256);
const INV = new Uint8Array(256);
{
  // The S-box from the multiplicative inverse in GF(2^8) and the affine map.
  let p = 1, q = 1;
  do {
    p = p ^ ((p << 1) & 0xff) ^ (p & 0x80 ? 0x1b : 0);
    q ^= q << 1;
    q ^= q << 2;
    q ^= q << 4;
    q &= 0xff;
    if (q & 0x80) q ^= 0x09;
    const x = q ^ ((q << 1) | (q >> 7)) ^ ((q << 2) | (q >> 6)) ^ ((q << 3) | (q >> 5)) ^ ((q << 4) | (q >> 4));
    SBOX[p] = (x ^ 0x63) & 0xff;
  } while (p !== 1);
  SBOX[0] = 0x63;
  for (let i = 0; i < 256; i++) INV[SBOX[i]] = i;
}
const xt = (b) => ((b << 1) ^ (b & 0x80 ? 0x1b : 0)) & 0xff;
function mul(a, b) {
  let r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xt(a);
    b >>= 1;
  }
  return r;
}

function expandKey(key) {
  const nk = key.length / 4;
  if (![4, 6, 8].includes(nk)) throw new Error('AES密钥长度必须为16、24或32字节');
  const rounds = nk + 6;
  const w = new Uint8Array(16 * (rounds + 1));
  w.set(key);
  let rcon = 1;
  for (let i = nk; i < 4 * (rounds + 1); i++) {
    let t = w.slice(4 * (i - 1), 4 * i);
    if (i % nk === 0) {
      t = Uint8Array.of(SBOX[t[1]] ^ rcon, SBOX[t[2]], SBOX[t[3]], SBOX[t[0]]);
      rcon = xt(rcon);
    } else if (nk > 6 && i % nk === 4) {
      t = t.map((b) => SBOX[b]);
    }
    for (let j = 0; j < 4; j++) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
  }
  return { w, rounds };
}

function encryptBlock(ks, input) {
  const { w, rounds } = ks;
  const s = new Uint8Array(16);
  for (let i = 0; i < 16; i++) s[i] = input[i] ^ w[i];
  const t = new Uint8Array(16);
  for (let r = 1; r <= rounds; r++) {
    // SubBytes and ShiftRows together.
    for (let c = 0; c < 4; c++) for (let row = 0; row < 4; row++) t[4 * c + row] = SBOX[s[4 * ((c + row) % 4) + row]];
    if (r !== rounds) {
      for (let c = 0; c < 4; c++) {
        const [a, b, d, e] = [t[4 * c], t[4 * c + 1], t[4 * c + 2], t[4 * c + 3]];
        s[4 * c] = xt(a) ^ xt(b) ^ b ^ d ^ e;
        s[4 * c + 1] = a ^ xt(b) ^ xt(d) ^ d ^ e;
        s[4 * c + 2] = a ^ b ^ xt(d) ^ xt(e) ^ e;
        s[4 * c + 3] = xt(a) ^ a ^ b ^ d ^ xt(e);
      }
    } else {
      s.set(t);
    }
    for (let i = 0; i < 16; i++) s[i] ^= w[16 * r + i];
  }
  return s;
}

function decryptBlock(ks, input) {
  const { w, rounds } = ks;
  const s = new Uint8Array(16);
  for (let i = 0; i < 16; i++) s[i] = input[i] ^ w[16 * rounds + i];
  const t = new Uint8Array(16);
  for (let r = rounds - 1; r >= 0; r--) {
    for (let c = 0; c < 4; c++) for (let row = 0; row < 4; row++) t[4 * ((c + row) % 4) + row] = INV[s[4 * c + row]];
    for (let i = 0; i < 16; i++) t[i] ^= w[16 * r + i];
    if (r !== 0) {
      for (let c = 0; c < 4; c++) {
        const [a, b, d, e] = [t[4 * c], t[4 * c + 1], t[4 * c + 2], t[4 * c + 3]];
        s[4 * c] = mul(a, 14) ^ mul(b, 11) ^ mul(d, 13) ^ mul(e, 9);
        s[4 * c + 1] = mul(a, 9) ^ mul(b, 14) ^ mul(d, 11) ^ mul(e, 13);
        s[4 * c + 2] = mul(a, 13) ^ mul(b, 9) ^ mul(d, 14) ^ mul(e, 11);
        s[4 * c + 3] = mul(a, 11) ^ mul(b, 13) ^ mul(d, 9) ^ mul(e, 14);
      }
    } else {
      s.set(t);
    }
  }
  return s;
}

export function cbcEncrypt(key, iv, data) {
  const ks = expandKey(key);
  const pad = 16 - (data.length % 16);
  const out = new Uint8Array(data.length + pad);
  out.set(data);
  out.fill(pad, data.length);
  let prev = iv;
  for (let i = 0; i < out.length; i += 16) {
    const block = out.subarray(i, i + 16);
    for (let j = 0; j < 16; j++) block[j] ^= prev[j];
    const c = encryptBlock(ks, block);
    block.set(c);
    prev = c;
  }
  return out;
}

export function cbcDecrypt(key, iv, data) {
  if (data.length === 0 || data.length % 16) throw new Error('密文长度不是16的倍数');
  const ks = expandKey(key);
  const out = new Uint8Array(data.length);
  let prev = iv;
  for (let i = 0; i < data.length; i += 16) {
    const block = data.subarray(i, i + 16);
    const p = decryptBlock(ks, block);
    for (let j = 0; j < 16; j++) out[i + j] = p[j] ^ prev[j];
    prev = block;
  }
  const pad = out[out.length - 1];
  if (pad < 1 || pad > 16) throw new Error('填充错误');
  for (let i = out.length - pad; i < out.length; i++) if (out[i] !== pad) throw new Error('填充错误');
  return out.slice(0, out.length - pad);
}

// CTR with the rightmost 64 bits of the counter block as the counter (wrapping within them).
export function ctrCrypt(key, counter, data) {
  const ks = expandKey(key);
  const ctr = Uint8Array.from(counter);
  const out = new Uint8Array(data.length);
  for (let i = 0; i < data.length; i += 16) {
    const k = encryptBlock(ks, ctr);
    for (let j = 0; j < 16 && i + j < data.length; j++) out[i + j] = data[i + j] ^ k[j];
    for (let j = 15; j >= 8; j--) if (++ctr[j] !== 256) break; else ctr[j] = 0;
  }
  return out;
}

// GHASH multiplication in GF(2^128) on four 32-bit words, most significant first.
function gmul(x, y) {
  const z = [0, 0, 0, 0];
  const v = y.slice();
  for (let i = 0; i < 128; i++) {
    if ((x[i >>> 5] >>> (31 - (i & 31))) & 1) for (let k = 0; k < 4; k++) z[k] ^= v[k];
    const lsb = v[3] & 1;
    v[3] = (v[3] >>> 1) | ((v[2] & 1) << 31);
    v[2] = (v[2] >>> 1) | ((v[1] & 1) << 31);
    v[1] = (v[1] >>> 1) | ((v[0] & 1) << 31);
    v[0] >>>= 1;
    if (lsb) v[0] ^= 0xe1000000;
  }
  return z.map((n) => n >>> 0);
}
const words = (b, o = 0) => [0, 1, 2, 3].map((i) => ((b[o + 4 * i] << 24) | (b[o + 4 * i + 1] << 16) | (b[o + 4 * i + 2] << 8) | b[o + 4 * i + 3]) >>> 0);

function ghash(h, aad, data) {
  let y = [0, 0, 0, 0];
  const feed = (bytes) => {
    for (let i = 0; i < bytes.length; i += 16) {
      const block = new Uint8Array(16);
      block.set(bytes.subarray(i, i + 16));
      const wds = words(block);
      y = gmul(y.map((v, k) => (v ^ wds[k]) >>> 0), h);
    }
  };
  feed(aad);
  feed(data);
  const lens = new Uint8Array(16);
  const dv = new DataView(lens.buffer);
  dv.setUint32(4, (aad.length * 8) >>> 0);
  dv.setUint32(12, (data.length * 8) >>> 0);
  dv.setUint32(8, Math.floor((data.length * 8) / 2 ** 32));
  const wds = words(lens);
  y = gmul(y.map((v, k) => (v ^ wds[k]) >>> 0), h);
  const out = new Uint8Array(16);
  const odv = new DataView(out.buffer);
  y.forEach((v, k) => odv.setUint32(4 * k, v));
  return out;
}

function gcmParts(key, iv) {
  if (iv.length !== 12) throw new Error('GCM的IV必须为12字节');
  const ks = expandKey(key);
  const h = words(encryptBlock(ks, new Uint8Array(16)));
  const j0 = new Uint8Array(16);
  j0.set(iv);
  j0[15] = 1;
  return { ks, h, j0 };
}

function gcmCtr(ks, j0, data) {
  const out = new Uint8Array(data.length);
  const ctr = Uint8Array.from(j0);
  for (let i = 0; i < data.length; i += 16) {
    // 32-bit counter after the IV.
    for (let j = 15; j >= 12; j--) if (++ctr[j] !== 256) break; else ctr[j] = 0;
    const k = encryptBlock(ks, ctr);
    for (let j = 0; j < 16 && i + j < data.length; j++) out[i + j] = data[i + j] ^ k[j];
  }
  return out;
}

// Ciphertext followed by the 16-byte tag, as crypto.subtle writes it.
export function gcmEncrypt(key, iv, data, aad = new Uint8Array(0)) {
  const { ks, h, j0 } = gcmParts(key, iv);
  const c = gcmCtr(ks, j0, data);
  const s = ghash(h, aad, c);
  const e = encryptBlock(ks, j0);
  const out = new Uint8Array(c.length + 16);
  out.set(c);
  for (let i = 0; i < 16; i++) out[c.length + i] = s[i] ^ e[i];
  return out;
}

export function gcmDecrypt(key, iv, data, aad = new Uint8Array(0)) {
  if (data.length < 16) throw new Error('密文太短');
  const { ks, h, j0 } = gcmParts(key, iv);
  const c = data.subarray(0, data.length - 16);
  const tag = data.subarray(data.length - 16);
  const s = ghash(h, aad, c);
  const e = encryptBlock(ks, j0);
  let diff = 0;
  for (let i = 0; i < 16; i++) diff |= tag[i] ^ s[i] ^ e[i];
  if (diff) throw new Error('认证标签不匹配');
  return gcmCtr(ks, j0, c);
}
