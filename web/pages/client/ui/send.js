// Sending a tab's request: through the workbench server's forwarder in proxy mode, with the
// browser's fetch otherwise, and showing or saving what comes back.
import { $, saveFile } from './dom.js';
import { app, activeTab, emit, saveHistory } from './state.js';
import { clearResponse, setInfo, setHeaders, setBody, appendBody, DISPLAY_LIMIT, TEXT_LIMIT } from './response.js';
import { runHook } from './scripts.js';
import { openStream, closeStreams, formFromFields, ShownError } from './streams.js';
import { updateTabLabel } from './tabs.js';
import { substituteVariables, variablesObject } from '../lib/variables.js';
import { applyDefaultScheme } from '../lib/url.js';
import { mergeRequestHeaders, HeaderNameError } from '../lib/headers.js';
import { bodyBeforeScript, directContentType, SendError } from '../lib/requestBody.js';
import { buildProxyFields, proxyBodyText } from '../lib/proxyForm.js';
import { composeToRecord } from '../lib/records.js';
import { addHistoryEntry } from '../lib/history.js';
import { createSseTextReader, downloadFileName, formatKb, formatSize, headerMapRows, isBinaryType } from '../lib/text.js';

// Reading stops here: a body that never ends must not fill the memory.
export const MAX_READ_BYTES = 64 * 1024 * 1024;

const REASONS = {
  100: 'Continue', 101: 'Switching Protocols', 200: 'OK', 201: 'Created', 202: 'Accepted', 204: 'No Content',
  206: 'Partial Content', 301: 'Moved Permanently', 302: 'Found', 303: 'See Other', 304: 'Not Modified',
  307: 'Temporary Redirect', 308: 'Permanent Redirect', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden',
  404: 'Not Found', 405: 'Method Not Allowed', 409: 'Conflict', 413: 'Content Too Large', 415: 'Unsupported Media Type',
  422: 'Unprocessable Content', 429: 'Too Many Requests', 500: 'Internal Server Error', 502: 'Bad Gateway',
  503: 'Service Unavailable', 504: 'Gateway Timeout',
};

export function updateSendButton() {
  const tab = activeTab();
  const b = $('btnSend');
  b.textContent = tab.loading ? '取消' : '发送';
  b.classList.toggle('cancel', tab.loading);
}

function setLoading(tab, loading) {
  tab.loading = loading;
  if (!loading) tab.abort = null;
  updateTabLabel(tab);
  if (tab === activeTab()) updateSendButton();
}

export function cancel(tab) {
  if (tab.abort) tab.abort.abort();
}

function addHistory(record) {
  app.history = addHistoryEntry(app.history, record);
  saveHistory();
  emit('history');
}

const headersObject = (list) => Object.fromEntries(list.map((h) => [h.name, h.value]));
const headersList = (obj) => Object.entries(obj).filter(([n]) => n).map(([name, value]) => ({ name, value: String(value ?? '') }));

// The target's headers as the server reported them (proxy mode), else what fetch exposes.
function responseHeaders(res) {
  const summary = res.headers.get('X-Response-Headers');
  if (summary) {
    try {
      const map = JSON.parse(summary);
      const rows = headerMapRows(map);
      return { rows, get: (name) => rows.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1] };
    } catch {
      // fall back to the relayed headers
    }
  }
  const rows = [...res.headers].filter(([n]) => n.toLowerCase() !== 'x-response-headers');
  return { rows, get: (name) => res.headers.get(name) ?? undefined };
}

function decoderFor(contentType) {
  const m = /charset\s*=\s*"?([^";\s]+)/i.exec(contentType || '');
  try {
    return new TextDecoder(m ? m[1] : 'utf-8');
  } catch {
    return new TextDecoder('utf-8');
  }
}

// Reads a body whole (up to MAX_READ_BYTES), reporting progress.
async function readAll(res, onProgress) {
  const reader = res.body.getReader();
  const chunks = [];
  let size = 0;
  let cut = false;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    size += value.length;
    onProgress(size);
    if (size >= MAX_READ_BYTES) {
      cut = true;
      reader.cancel().catch(() => {});
      break;
    }
  }
  return { chunks, size, cut };
}

// Shows a plain request's answer in the tab (stream, event stream, binary or text).
async function showResponse(tab, res, { elapsed, started, hooks }) {
  const hdr = responseHeaders(res);
  const contentType = hdr.get('Content-Type') || '';
  const statusText = res.statusText || REASONS[res.status] || '';
  tab.response.contentType = contentType;
  setHeaders(tab, hdr.rows);
  const base = { code: res.status, text: statusText, time: `${elapsed}ms`, type: contentType };
  const totalTime = () => `${Math.round(performance.now() - started)}ms`;
  let bodyText = '';
  let finalInfo = base;

  if (res.type === 'opaque' || res.type === 'opaqueredirect') {
    setBody(tab, '', { noJson: true });
    setInfo(tab, { ...base, message: '不透明响应：浏览器不允许页面读取它的状态和内容（mode 为 no-cors 或 redirect 为 manual）' });
    return;
  }
  if (!res.body) {
    setBody(tab, '');
  } else if (app.settings.stream === 'true') {
    setInfo(tab, { ...base, message: '流式响应接收中...' });
    const dec = decoderFor(contentType);
    const reader = res.body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        const t = dec.decode(value, { stream: true });
        bodyText += t;
        if (bodyText.length > TEXT_LIMIT) bodyText = bodyText.slice(-TEXT_LIMIT / 2);
        appendBody(tab, t);
      }
      appendBody(tab, dec.decode());
      finalInfo = { ...base, time: totalTime(), message: '流式响应已完成' };
    } catch (e) {
      setInfo(tab, { ...base, time: totalTime(), message: tab.abort?.signal.aborted ? '请求已取消' : `流式响应错误: ${e.message}` });
      return;
    }
  } else if (/text\/event-stream/i.test(contentType)) {
    setInfo(tab, { ...base, message: 'SSE流式响应中...' });
    const dec = decoderFor(contentType);
    const lines = createSseTextReader();
    const reader = res.body.getReader();
    const show = (list) => {
      if (!list.length) return;
      const t = `${list.join('\n')}\n`;
      bodyText += t;
      if (bodyText.length > TEXT_LIMIT) bodyText = bodyText.slice(-TEXT_LIMIT / 2);
      appendBody(tab, t);
    };
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        show(lines.push(dec.decode(value, { stream: true })));
      }
      show(lines.push(dec.decode()));
      show(lines.end());
      finalInfo = { ...base, time: totalTime(), message: 'SSE流式响应已结束' };
    } catch (e) {
      setInfo(tab, { ...base, time: totalTime(), message: tab.abort?.signal.aborted ? '请求已取消' : `SSE读取失败：${e.message}` });
      return;
    }
  } else if (isBinaryType(contentType)) {
    res.body.cancel().catch(() => {});
    bodyText = `[二进制内容] - ${contentType}\n请使用“发送”旁的“下载”保存该文件`;
    setBody(tab, bodyText, { noJson: true });
  } else {
    let shownAt = 0;
    const progress = (n) => {
      const now = performance.now();
      if (now - shownAt < 100) return;
      shownAt = now;
      setInfo(tab, { ...base, loading: true, message: `正在接收… 已收到 ${formatSize(n)}` });
    };
    const { chunks, size, cut } = await readAll(res, progress);
    const blob = new Blob(chunks, { type: contentType || 'application/octet-stream' });
    const notices = [];
    let shown;
    let fullText = null;
    if (size <= TEXT_LIMIT) {
      const text = decoderFor(contentType).decode(await blob.arrayBuffer());
      bodyText = text;
      if (text.length > DISPLAY_LIMIT) {
        fullText = text;
        shown = text.slice(0, DISPLAY_LIMIT);
      } else {
        shown = text;
      }
    } else {
      shown = decoderFor(contentType).decode(await blob.slice(0, DISPLAY_LIMIT).arrayBuffer());
      bodyText = shown;
    }
    if (cut) notices.push(`响应体超过 ${formatSize(MAX_READ_BYTES)}，已停止接收；`);
    if (shown.length < (fullText ?? bodyText).length || size > TEXT_LIMIT || cut) {
      notices.push(`响应体共 ${formatSize(size)}，这里只显示开头部分，完整内容请下载。`);
    }
    tab.response.fileName = downloadFileName(hdr.get('Content-Disposition'), contentType);
    setBody(tab, shown, { fullText, blob: notices.length ? blob : null, notice: notices.join('') });
  }

  // The post-response script may replace the body shown.
  const post = await runHook('post', hooks, {
    status: res.status, statusText, headers: Object.fromEntries(hdr.rows), body: bodyText, duration: elapsed,
    contentType, json: tab.response.json ? tab.response.json.value : null,
  });
  if (post && post.body !== undefined) {
    const b = post.body;
    setBody(tab, typeof b === 'string' ? b : JSON.stringify(b, null, 2));
  }
  setInfo(tab, finalInfo);
}

async function saveDownload(tab, res) {
  if (!res.ok) throw new SendError(`HTTP error! status: ${res.status}`);
  const hdr = responseHeaders(res);
  setHeaders(tab, hdr.rows);
  const contentType = hdr.get('Content-Type') || '';
  setInfo(tab, { loading: true, message: '正在下载…' });
  const blob = await res.blob();
  const name = downloadFileName(hdr.get('Content-Disposition'), contentType);
  saveFile(name, blob);
  setInfo(tab, { file: { name, size: formatKb(blob.size), type: contentType } });
  setBody(tab, '[二进制文件内容已下载]', { noJson: true });
}

// The fetch options of a direct request.
function directInit(method, headers, kind, body, signal) {
  const s = app.settings;
  const h = new Headers();
  for (const { name, value } of headers) {
    try {
      h.set(name, value);
    } catch {
      throw new SendError(`无效的请求头: ${name}`);
    }
  }
  const init = {
    method, headers: h, signal, cache: s.cache, mode: s.mode, credentials: s.credentials, redirect: s.redirect,
    referrer: s.referrer, referrerPolicy: s.referrerPolicy, keepalive: !!s.keepalive,
  };
  if (s.integrity) init.integrity = s.integrity;
  // fetch refuses a body on GET and HEAD.
  if (body !== undefined && body !== null && method !== 'GET' && method !== 'HEAD') {
    if (typeof body === 'string' || body instanceof Blob || body instanceof ArrayBuffer) init.body = body;
    else if (Array.isArray(body)) {
      const fd = new FormData();
      for (const entry of body) if (Array.isArray(entry)) fd.append(String(entry[0]), entry[1] instanceof Blob ? entry[1] : String(entry[1] ?? ''));
      init.body = fd;
    } else init.body = JSON.stringify(body);
    const type = directContentType(kind, h.get('Content-Type') ?? undefined);
    if (type === null) h.delete('Content-Type');
    else if (type) h.set('Content-Type', type);
  }
  return init;
}

// A failure of the forwarder itself (no target answer): plain text without the summary header.
async function forwarderError(res) {
  if (res.status < 400 || res.headers.has('X-Response-Headers')) return null;
  if (!/^text\/plain/i.test(res.headers.get('Content-Type') || '')) return null;
  return (await res.text()).trim() || `HTTP ${res.status}`;
}

export async function send(tab, { download = false } = {}) {
  if (tab.loading) {
    cancel(tab);
    return;
  }
  const compose = tab.compose;
  closeStreams(tab);
  clearResponse(tab);
  tab.abort = new AbortController();
  const { signal } = tab.abort;
  setLoading(tab, true);
  setInfo(tab, { loading: true, message: '请求中...' });
  const snapshot = composeToRecord(compose);
  try {
    await app.modeReady;
    let url = applyDefaultScheme(substituteVariables(compose.url, app.variables).trim(), app.settings.default_protocol);
    if (!url) throw new SendError('请输入有效的URL');
    let headers;
    try {
      headers = mergeRequestHeaders(app.globalHeaders, compose.headers, app.variables);
    } catch (e) {
      if (e instanceof HeaderNameError) throw new SendError(e.message);
      throw e;
    }
    let method = compose.method;
    let body = bodyBeforeScript(compose, method);

    const pre = await runHook('pre', compose.hooks, {
      url, method, headers: headersObject(headers), body, bodyType: compose.bodyType,
      settings: { ...app.settings }, variables: variablesObject(app.variables),
    }, signal);
    if (signal.aborted) throw new DOMException('aborted', 'AbortError');
    if (pre) {
      if (typeof pre.url === 'string' && pre.url.trim()) url = pre.url.trim();
      if (typeof pre.method === 'string' && pre.method.trim()) method = pre.method.trim().toUpperCase();
      if (pre.headers && typeof pre.headers === 'object' && !Array.isArray(pre.headers)) headers = headersList(pre.headers);
      if ('body' in pre) body = pre.body;
    }

    if (method === 'WS' || method === 'SSE') {
      if (!app.proxyMode) throw new SendError('直连模式下不能使用 WS 和 SSE');
      if (download) throw new SendError('WS 和 SSE 请求不能下载');
      await openStream(tab, { url, method, headers, signal, onStarted: () => addHistory(snapshot) });
      return;
    }

    let request;
    if (app.proxyMode) {
      const bodyText = compose.bodyType === 'json' || compose.bodyType === 'text' ? proxyBodyText(compose, body) : '';
      const fields = buildProxyFields({ url, method, compose, headers, settings: app.settings, bodyText });
      request = ['/api/forward', { method: 'POST', body: formFromFields(fields), signal }];
    } else {
      request = [url, directInit(method, headers, compose.bodyType, body, signal)];
    }
    // The response time runs from just before the request to the arrival of its headers.
    const started = performance.now();
    const res = await fetch(...request);
    const elapsed = Math.round(performance.now() - started);
    if (app.proxyMode) {
      const failure = await forwarderError(res);
      if (failure) throw new SendError(failure);
    }
    if (download) await saveDownload(tab, res);
    else await showResponse(tab, res, { elapsed, started, hooks: compose.hooks });
    addHistory(snapshot);
  } catch (e) {
    const aborted = signal.aborted || (e && e.name === 'AbortError');
    const message = aborted ? '请求已取消' : e instanceof ShownError ? e.message : `请求错误: ${e && e.message ? e.message : e}`;
    // The body and headers of a failed request are cleared; a cancelled read keeps what came.
    if (!aborted || !tab.response.body) {
      setHeaders(tab, []);
      setBody(tab, '', { noJson: true });
    }
    setInfo(tab, { error: message });
  } finally {
    setLoading(tab, false);
  }
}

export function initSend() {
  $('btnSend').addEventListener('click', () => send(activeTab()));
  const menu = $('sendMenu');
  $('btnSendMenu').addEventListener('click', (e) => {
    e.stopPropagation();
    menu.hidden = !menu.hidden;
  });
  document.addEventListener('click', () => { menu.hidden = true; });
  $('btnDownload').addEventListener('click', () => {
    menu.hidden = true;
    const tab = activeTab();
    if (!tab.loading) send(tab, { download: true });
  });
}
