// The cryptography tab: hashes, password encryption, RSA-OAEP, HMAC, signatures, key
// agreement and key derivation, all with the browser's own cryptography.
import { fromBase64, fromHex, fromUtf8, randomBytes, toBase64, toHex, utf8 } from '../lib/bytes.js';
import { action, card, download, h, labelled, output, readFileBytes, requireSubtle, row, select } from '../lib/dom.js';
import { ALGORITHMS, decryptEnvelope, encryptEnvelope } from '../lib/envelope.js';
import { fromPem, toPem } from '../lib/pem.js';

const area = (id, placeholder, rows = 4) => h('textarea', { id, placeholder, rows, spellcheck: false });
const subtle = () => {
  requireSubtle();
  return crypto.subtle;
};

// A key from PEM, with the reason in words when it is not one.
async function importPem(pem, kind, algorithm, usages) {
  const label = kind === 'spki' ? 'PUBLIC KEY' : 'PRIVATE KEY';
  const der = fromPem(pem, label);
  try {
    return await subtle().importKey(kind, der, algorithm, true, usages);
  } catch (e) {
    const what = kind === 'spki' ? '公钥' : '私钥';
    throw new Error(`${what}无效: 不是${algorithm.name}${algorithm.namedCurve ? ` ${algorithm.namedCurve}` : ''}可用的${kind === 'spki' ? 'SPKI' : 'PKCS#8'}密钥 (${e.message})`);
  }
}

async function exportPair(pair) {
  const s = subtle();
  return {
    publicPem: toPem(await s.exportKey('spki', pair.publicKey), 'PUBLIC KEY'),
    privatePem: toPem(await s.exportKey('pkcs8', pair.privateKey), 'PRIVATE KEY'),
  };
}

function hashCard() {
  const text = area('hash-input', '要计算摘要的文本');
  const file = h('input', { id: 'hash-file', type: 'file' });
  const alg = select('hash-alg', [['SHA-256', 'SHA-256'], ['SHA-1', 'SHA-1'], ['SHA-384', 'SHA-384'], ['SHA-512', 'SHA-512']], 'SHA-256');
  const out = output('hash-out', { rows: 2 });
  const digest = async (bytes) => out.set(toHex(new Uint8Array(await subtle().digest(alg.value, bytes))));
  return card('哈希', text, row(alg, action('计算文本', out, () => digest(utf8(text.value)), { id: 'hash-run' }), file,
    action('计算文件', out, async () => {
      if (!file.files[0]) throw new Error('请选择文件');
      await digest(await readFileBytes(file.files[0]));
    }, { id: 'hash-file-run' })), out.el);
}

function symmetricCard() {
  const text = area('sym-input', '明文, 或要解密的Base64密文');
  const password = h('input', { id: 'sym-password', type: 'password', placeholder: '密码', autocomplete: 'off' });
  const alg = select('sym-alg', ALGORITHMS.map((a, i) => [i, a]), 0);
  const bits = select('sym-bits', [[128, '128位'], [192, '192位'], [256, '256位']], 256);
  const file = h('input', { id: 'sym-file', type: 'file' });
  const out = output('sym-out', { rows: 5 });
  const settings = () => ({ algorithm: Number(alg.value), keyBits: Number(bits.value) });
  const encryptText = async () => {
    if (!text.value) throw new Error('请输入要加密的文本');
    out.set(toBase64(await encryptEnvelope(utf8(text.value), password.value, settings())));
    out.note(`${ALGORITHMS[settings().algorithm]}, ${settings().keyBits}位密钥, PBKDF2-SHA256 100000次迭代`);
  };
  const decryptText = async () => {
    if (!text.value.trim()) throw new Error('请输入要解密的Base64密文');
    const plain = await decryptEnvelope(fromBase64(text.value), password.value);
    try {
      out.set(fromUtf8(plain));
    } catch {
      throw new Error('解密失败: 密码错误或数据已损坏 (结果不是有效的文本)');
    }
  };
  const needFile = () => {
    if (!file.files[0]) throw new Error('请选择文件');
    return file.files[0];
  };
  const encryptFile = async () => {
    const f = needFile();
    const bytes = await encryptEnvelope(await readFileBytes(f), password.value, settings());
    download(bytes, `${f.name}.enc`);
    out.set(`已加密 ${f.name}: ${bytes.length} 字节`);
  };
  const decryptFile = async () => {
    const f = needFile();
    const bytes = await decryptEnvelope(await readFileBytes(f), password.value);
    download(bytes, f.name.replace(/\.enc$/, '') || 'decrypted.bin');
    out.set(`已解密 ${f.name}: ${bytes.length} 字节`);
  };
  return card('对称加密 (密码)', text, row(labelled('密码', password), labelled('算法', alg), labelled('密钥长度', bits)),
    row(action('加密文本', out, encryptText, { id: 'sym-encrypt' }), action('解密文本', out, decryptText, { id: 'sym-decrypt' }),
      file, action('加密文件', out, encryptFile, { id: 'sym-encrypt-file' }), action('解密文件', out, decryptFile, { id: 'sym-decrypt-file' })),
    h('p', { class: 'hint', text: '解密时算法和密钥长度从密文头读取。AES-CTR 不含完整性校验, 密码错误时文件解密无法察觉。' }),
    out.el);
}

const OAEP = { name: 'RSA-OAEP', hash: 'SHA-256' };

function rsaCard() {
  const size = select('rsa-bits', [[2048, '2048位'], [4096, '4096位']], 2048);
  const pub = area('rsa-public', '公钥 PEM (SPKI)', 5);
  const priv = area('rsa-private', '私钥 PEM (PKCS#8)', 5);
  const text = area('rsa-input', '明文, 或要解密的Base64密文', 3);
  const file = h('input', { id: 'rsa-file', type: 'file' });
  const out = output('rsa-out', { rows: 4 });
  const generate = async () => {
    const pair = await subtle().generateKey({ ...OAEP, modulusLength: Number(size.value), publicExponent: Uint8Array.of(1, 0, 1) }, true, ['encrypt', 'decrypt']);
    const p = await exportPair(pair);
    pub.value = p.publicPem;
    priv.value = p.privatePem;
    out.set('');
    out.note('已生成密钥对');
  };
  const encrypt = async (bytes) => {
    const key = await importPem(pub.value, 'spki', OAEP, ['encrypt']);
    // OAEP with SHA-256 takes at most the modulus size minus 2 × 32 + 2 bytes.
    const max = key.algorithm.modulusLength / 8 - 66;
    if (bytes.length > max) throw new Error(`数据过长: RSA-OAEP(SHA-256) ${key.algorithm.modulusLength}位密钥最多加密 ${max} 字节, 当前 ${bytes.length} 字节`);
    out.set(toBase64(new Uint8Array(await subtle().encrypt(OAEP, key, bytes))));
  };
  const decrypt = async () => {
    const key = await importPem(priv.value, 'pkcs8', OAEP, ['decrypt']);
    if (!text.value.trim()) throw new Error('请输入要解密的Base64密文');
    let plain;
    try {
      plain = new Uint8Array(await subtle().decrypt(OAEP, key, fromBase64(text.value)));
    } catch (e) {
      if (e.message.startsWith('Base64')) throw e;
      throw new Error('解密失败: 私钥不匹配或密文已损坏');
    }
    try {
      out.set(fromUtf8(plain));
    } catch {
      out.set(toBase64(plain));
      out.note('结果不是文本, 以Base64显示');
    }
  };
  return card('RSA-OAEP (SHA-256)', row(size, action('生成密钥对', out, generate, { id: 'rsa-generate' })),
    row(pub, priv), text,
    row(action('公钥加密文本', out, () => {
      if (!text.value) throw new Error('请输入要加密的文本');
      return encrypt(utf8(text.value));
    }, { id: 'rsa-encrypt' }), file, action('公钥加密文件', out, async () => {
      if (!file.files[0]) throw new Error('请选择文件');
      await encrypt(await readFileBytes(file.files[0]));
    }, { id: 'rsa-encrypt-file' }), action('私钥解密', out, decrypt, { id: 'rsa-decrypt' })), out.el);
}

function hmacCard() {
  const msg = area('hmac-input', '消息', 3);
  const key = h('input', { id: 'hmac-key', placeholder: '密钥(文本)' });
  const alg = select('hmac-alg', [['SHA-256', 'HMAC-SHA256'], ['SHA-384', 'HMAC-SHA384'], ['SHA-512', 'HMAC-SHA512']], 'SHA-256');
  const expect = h('input', { id: 'hmac-expected', placeholder: '要验证的HMAC(十六进制)' });
  const out = output('hmac-out', { rows: 2 });
  const compute = async () => {
    if (!key.value) throw new Error('请输入密钥');
    const k = await subtle().importKey('raw', utf8(key.value), { name: 'HMAC', hash: alg.value }, false, ['sign']);
    return toHex(new Uint8Array(await subtle().sign('HMAC', k, utf8(msg.value))));
  };
  return card('HMAC', msg, row(labelled('密钥', key), alg, action('计算', out, async () => out.set(await compute()), { id: 'hmac-run' })),
    row(expect, action('验证', out, async () => {
      const want = expect.value.trim().toLowerCase();
      if (!want) throw new Error('请输入要验证的HMAC');
      fromHex(want);
      const got = await compute();
      out.set(got);
      if (got !== want) throw new Error('验证失败: HMAC不匹配');
      out.note('验证通过: HMAC匹配');
    }, { id: 'hmac-verify' })), out.el);
}

export const SIGNERS = {
  'RSA-PSS': {
    gen: { name: 'RSA-PSS', modulusLength: 2048, publicExponent: Uint8Array.of(1, 0, 1), hash: 'SHA-256' },
    key: { name: 'RSA-PSS', hash: 'SHA-256' },
    sign: { name: 'RSA-PSS', saltLength: 32 },
  },
  'RSASSA-PKCS1-v1_5': {
    gen: { name: 'RSASSA-PKCS1-v1_5', modulusLength: 2048, publicExponent: Uint8Array.of(1, 0, 1), hash: 'SHA-256' },
    key: { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' },
    sign: { name: 'RSASSA-PKCS1-v1_5' },
  },
  ECDSA: {
    gen: { name: 'ECDSA', namedCurve: 'P-256' },
    key: { name: 'ECDSA', namedCurve: 'P-256' },
    sign: { name: 'ECDSA', hash: 'SHA-256' },
  },
  Ed25519: { gen: { name: 'Ed25519' }, key: { name: 'Ed25519' }, sign: { name: 'Ed25519' } },
};

function signCard() {
  const kind = select('sig-alg', Object.keys(SIGNERS).map((k) => [k, k === 'ECDSA' ? 'ECDSA (P-256)' : k]), 'RSA-PSS');
  const pub = area('sig-public', '公钥 PEM (SPKI)', 5);
  const priv = area('sig-private', '私钥 PEM (PKCS#8)', 5);
  const msg = area('sig-input', '要签名的消息', 3);
  const sig = h('input', { id: 'sig-value', placeholder: '签名(十六进制)' });
  const out = output('sig-out', { rows: 3 });
  const spec = () => SIGNERS[kind.value];
  const generate = async () => {
    const p = await exportPair(await subtle().generateKey(spec().gen, true, ['sign', 'verify']));
    pub.value = p.publicPem;
    priv.value = p.privatePem;
    out.set('');
    out.note(`已生成 ${kind.value} 密钥对`);
  };
  const sign = async () => {
    const key = await importPem(priv.value, 'pkcs8', spec().key, ['sign']);
    const s = toHex(new Uint8Array(await subtle().sign(spec().sign, key, utf8(msg.value))));
    sig.value = s;
    out.set(s);
  };
  const verify = async () => {
    const key = await importPem(pub.value, 'spki', spec().key, ['verify']);
    if (!sig.value.trim()) throw new Error('请输入签名');
    const ok = await subtle().verify(spec().sign, key, fromHex(sig.value), utf8(msg.value));
    if (!ok) throw new Error('验证失败: 签名无效');
    out.set('验证通过: 签名有效');
  };
  kind.addEventListener('change', () => {
    pub.value = '';
    priv.value = '';
    sig.value = '';
  });
  return card('数字签名', row(labelled('算法', kind), action('生成密钥对', out, generate, { id: 'sig-generate' })),
    row(pub, priv), msg, row(action('签名', out, sign, { id: 'sig-sign' }), sig, action('验证', out, verify, { id: 'sig-verify' })),
    h('p', { class: 'hint', text: 'RSA-PSS盐长32字节; ECDSA签名为 r||s 原始格式(IEEE P1363)。' }), out.el);
}

export const AGREEMENTS = {
  'P-256': { name: 'ECDH', namedCurve: 'P-256' },
  'P-384': { name: 'ECDH', namedCurve: 'P-384' },
  'P-521': { name: 'ECDH', namedCurve: 'P-521' },
  X25519: { name: 'X25519' },
};

function agreementCard() {
  const curve = select('ecdh-curve', Object.keys(AGREEMENTS).map((k) => [k, k === 'X25519' ? 'X25519' : `ECDH ${k}`]), 'P-256');
  const parties = ['a', 'b'].map((p) => ({
    name: p.toUpperCase(),
    pub: area(`ecdh-${p}-public`, `${p.toUpperCase()} 公钥 PEM`, 4),
    priv: area(`ecdh-${p}-private`, `${p.toUpperCase()} 私钥 PEM`, 4),
    out: output(`ecdh-${p}-secret`, { rows: 2 }),
  }));
  const alg = () => {
    const a = AGREEMENTS[curve.value];
    return a.name === 'ECDH' ? { name: 'ECDH', namedCurve: a.namedCurve } : { name: 'X25519' };
  };
  const generate = async (party) => {
    const p = await exportPair(await subtle().generateKey(alg(), true, ['deriveBits']));
    party.pub.value = p.publicPem;
    party.priv.value = p.privatePem;
    party.out.set('');
  };
  const derive = async (self, other) => {
    const priv = await importPem(self.priv.value, 'pkcs8', alg(), ['deriveBits']);
    const pub = await importPem(other.pub.value, 'spki', alg(), []);
    const bits = await subtle().deriveBits({ name: alg().name, public: pub }, priv, null);
    self.out.set(toHex(new Uint8Array(bits)));
    const [a, b] = parties.map((p) => p.out.value);
    if (a && b) self.out.note(a === b ? '双方共享密钥一致' : '双方共享密钥不一致');
  };
  curve.addEventListener('change', () => parties.forEach((p) => { p.pub.value = ''; p.priv.value = ''; p.out.set(''); }));
  const [A, B] = parties;
  return card('密钥协商', row(labelled('曲线', curve)),
    ...parties.map((p, i) => h('div', { class: 'party' }, h('h4', { text: `参与方 ${p.name}` }),
      row(action(`生成 ${p.name} 密钥对`, p.out, () => generate(p), { id: `ecdh-${p.name.toLowerCase()}-generate` }),
        action(`${p.name} 计算共享密钥 (用对方公钥)`, p.out, () => (i === 0 ? derive(A, B) : derive(B, A)), { id: `ecdh-${p.name.toLowerCase()}-derive` })),
      row(p.pub, p.priv), p.out.el)));
}

export async function deriveKey(kind, input, salt, bits) {
  const s = subtle();
  const base = await s.importKey('raw', utf8(input), kind, false, ['deriveBits']);
  const params = kind === 'PBKDF2'
    ? { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 100000 }
    : { name: 'HKDF', hash: 'SHA-256', salt, info: new Uint8Array(0) };
  return new Uint8Array(await s.deriveBits(params, base, bits));
}

function kdfCard() {
  const kind = select('kdf-alg', [['PBKDF2', 'PBKDF2 (HMAC-SHA256, 100000次)'], ['HKDF', 'HKDF (SHA-256)']], 'PBKDF2');
  const input = h('input', { id: 'kdf-input', placeholder: '输入(密码或密钥材料)' });
  const salt = h('input', { id: 'kdf-salt', placeholder: '盐(十六进制, 留空则随机16字节)' });
  const bits = select('kdf-bits', [[128, '128位'], [256, '256位'], [512, '512位']], 256);
  const out = output('kdf-out', { rows: 5 });
  const run = async () => {
    if (!input.value) throw new Error('请输入要派生的文本');
    const s = salt.value.trim() ? fromHex(salt.value) : randomBytes(16);
    const key = await deriveKey(kind.value, input.value, s, Number(bits.value));
    out.set(`算法: ${kind.value}\n盐: ${toHex(s)}\n长度: ${bits.value}位\n密钥: ${toHex(key)}`);
  };
  return card('密钥派生', row(labelled('算法', kind), labelled('长度', bits)), row(input, salt),
    row(action('派生', out, run, { id: 'kdf-run' })), out.el);
}

export function cryptoTab() {
  const note = h('p', { class: 'hint warn', id: 'crypto-context' });
  if (!(typeof crypto !== 'undefined' && crypto.subtle)) note.textContent = '当前页面不是安全上下文, 浏览器未提供加密接口: 请通过 HTTPS 或 localhost 打开本页。';
  return h('div', {}, note, hashCard(), symmetricCard(), rsaCard(), hmacCard(), signCard(), agreementCard(), kdfCard());
}
