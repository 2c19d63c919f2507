// JSON helpers that stay safe on any input: bodies nested thousands of levels deep would
// overflow the stack of the recursive JSON.stringify, so formatting here is iterative.

// The body as a parsed JSON value when it should be offered as JSON: its content type says
// JSON or its trimmed text starts with "{" or "[" and parses. Returns {ok, value}.
export function detectJson(text, contentType) {
  if (typeof text !== 'string') return { ok: false };
  const t = text.trim();
  const typed = /application\/json/i.test(contentType || '');
  if (!t || (!typed && t[0] !== '{' && t[0] !== '[')) return { ok: false };
  try {
    return { ok: true, value: JSON.parse(t) };
  } catch {
    return { ok: false };
  }
}

export class JsonTooLargeError extends Error {}

// JSON.stringify(value, null, indent) for values made by JSON.parse, without recursion.
// Deep nesting makes the indentation grow with the square of the depth, so the text is
// given up (JsonTooLargeError) once it passes maxLength characters.
export function formatJson(value, indent = 4, maxLength = Infinity) {
  const pad = typeof indent === 'number' ? ' '.repeat(indent) : String(indent);
  const out = [];
  let length = 0;
  const push = (s) => {
    length += s.length;
    if (length > maxLength) throw new JsonTooLargeError(`formatted JSON exceeds ${maxLength} characters`);
    out.push(s);
  };
  // One frame per open array or object: its items and how many of them are written.
  const stack = [];
  const open = (v, depth) => {
    if (v === null || typeof v !== 'object') {
      push(v === undefined ? 'null' : JSON.stringify(v));
      return;
    }
    const isArray = Array.isArray(v);
    const items = isArray ? v : Object.keys(v).filter((k) => v[k] !== undefined && typeof v[k] !== 'function');
    if (!items.length) {
      push(isArray ? '[]' : '{}');
      return;
    }
    push(isArray ? '[' : '{');
    stack.push({ isArray, v, items, i: 0, depth });
  };
  open(value, 0);
  while (stack.length) {
    const f = stack[stack.length - 1];
    if (f.i === f.items.length) {
      stack.pop();
      push(`\n${pad.repeat(f.depth)}${f.isArray ? ']' : '}'}`);
      continue;
    }
    const inner = `${f.i ? ',' : ''}\n${pad.repeat(f.depth + 1)}`;
    if (f.isArray) {
      push(inner);
      open(f.items[f.i++], f.depth + 1);
    } else {
      const k = f.items[f.i++];
      push(`${inner}${JSON.stringify(k)}: `);
      open(f.v[k], f.depth + 1);
    }
  }
  return out.join('');
}
