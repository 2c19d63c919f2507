// Header names: which names a request may carry and the one spelling they are sent in.
import { substituteVariables } from './variables.js';

// Letters, digits and "-" only: anything else in a name is almost always a typo (a stray
// space or colon) that would make the request fail far away from where it was typed.
export function isValidHeaderName(name) {
  return /^[A-Za-z0-9-]+$/.test(name);
}

// content-TYPE -> Content-Type: each "-"-separated part capitalised, the rest lower case.
export function normalizeHeaderName(name) {
  return name
    .split('-')
    .map((part) => (part ? part[0].toUpperCase() + part.slice(1).toLowerCase() : part))
    .join('-');
}

export class HeaderNameError extends Error {
  constructor(name) {
    super(`无效的请求头名称: ${name}`);
    this.headerName = name;
  }
}

// The header set a request is sent with. globalRows are the saved global headers
// ({enable, header_name, header_value}), tabRows the tab's own rows ({enabled, name, value});
// variables are substituted in names and values, both trimmed, names checked and normalised.
// Global headers come first; a tab header of the same name replaces the global value.
// Returns [{name, value}]; throws HeaderNameError for a bad name.
export function mergeRequestHeaders(globalRows, tabRows, variables) {
  const merged = new Map();
  const take = (rawName, rawValue) => {
    const name = substituteVariables(String(rawName ?? ''), variables).trim();
    if (!name) return;
    if (!isValidHeaderName(name)) throw new HeaderNameError(name);
    const value = substituteVariables(String(rawValue ?? ''), variables).trim();
    merged.set(normalizeHeaderName(name), value);
  };
  for (const g of globalRows || []) {
    if (g && g.enable && String(g.header_name ?? '').trim()) take(g.header_name, g.header_value);
  }
  for (const r of tabRows || []) {
    if (r && r.enabled && String(r.name ?? '').trim()) take(r.name, r.value);
  }
  return [...merged].map(([name, value]) => ({ name, value }));
}

// Looks a header up by name, letter case ignored. Returns the value or undefined.
export function findHeader(list, name) {
  const want = name.toLowerCase();
  const hit = list.find((h) => h.name.toLowerCase() === want);
  return hit ? hit.value : undefined;
}
