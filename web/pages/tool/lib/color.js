// Colour conversions between #rrggbb, rgb() and hsl() text.
export function parseHex(text) {
  const m = String(text).trim().match(/^#?([0-9a-f]{3}|[0-9a-f]{6})$/i);
  if (!m) throw new Error('HEX格式错误: 应为 #RRGGBB');
  let h = m[1];
  if (h.length === 3) h = h.replace(/./g, (c) => c + c);
  return [0, 2, 4].map((i) => parseInt(h.substr(i, 2), 16));
}

export const toHexColor = ([r, g, b]) => '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');

export function parseRgb(text) {
  const m = String(text).trim().match(/^(?:rgb\()?\s*(\d{1,3})\s*[, ]\s*(\d{1,3})\s*[, ]\s*(\d{1,3})\s*\)?$/i);
  if (!m) throw new Error('RGB格式错误: 应为 rgb(r, g, b)');
  const v = m.slice(1).map(Number);
  if (v.some((x) => x > 255)) throw new Error('RGB取值范围为0到255');
  return v;
}

export const formatRgb = ([r, g, b]) => `rgb(${r}, ${g}, ${b})`;

export function rgbToHsl([r, g, b]) {
  r /= 255;
  g /= 255;
  b /= 255;
  const max = Math.max(r, g, b), min = Math.min(r, g, b);
  const l = (max + min) / 2;
  let h = 0, s = 0;
  if (max !== min) {
    const d = max - min;
    s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
    if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
    else if (max === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h *= 60;
  }
  return [Math.round(h) % 360, Math.round(s * 100), Math.round(l * 100)];
}

export function hslToRgb([h, s, l]) {
  s /= 100;
  l /= 100;
  const k = (n) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return [f(0), f(8), f(4)].map((v) => Math.round(v * 255));
}

export function parseHsl(text) {
  const m = String(text).trim().match(/^(?:hsl\()?\s*(\d{1,3})\s*[, ]\s*(\d{1,3})%?\s*[, ]\s*(\d{1,3})%?\s*\)?$/i);
  if (!m) throw new Error('HSL格式错误: 应为 hsl(h, s%, l%)');
  const [h, s, l] = m.slice(1).map(Number);
  if (h > 360 || s > 100 || l > 100) throw new Error('HSL取值范围: h 0-360, s和l 0-100');
  return [h, s, l];
}

export const formatHsl = ([h, s, l]) => `hsl(${h}, ${s}%, ${l}%)`;
