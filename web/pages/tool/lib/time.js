// Timestamps and dates in local time.
const pad = (n, w = 2) => String(n).padStart(w, '0');

export function formatLocal(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// A number below 10^11 counts as seconds, otherwise as milliseconds.
export function fromTimestamp(text) {
  const s = String(text).trim();
  if (!/^-?\d+(\.\d+)?$/.test(s)) throw new Error('请输入数字时间戳');
  const n = Number(s);
  const seconds = Math.abs(n) < 1e11;
  const d = new Date(seconds ? n * 1000 : n);
  if (Number.isNaN(d.getTime())) throw new Error('时间戳超出范围');
  return { unit: seconds ? '秒' : '毫秒', local: formatLocal(d), iso: d.toISOString(), locale: d.toLocaleString() };
}

// "year-month-day hour:minute:second" in local time (the time part optional).
export function toTimestamp(text) {
  const m = String(text).trim().match(/^(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{1,2})(?::(\d{1,2}))?)?$/);
  if (!m) throw new Error('日期格式错误: 应为 年-月-日 时:分:秒');
  const [y, mo, d, h = 0, mi = 0, s = 0] = m.slice(1).map((v) => (v === undefined ? undefined : Number(v)));
  const date = new Date(y, mo - 1, d, h, mi, s);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d || h > 23 || mi > 59 || s > 59) {
    throw new Error('日期无效');
  }
  const ms = date.getTime();
  return { ms, s: Math.floor(ms / 1000) };
}
