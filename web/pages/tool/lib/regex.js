// Regular-expression matching, written so that it can also run inside a worker: the function
// below uses nothing from outside itself.
export const MATCH_LIMIT = 1000;

export function collectMatches(pattern, flags, text, limit) {
  let re;
  try {
    re = new RegExp(pattern, flags);
  } catch (e) {
    return { error: '正则表达式错误: ' + e.message };
  }
  const out = [];
  let total = 0;
  if (!re.global) {
    const m = re.exec(text);
    if (m) {
      total = 1;
      out.push({ index: m.index, text: m[0], groups: m.slice(1), named: m.groups || null });
    }
    return { matches: out, total, truncated: false };
  }
  let m;
  while ((m = re.exec(text)) !== null) {
    total++;
    if (out.length < limit) out.push({ index: m.index, text: m[0], groups: m.slice(1), named: m.groups || null });
    // An empty match would find itself again forever: step past it.
    if (m[0] === '') re.lastIndex += re.unicode && text.codePointAt(re.lastIndex) > 0xffff ? 2 : 1;
  }
  return { matches: out, total, truncated: total > out.length };
}
