// Splitting and decoding a JSON Web Token (no signature check).
import { fromBase64Url, fromUtf8 } from './bytes.js';

function part(text, name) {
  let json;
  try {
    json = fromUtf8(fromBase64Url(text));
  } catch {
    throw new Error(`${name}解码失败: 不是有效的Base64URL编码的UTF-8文本`);
  }
  try {
    return JSON.parse(json);
  } catch (e) {
    throw new Error(`${name}不是有效的JSON: ${e.message}`);
  }
}

export function decodeJwt(token) {
  const t = String(token || '').trim();
  if (!t) throw new Error('请输入JWT');
  const parts = t.split('.');
  if (parts.length < 2) throw new Error('格式错误: JWT应包含至少两部分');
  return { header: part(parts[0], 'Header'), payload: part(parts[1], 'Payload'), signature: parts[2] || '' };
}
