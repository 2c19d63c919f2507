// The request being composed in a tab and the request record that history and saved requests
// keep. A compose state holds every body kind at once (switching kinds loses nothing) and the
// chosen files; a record keeps the chosen kind only and file names, never file contents.

export const METHODS = ['GET', 'POST', 'PUT', 'DELETE', 'PATCH', 'HEAD', 'OPTIONS', 'CONNECT', 'TRACE', 'WS', 'SSE'];
export const BODY_TYPES = ['none', 'json', 'text', 'binary', 'form', 'formdata', 'websocket'];
export const BODY_LABELS = {
  none: 'none', json: 'JSON', text: 'Text', binary: 'Binary', form: 'x-www-form-urlencoded',
  formdata: 'form-data', websocket: 'WebSocket',
};

export const newHeaderRow = () => ({ enabled: true, name: '', value: '', remark: '' });
export const newTextRow = (selected = false) => ({ content: '', selected, remark: '' });
export const newBinaryRow = (selected = false) => ({ fileName: '', file: null, selected, remark: '' });
export const newFormRow = () => ({ enabled: true, name: '', value: '', remark: '' });
export const newFormDataRow = () => ({ enabled: true, key: '', type: 'text', value: '', files: [], fileHint: '', remark: '' });
export const newWsRow = (selected = false) => ({ type: 'text', value: '', file: null, selected, remark: '' });

export const NEW_ROW = {
  json: newTextRow, text: newTextRow, binary: newBinaryRow, form: newFormRow, formdata: newFormDataRow, websocket: newWsRow,
};
// Kinds whose rows are alternatives of which exactly one is selected.
export const SELECTABLE = ['json', 'text', 'binary', 'websocket'];

export function newHooks() {
  return { preRequest: { enabled: true, script: '' }, postResponse: { enabled: true, script: '' } };
}

export function newCompose(method = 'GET') {
  return {
    method: METHODS.includes(method) ? method : 'GET',
    url: '',
    headers: [newHeaderRow()],
    bodyType: 'none',
    bodies: {
      json: [newTextRow(true)], text: [newTextRow(true)], binary: [newBinaryRow(true)],
      form: [newFormRow()], formdata: [newFormDataRow()], websocket: [newWsRow(true)],
    },
    hooks: newHooks(),
  };
}

// The selected row of an alternatives kind (json, text, binary, websocket), or undefined.
export function selectedRow(compose, kind) {
  return compose.bodies[kind].find((r) => r.selected);
}

// Keeps exactly one row selected (the first when none is) and at least one row present.
export function fixSelection(rows, kind) {
  if (!rows.length) rows.push(NEW_ROW[kind](true));
  if (!SELECTABLE.includes(kind)) return rows;
  let seen = false;
  for (const r of rows) {
    if (r.selected && !seen) seen = true;
    else r.selected = false;
  }
  if (!seen) rows[0].selected = true;
  return rows;
}

const str = (v) => (v === null || v === undefined ? '' : String(v));
const bool = (v, dflt = true) => (v === undefined || v === null ? dflt : v === true || v === 'true');

function hooksToRecord(h) {
  return {
    preRequest: { enabled: !!h.preRequest.enabled, script: h.preRequest.script },
    postResponse: { enabled: !!h.postResponse.enabled, script: h.postResponse.script },
  };
}

function bodyToRecord(c) {
  const rows = c.bodies[c.bodyType];
  switch (c.bodyType) {
    case 'json':
    case 'text':
      return rows.map((r) => ({ content: r.content, selected: !!r.selected, remark: r.remark }));
    case 'binary':
      return rows.map((r) => ({ fileName: r.file ? r.file.name : r.fileName, selected: !!r.selected, remark: r.remark }));
    case 'form': {
      const data = {};
      for (const r of rows) if (r.name) data[r.name] = { value: r.value, enabled: !!r.enabled, remark: r.remark };
      return data;
    }
    case 'formdata':
      return rows.map((r) => ({ key: r.key, type: r.type, value: r.type === 'file' ? null : r.value, enabled: !!r.enabled, remark: r.remark }));
    case 'websocket':
      return rows.map((r) => ({ type: r.type, value: r.type === 'file' ? (r.file ? r.file.name : r.value) : r.value, selected: !!r.selected, remark: r.remark }));
    default:
      return null;
  }
}

// The record of a compose state. `name` is added for saved requests.
export function composeToRecord(c, timestamp = new Date().toISOString(), name) {
  const headers = {};
  for (const r of c.headers) if (r.name) headers[r.name] = { value: r.value, enabled: !!r.enabled, remark: r.remark };
  const record = {
    method: c.method,
    url: c.url,
    headers,
    body: c.bodyType === 'none' || !BODY_TYPES.includes(c.bodyType) ? null : { type: c.bodyType, data: bodyToRecord(c) },
    hooks: hooksToRecord(c.hooks),
    timestamp,
  };
  if (name !== undefined) record.name = name;
  return record;
}

function headerRowsFromRecord(headers) {
  if (Array.isArray(headers)) {
    return headers.filter((h) => h && typeof h === 'object')
      .map((h) => ({ enabled: bool(h.enabled), name: str(h.name), value: str(h.value), remark: str(h.remark) }));
  }
  if (headers && typeof headers === 'object') {
    return Object.entries(headers).map(([name, h]) => (h && typeof h === 'object'
      ? { enabled: bool(h.enabled), name, value: str(h.value), remark: str(h.remark) }
      : { enabled: true, name, value: str(h), remark: '' }));
  }
  return [];
}

const objects = (a) => (Array.isArray(a) ? a.filter((x) => x && typeof x === 'object') : []);

function bodyRowsFromRecord(type, data) {
  switch (type) {
    case 'json':
    case 'text':
      return objects(data).map((r) => ({ content: str(r.content), selected: !!r.selected, remark: str(r.remark) }));
    case 'binary':
      return objects(data).map((r) => ({ fileName: str(r.fileName), file: null, selected: !!r.selected, remark: str(r.remark) }));
    case 'form':
      if (Array.isArray(data)) {
        return objects(data).map((r) => ({ enabled: bool(r.enabled), name: str(r.name ?? r.key), value: str(r.value), remark: str(r.remark) }));
      }
      return data && typeof data === 'object'
        ? Object.entries(data).map(([name, r]) => ({ enabled: bool(r?.enabled), name, value: str(r?.value), remark: str(r?.remark) }))
        : [];
    case 'formdata':
      return objects(data).map((r) => {
        const file = r.type === 'file';
        return { enabled: bool(r.enabled), key: str(r.key), type: file ? 'file' : 'text', value: file ? '' : str(r.value),
          files: [], fileHint: file ? str(r.value) : '', remark: str(r.remark) };
      });
    case 'websocket':
      return objects(data).map((r) => {
        const type = ['text', 'binary', 'file'].includes(r.type) ? r.type : 'text';
        return { type, value: str(r.value), file: null, selected: !!r.selected, remark: str(r.remark) };
      });
    default:
      return [];
  }
}

// A compose state from a record (history, saved request, imported file). Tolerates records
// written by older versions: headers as an array, missing parts, unknown kinds.
export function recordToCompose(record) {
  const c = newCompose(String(record?.method ?? 'GET').toUpperCase());
  if (!record || typeof record !== 'object') return c;
  c.url = str(record.url);
  const headers = headerRowsFromRecord(record.headers);
  c.headers = headers.length ? headers : [newHeaderRow()];
  const body = record.body;
  if (body && typeof body === 'object' && BODY_TYPES.includes(body.type) && body.type !== 'none') {
    c.bodyType = body.type;
    const rows = bodyRowsFromRecord(body.type, body.data);
    c.bodies[body.type] = fixSelection(rows, body.type);
  }
  const h = record.hooks;
  if (h && typeof h === 'object') {
    for (const k of ['preRequest', 'postResponse']) {
      if (h[k] && typeof h[k] === 'object') c.hooks[k] = { enabled: bool(h[k].enabled), script: str(h[k].script) };
    }
  }
  return c;
}
