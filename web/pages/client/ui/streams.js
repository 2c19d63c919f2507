// WebSocket and event-stream sessions through the workbench server's forwarders.
import { app, emit } from './state.js';
import { setInfo, setHeaders, appendBody } from './response.js';
import { toast } from './dialogs.js';
import { buildStreamFields } from '../lib/proxyForm.js';
import { selectedRow } from '../lib/records.js';
import { sseEventTypes } from '../lib/settings.js';
import { base64ToBytes, headerMapRows } from '../lib/text.js';

// An error whose text is shown as it is, without the "请求错误: " prefix.
export class ShownError extends Error {}

export function formFromFields(fields) {
  const fd = new FormData();
  for (const [name, value] of fields) {
    if (typeof value === 'string') fd.append(name, value);
    else fd.append(name, value, value.name);
  }
  return fd;
}

export function closeStreams(tab) {
  if (tab.ws) {
    const ws = tab.ws;
    tab.ws = null;
    try {
      ws.close(1000);
    } catch {
      // already closing
    }
  }
  if (tab.es) {
    tab.es.close();
    tab.es = null;
  }
}

const since = (tab) => `${Math.round(performance.now() - tab.streamStart)}ms`;

// Prepares the session with the forwarder and returns its connect_id.
async function prepare(fields, signal) {
  const res = await fetch('/api/forward', { method: 'POST', body: formFromFields(fields), signal });
  const text = await res.text();
  let data = null;
  try {
    data = JSON.parse(text);
  } catch {
    data = null;
  }
  if (!data || typeof data !== 'object') throw new ShownError(`连接失败: ${text.trim() || '未知错误'}`);
  if (data.code !== 0) throw new ShownError(`连接失败: ${data.msg || '未知错误'}`);
  return String(data.connect_id);
}

// Opens a WS or SSE session for the tab; onStarted() runs once it is under way.
export async function openStream(tab, { url, method, headers, signal, onStarted }) {
  const id = await prepare(buildStreamFields({ url, method, headers, settings: app.settings }), signal);
  tab.streamStart = performance.now();
  if (method === 'WS') openWebSocket(tab, id, onStarted);
  else openEventSource(tab, id, onStarted);
}

function openWebSocket(tab, id, onStarted) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://${location.host}/api/forward-ws?connect_id=${encodeURIComponent(id)}`);
  ws.binaryType = 'blob';
  tab.ws = ws;
  const mine = () => tab.ws === ws;
  ws.onopen = () => {
    if (!mine()) return;
    setInfo(tab, { code: 101, text: 'Switching Protocols', time: '持续连接中', type: 'websocket' });
    onStarted();
  };
  ws.onmessage = (e) => {
    if (!mine()) return;
    if (typeof e.data === 'string') {
      if (e.data.startsWith('{')) {
        try {
          const m = JSON.parse(e.data);
          if (m && m.type === 'headers') {
            setHeaders(tab, headerMapRows(m.headers));
            return;
          }
        } catch {
          // an ordinary message
        }
      }
      appendBody(tab, `${e.data}\n`);
    } else {
      appendBody(tab, '[Blob] data\n');
    }
  };
  ws.onerror = () => {
    if (mine()) setInfo(tab, { code: 101, text: 'WebSocket 错误', time: since(tab), type: 'websocket' });
  };
  ws.onclose = () => {
    if (!mine()) return;
    tab.ws = null;
    setInfo(tab, { code: 101, text: '连接已关闭', time: since(tab), type: 'websocket' });
    emit('stream', tab);
  };
}

function openEventSource(tab, id, onStarted) {
  const es = new EventSource(`/api/forward-sse?connect_id=${encodeURIComponent(id)}`);
  tab.es = es;
  const mine = () => tab.es === es;
  setInfo(tab, { code: 200, text: 'OK', time: '持续连接中', type: 'text/event-stream' });
  onStarted();
  es.addEventListener('x-lumbra-headers', (e) => {
    if (!mine()) return;
    try {
      setHeaders(tab, headerMapRows(JSON.parse(e.data)));
    } catch {
      appendBody(tab, `[x-lumbra-headers] ${e.data}\n`);
    }
  });
  es.onmessage = (e) => {
    if (mine()) appendBody(tab, `[message] ${e.data}\n`);
  };
  for (const name of sseEventTypes(app.settings)) {
    es.addEventListener(name, (e) => {
      if (mine()) appendBody(tab, `[${name}] ${e.data}\n`);
    });
  }
  // The first error ends the session: no automatic reconnection.
  es.onerror = () => {
    if (!mine()) return;
    es.close();
    tab.es = null;
    setInfo(tab, { code: 200, text: '流式响应已结束', time: since(tab), type: 'text/event-stream' });
    emit('stream', tab);
  };
}

// The 发送 button of the WebSocket body kind: sends the selected message row.
export async function wsSendSelected(tab) {
  const ws = tab.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN) {
    toast('WebSocket未连接', 'error');
    return;
  }
  const row = selectedRow(tab.compose, 'websocket');
  if (!row) {
    toast('请选择要发送的消息行', 'error');
    return;
  }
  if (row.type === 'binary') {
    let bytes;
    try {
      bytes = base64ToBytes(row.value);
    } catch {
      toast('Base64解码失败', 'error');
      return;
    }
    ws.send(bytes);
  } else if (row.type === 'file') {
    if (!row.file) {
      toast('请选择文件', 'error');
      return;
    }
    ws.send(await row.file.arrayBuffer());
  } else {
    ws.send(row.value);
  }
}

export function wsClose(tab) {
  if (tab.ws) tab.ws.close(1000);
  else toast('WebSocket未连接', 'warn');
}
