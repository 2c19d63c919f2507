// Variables: named texts referenced as {{name}} in URLs and header names and values.

// Replaces, variable by variable in list order, every {{name}} of an enabled variable by its
// value. variables: [{enable, env_name, env_value}] as stored. Bodies are never passed here.
export function substituteVariables(text, variables) {
  let out = String(text ?? '');
  if (!out.includes('{{')) return out;
  for (const v of variables || []) {
    if (!v || !v.enable || !v.env_name) continue;
    out = out.split(`{{${v.env_name}}}`).join(String(v.env_value ?? ''));
  }
  return out;
}

export const BRACE_ERROR = '变量名和变量值不能包含 { 或 } 字符';

// Rows of the variables table as they are saved: numbered from 1, names and values trimmed,
// blank names left out. Rows holding a brace in name or value are refused (a reference to
// them could never be resolved) and reported through `rejected`.
export function prepareVariableRows(rows) {
  const saved = [];
  const rejected = [];
  for (const r of rows || []) {
    const name = String(r.env_name ?? '').trim();
    const value = String(r.env_value ?? '').trim();
    if (!name) continue;
    if (/[{}]/.test(name) || /[{}]/.test(value)) {
      rejected.push(name);
      continue;
    }
    saved.push({ row_id: saved.length + 1, enable: r.enable !== false, env_name: name, env_value: value });
  }
  return { saved, rejected };
}

// Global header rows as they are saved: numbered from 1, trimmed, blank names left out.
export function prepareGlobalHeaderRows(rows) {
  const saved = [];
  for (const r of rows || []) {
    const name = String(r.header_name ?? '').trim();
    if (!name) continue;
    saved.push({ row_id: saved.length + 1, enable: r.enable !== false, header_name: name,
      header_value: String(r.header_value ?? '').trim() });
  }
  return saved;
}

// The enabled variables as one object, name -> value (what scripts see).
export function variablesObject(variables) {
  const o = {};
  for (const v of variables || []) if (v && v.enable && v.env_name) o[v.env_name] = String(v.env_value ?? '');
  return o;
}

// Sets a row the way a script does: an existing row (by name) is updated and enabled,
// otherwise a new enabled row is added; rows are numbered again. Returns a new list.
function upsertRow(rows, nameKey, valueKey, name, value) {
  const list = (rows || []).map((r) => ({ ...r }));
  const hit = list.find((r) => r[nameKey] === name);
  if (hit) {
    hit[valueKey] = String(value);
    hit.enable = true;
  } else {
    list.push({ row_id: 0, enable: true, [nameKey]: name, [valueKey]: String(value) });
  }
  return list.map((r, i) => ({ ...r, row_id: i + 1 }));
}

export const upsertVariable = (variables, name, value) => upsertRow(variables, 'env_name', 'env_value', name, value);
export const upsertGlobalHeader = (headers, name, value) => upsertRow(headers, 'header_name', 'header_value', name, value);
