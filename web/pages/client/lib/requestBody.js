// The body a request is sent with, taken from the compose state before the pre-request
// script runs, and the Content-Type a direct (browser) request gets for it.
import { selectedRow } from './records.js';

// A failure that stops a send; its message is shown as it is.
export class SendError extends Error {}

export function checkJson(text) {
  try {
    JSON.parse(text);
  } catch (e) {
    throw new SendError(`JSON格式不正确: ${e.message}`);
  }
}

// form rows -> "a=1&b=2" (enabled rows with a name; values may be empty).
export function urlEncodedBody(rows) {
  const p = new URLSearchParams();
  for (const r of rows) if (r.enabled && String(r.name).trim()) p.append(String(r.name).trim(), r.value ?? '');
  return p.toString();
}

// formdata rows -> [[name, text or file], ...]: text rows as fields, each chosen file of a
// file row under the row's key, a file row without files as an empty field.
export function formDataEntries(rows) {
  const out = [];
  for (const r of rows) {
    const key = String(r.key ?? '').trim();
    if (!r.enabled || !key) continue;
    if (r.type === 'file') {
      if (r.files && r.files.length) for (const f of r.files) out.push([key, f]);
      else out.push([key, '']);
    } else {
      out.push([key, r.value ?? '']);
    }
  }
  return out;
}

// The body taken before the script: undefined for kind none or websocket and for GET;
// otherwise text (json, text, form), a file (binary) or formdata entries. Throws SendError
// for JSON that does not parse and for a binary body without a file.
export function bodyBeforeScript(compose, method) {
  const kind = compose.bodyType;
  if (kind === 'none' || kind === 'websocket' || method === 'GET') return undefined;
  switch (kind) {
    case 'json': {
      const text = selectedRow(compose, 'json')?.content ?? '';
      checkJson(text);
      return text;
    }
    case 'text':
      return selectedRow(compose, 'text')?.content ?? '';
    case 'binary': {
      const file = selectedRow(compose, 'binary')?.file;
      if (!file) throw new SendError('请选择要上传的文件');
      return file;
    }
    case 'form':
      return urlEncodedBody(compose.bodies.form);
    case 'formdata':
      return formDataEntries(compose.bodies.formdata);
    default:
      return undefined;
  }
}

// The Content-Type a direct request gets from its body kind, given the user's own value
// (undefined when none). null means: send no Content-Type of our own (formdata: the browser
// writes the multipart type with its boundary, so a user value would only break it).
export function directContentType(kind, userValue) {
  switch (kind) {
    case 'form':
      return 'application/x-www-form-urlencoded';
    case 'json':
      return 'application/json';
    case 'text':
      return userValue && userValue.toLowerCase().startsWith('text/') ? userValue : 'text/plain';
    case 'binary':
      return 'application/octet-stream';
    case 'formdata':
      return null;
    default:
      return userValue;
  }
}
