// Request settings: what the "请求配置" dialog edits, stored under "requestSettings".

export const DEFAULT_SETTINGS = Object.freeze({
  default_protocol: 'http',
  verify_ssl: 'N',
  follow_redirect: 'N',
  timeout: '0',
  retry_count: '0',
  retry_delay: '0',
  stream: 'false',
  sse_event_types: '',
  cache: 'default',
  mode: 'cors',
  credentials: 'same-origin',
  redirect: 'follow',
  referrerPolicy: 'no-referrer-when-downgrade',
  referrer: 'about:client',
  integrity: '',
  keepalive: false,
});

// The choices of the settings that only take a few values; anything else read from storage
// or an imported file falls back to the default, since fetch would refuse it.
export const SETTING_CHOICES = Object.freeze({
  default_protocol: ['http', 'https', 'ws', 'wss'],
  verify_ssl: ['Y', 'N'],
  follow_redirect: ['Y', 'N'],
  stream: ['true', 'false'],
  cache: ['default', 'no-store', 'reload', 'no-cache', 'force-cache', 'only-if-cached'],
  mode: ['cors', 'same-origin', 'no-cors', 'navigate'],
  credentials: ['same-origin', 'include', 'omit'],
  redirect: ['follow', 'error', 'manual'],
  referrerPolicy: ['no-referrer', 'no-referrer-when-downgrade', 'origin', 'origin-when-cross-origin',
    'same-origin', 'strict-origin', 'strict-origin-when-cross-origin', 'unsafe-url'],
});

const NUMERIC = ['timeout', 'retry_count', 'retry_delay'];

// A complete settings object from whatever was stored: missing keys get their defaults,
// numbers are kept as text, keepalive is a true boolean.
export function normalizeSettings(value) {
  const src = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  const out = { ...DEFAULT_SETTINGS };
  for (const key of Object.keys(DEFAULT_SETTINGS)) {
    if (!(key in src) || src[key] === null || src[key] === undefined) continue;
    const v = src[key];
    if (key === 'keepalive') {
      out.keepalive = v === true || v === 'true';
      continue;
    }
    if (typeof v !== 'string' && typeof v !== 'number' && typeof v !== 'boolean') continue;
    const text = String(v).trim();
    if (SETTING_CHOICES[key] && !SETTING_CHOICES[key].includes(text)) continue;
    if (NUMERIC.includes(key) && text !== '' && !/^-?\d+$/.test(text)) continue;
    out[key] = key === 'integrity' || key === 'referrer' || key === 'sse_event_types' ? String(v) : text;
  }
  return out;
}

// The extra event names an event stream view shows besides "message".
export function sseEventTypes(settings) {
  return String(settings?.sse_event_types ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s && s !== 'message' && s !== 'x-lumbra-headers')
    .filter((s, i, all) => all.indexOf(s) === i);
}
