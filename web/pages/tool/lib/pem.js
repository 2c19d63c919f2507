// PEM armour for DER keys.
import { fromBase64, toBase64 } from './bytes.js';

export function toPem(der, label) {
  const b64 = toBase64(new Uint8Array(der));
  const lines = b64.match(/.{1,64}/g) || [];
  return `-----BEGIN ${label}-----\n${lines.join('\n')}\n-----END ${label}-----\n`;
}

// The DER bytes of a PEM block with the given label ("PUBLIC KEY", "PRIVATE KEY").
export function fromPem(text, label) {
  const s = String(text || '').trim();
  if (!s) throw new Error(`请输入${label === 'PUBLIC KEY' ? '公钥' : '私钥'}(PEM)`);
  const m = s.match(/-----BEGIN ([A-Z0-9 ]+)-----([\s\S]*?)-----END \1-----/);
  if (!m) throw new Error('PEM格式错误: 缺少BEGIN/END标记');
  if (m[1] !== label) {
    const want = label === 'PUBLIC KEY' ? 'PUBLIC KEY (SPKI)' : 'PRIVATE KEY (PKCS#8)';
    throw new Error(`PEM类型错误: 需要 ${want}, 得到 ${m[1]}`);
  }
  try {
    return fromBase64(m[2]);
  } catch {
    throw new Error('PEM格式错误: 内容不是有效的Base64');
  }
}
