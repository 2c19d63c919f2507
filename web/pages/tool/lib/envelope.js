// Password encryption with a self-describing envelope:
//   [0] algorithm (0 AES-GCM, 1 AES-CBC, 2 AES-CTR)  [1] key length in bytes (16, 24, 32)
//   [2..18) salt  [18..) IV (12 bytes for AES-GCM) or counter block (16 bytes)  then ciphertext
//   (for AES-GCM with its 16-byte tag at the end).
// The key is PBKDF2-HMAC-SHA-256 of the password, 100000 iterations, over the salt.
import { concatBytes, randomBytes, utf8 } from './bytes.js';
import { cbcDecrypt, cbcEncrypt, ctrCrypt, gcmDecrypt, gcmEncrypt } from './aes.js';

export const ALGORITHMS = ['AES-GCM', 'AES-CBC', 'AES-CTR'];
export const PBKDF2_ITERATIONS = 100000;
const SALT = 16;
const ivLength = (alg) => (alg === 0 ? 12 : 16);

export async function deriveKeyBytes(password, salt, keyBytes) {
  const base = await crypto.subtle.importKey('raw', utf8(password), 'PBKDF2', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ITERATIONS }, base, keyBytes * 8);
  return new Uint8Array(bits);
}

function params(alg, iv) {
  if (alg === 0) return { name: 'AES-GCM', iv };
  if (alg === 1) return { name: 'AES-CBC', iv };
  return { name: 'AES-CTR', counter: iv, length: 64 };
}

// The browser's AES where it has the key size, the page's own otherwise (192 bits).
async function aes(direction, alg, key, iv, data) {
  if (key.length !== 24) {
    try {
      const k = await crypto.subtle.importKey('raw', key, ALGORITHMS[alg], false, [direction]);
      return new Uint8Array(await crypto.subtle[direction](params(alg, iv), k, data));
    } catch (e) {
      if (e && e.name === 'OperationError' && direction === 'decrypt') throw new Error('解密失败: 密码错误或数据已损坏');
      throw e;
    }
  }
  try {
    if (alg === 0) return direction === 'encrypt' ? gcmEncrypt(key, iv, data) : gcmDecrypt(key, iv, data);
    if (alg === 1) return direction === 'encrypt' ? cbcEncrypt(key, iv, data) : cbcDecrypt(key, iv, data);
    return ctrCrypt(key, iv, data);
  } catch (e) {
    if (direction === 'decrypt') throw new Error('解密失败: 密码错误或数据已损坏');
    throw e;
  }
}

export async function encryptEnvelope(data, password, { algorithm = 0, keyBits = 256 } = {}) {
  if (!password) throw new Error('请输入密码');
  if (![0, 1, 2].includes(algorithm)) throw new Error('不支持的算法');
  if (![128, 192, 256].includes(keyBits)) throw new Error('密钥长度必须为128、192或256位');
  const salt = randomBytes(SALT);
  const iv = randomBytes(ivLength(algorithm));
  const key = await deriveKeyBytes(password, salt, keyBits / 8);
  const ct = await aes('encrypt', algorithm, key, iv, data);
  return concatBytes(Uint8Array.of(algorithm, keyBits / 8), salt, iv, ct);
}

// The envelope's settings, or an error in words when it cannot be one.
export function readEnvelope(bytes) {
  if (bytes.length < 2) throw new Error('数据太短: 不是有效的加密数据');
  const algorithm = bytes[0];
  const keyBytes = bytes[1];
  if (algorithm > 2) throw new Error(`未知的算法标识: ${algorithm}`);
  const head = 2 + SALT + ivLength(algorithm);
  const minBody = algorithm === 2 ? 0 : 16;  // the GCM tag, or one CBC block
  if (bytes.length < head + minBody) throw new Error('数据太短: 不是有效的加密数据');
  if (![16, 24, 32].includes(keyBytes)) throw new Error(`无效的密钥长度: ${keyBytes}字节`);
  return {
    algorithm,
    keyBytes,
    salt: bytes.subarray(2, 2 + SALT),
    iv: bytes.subarray(2 + SALT, head),
    ciphertext: bytes.subarray(head),
  };
}

export async function decryptEnvelope(bytes, password) {
  if (!password) throw new Error('请输入密码');
  const e = readEnvelope(bytes);
  const key = await deriveKeyBytes(password, e.salt, e.keyBytes);
  return aes('decrypt', e.algorithm, key, e.iv, e.ciphertext);
}
