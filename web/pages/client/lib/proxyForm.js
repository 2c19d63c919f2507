// The multipart form that describes a request to the workbench server's forwarder.
import { selectedRow } from './records.js';
import { checkJson } from './requestBody.js';

// The forwarder's name for a body kind.
export function proxyBodyType(kind) {
  if (kind === 'formdata') return 'form-data';
  if (kind === 'form') return 'x-www-form-urlencoded';
  return kind;
}

const orDefault = (v, d) => (v === undefined || v === null || String(v).trim() === '' ? d : String(v).trim());

function settingsFields(settings, withStream) {
  const s = settings || {};
  const fields = [
    ['time_out', orDefault(s.timeout, '0')],
    ['verify_ssl', orDefault(s.verify_ssl, 'N')],
    ['follow_redirect', orDefault(s.follow_redirect, 'N')],
    ['retry_count', orDefault(s.retry_count, '0')],
    ['retry_delay', orDefault(s.retry_delay, '0')],
  ];
  if (withStream) fields.push(['stream', orDefault(s.stream, 'false')]);
  return fields;
}

const headersField = (headers) => JSON.stringify((headers || []).map((h) => ({ name: h.name, value: h.value })));

// The text sent as "body" for json and text kinds: the body as the pre-request script left
// it, or, where none was taken (GET), the selected row's text, JSON checked when not empty.
export function proxyBodyText(compose, bodyAfterScript) {
  if (typeof bodyAfterScript === 'string') return bodyAfterScript;
  if (bodyAfterScript !== undefined && bodyAfterScript !== null && typeof bodyAfterScript === 'object'
    && !Array.isArray(bodyAfterScript) && !isFileLike(bodyAfterScript)) {
    return JSON.stringify(bodyAfterScript);
  }
  const kind = compose.bodyType;
  const text = selectedRow(compose, kind)?.content ?? '';
  if (kind === 'json' && text !== '') checkJson(text);
  return text;
}

function isFileLike(v) {
  return typeof v.name === 'string' && (typeof v.size === 'number' || typeof v.arrayBuffer === 'function');
}

// Fields of a plain proxied request, in order: [[name, value]] where value is text or a
// file. `bodyText` is what proxyBodyText gave for json and text kinds.
export function buildProxyFields({ url, method, compose, headers, settings, bodyText }) {
  const kind = compose.bodyType;
  const fields = [
    ['url', url],
    ['method', method],
    ['body_type', proxyBodyType(kind)],
    ['headers', headersField(headers)],
    ...settingsFields(settings, true),
  ];
  const fileInfo = [];
  switch (kind) {
    case 'json':
    case 'text':
      if (bodyText) fields.push(['body', bodyText]);
      break;
    case 'form':
      for (const r of compose.bodies.form) {
        const name = String(r.name ?? '').trim();
        if (r.enabled && name) fields.push([name, r.value ?? '']);
      }
      break;
    case 'formdata':
      for (const r of compose.bodies.formdata) {
        const key = String(r.key ?? '').trim();
        if (!r.enabled || !key) continue;
        if (r.type === 'file' && r.files && r.files.length) {
          for (const f of r.files) {
            fields.push(['files', f]);
            fileInfo.push({ field_name: key, file_name: f.name });
          }
        } else {
          fields.push([key, r.type === 'file' ? '' : (r.value ?? '')]);
        }
      }
      break;
    case 'binary': {
      const file = selectedRow(compose, 'binary')?.file;
      if (file) {
        fields.push(['files', file]);
        fileInfo.push({ field_name: 'files', file_name: file.name });
      }
      break;
    }
    default:
      break;
  }
  if (fileInfo.length) fields.push(['file_info', JSON.stringify(fileInfo)]);
  return fields;
}

// Fields that prepare a WebSocket or event-stream session.
export function buildStreamFields({ url, method, headers, settings }) {
  return [
    ['url', url],
    ['method', method],
    ['body_type', 'none'],
    ['headers', headersField(headers)],
    ...settingsFields(settings, false),
  ];
}
