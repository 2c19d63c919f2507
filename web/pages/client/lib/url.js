// Target URLs: the scheme added to URLs typed without one, and the short name a tab takes.

const SCHEMED = /^(https?|wss?):\/\//i;

// Adds the default protocol to a URL that starts with none of http://, https://, ws://,
// wss:// (any letter case): "//host/x" becomes "proto://host/x" and any other text gets
// "proto://" in front. An empty URL stays empty (the caller refuses it).
export function applyDefaultScheme(url, protocol) {
  const u = String(url ?? '').trim();
  if (!u || SCHEMED.test(u)) return u;
  const p = String(protocol || 'http').trim() || 'http';
  return u.startsWith('//') ? `${p}:${u}` : `${p}://${u}`;
}

// The tab title for a URL: its path, else its host, else its first 20 characters.
export function tabNameFromUrl(url) {
  const u = String(url ?? '').trim();
  if (!u) return '';
  let parsed = null;
  try {
    parsed = new URL(SCHEMED.test(u) ? u : applyDefaultScheme(u, 'http'));
  } catch {
    parsed = null;
  }
  if (parsed && parsed.pathname && parsed.pathname !== '/') return safeDecode(parsed.pathname);
  if (parsed && parsed.host) return parsed.host;
  return u.slice(0, 20);
}

function safeDecode(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}
