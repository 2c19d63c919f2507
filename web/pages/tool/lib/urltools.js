// Percent-coding and URL parsing.
export function encodeText(s) {
  return encodeURIComponent(s);
}

export function decodeText(s) {
  try {
    return decodeURIComponent(String(s).replace(/\+/g, '%20'));
  } catch {
    throw new Error('URL解码失败: 含有无效的百分号编码');
  }
}

export function parseUrl(text) {
  const s = String(text).trim();
  if (!s) throw new Error('请输入URL');
  let u;
  try {
    u = new URL(s);
  } catch {
    throw new Error('URL格式错误: 需要完整的URL(如 https://example.com/path?a=1)');
  }
  return {
    protocol: u.protocol,
    host: u.host,
    hostname: u.hostname,
    port: u.port,
    path: u.pathname,
    hash: u.hash,
    query: Array.from(u.searchParams.entries()),
  };
}
