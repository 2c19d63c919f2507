// The response area: information block, headers table and body of the active tab. A tab's
// response lives in the tab (tab.response), so a late answer lands in the tab that asked and
// shows when that tab is selected again.
import { $, h, selectTab, copyText, saveFile, throttleFrame } from './dom.js';
import { activeTab, emptyResponse } from './state.js';
import { renderJsonTree } from './jsonTree.js';
import { formatJson, detectJson, JsonTooLargeError } from '../lib/json.js';
import { toast } from './dialogs.js';

// How much of a body is put on screen; the rest is offered for download.
export const DISPLAY_LIMIT = 1024 * 1024;
// Bodies up to this size are decoded whole (copy, scripts, JSON tree).
export const TEXT_LIMIT = 32 * 1024 * 1024;
// The indented JSON offered for copying is given up beyond this many characters.
const COPY_LIMIT = 32 * 1024 * 1024;
// A running log (stream, WebSocket) keeps its newest part when it grows past this.
const LOG_LIMIT = 2 * 1024 * 1024;

const isActive = (tab) => tab === activeTab();

export function clearResponse(tab) {
  tab.response = emptyResponse();
  if (isActive(tab)) renderResponse();
}

export function setInfo(tab, info) {
  tab.response.info = info;
  if (isActive(tab)) renderInfo(tab.response);
}

export function setHeaders(tab, rows) {
  tab.response.headers = rows;
  if (isActive(tab)) renderHeaders(tab.response);
}

// The body to show; opts: {fullText, blob, notice, contentType}. JSON is detected here.
export function setBody(tab, text, opts = {}) {
  const r = tab.response;
  r.body = text;
  r.fullText = opts.fullText ?? null;
  r.blob = opts.blob ?? null;
  r.notice = opts.notice ?? '';
  const whole = r.fullText ?? text;
  const j = opts.noJson ? { ok: false } : detectJson(whole, opts.contentType ?? r.contentType);
  r.json = j.ok ? { value: j.value } : null;
  // A JSON body too long to show as text is shown as a tree, which holds all of it.
  r.view = r.json && r.fullText !== null && r.fullText.length > DISPLAY_LIMIT ? 'tree' : 'text';
  if (isActive(tab)) renderBody(r);
}

// Appends to a running body (streams, WebSocket messages).
export function appendBody(tab, text) {
  const r = tab.response;
  r.body += text;
  if (r.body.length > LOG_LIMIT) {
    r.body = r.body.slice(r.body.length - LOG_LIMIT / 2);
    r.notice = '内容过长，只保留最新的部分';
    r.trimmed = true;
  }
  if (isActive(tab)) {
    r.pending = (r.pending || '') + text;
    flushAppend();
  }
}

const flushAppend = throttleFrame(() => {
  const tab = activeTab();
  const r = tab.response;
  if (!r.pending) return;
  const pre = $('respBody');
  if (r.trimmed) {
    r.trimmed = false;
    renderBody(r);
  } else {
    pre.append(r.pending);
    const pane = pre.parentElement;
    if (pane.scrollHeight - pane.scrollTop - pane.clientHeight < 80) pane.scrollTop = pane.scrollHeight;
  }
  r.pending = '';
});

function renderInfo(r) {
  const box = $('respInfo');
  const info = r.info;
  box.className = 'resp-info';
  if (!info) {
    box.replaceChildren(h('span', { class: 'muted' }, '发送请求后在这里查看响应'));
    return;
  }
  if (info.error) {
    box.classList.add('error');
    box.replaceChildren(h('span', { class: 'item status' }, info.error));
    return;
  }
  if (info.loading) box.classList.add('loading');
  if (info.code !== undefined) box.classList.add(`s${String(info.code)[0]}`);
  const items = [];
  if (info.code !== undefined) items.push(h('span', { class: 'item status' }, h('b', {}, '状态码: '), `${info.code} ${info.text ?? ''}`.trim()));
  if (info.time !== undefined) items.push(h('span', { class: 'item time' }, h('b', {}, '响应时间: '), info.time));
  if (info.type !== undefined) items.push(h('span', { class: 'item type' }, h('b', {}, '内容类型: '), info.type || '未指定'));
  if (info.file) {
    items.push(h('span', { class: 'item file' }, h('b', {}, '文件名: '), info.file.name),
      h('span', { class: 'item size' }, h('b', {}, '大小: '), info.file.size),
      h('span', { class: 'item type' }, h('b', {}, '类型: '), info.file.type || '未指定'));
  }
  if (info.message) items.push(h('span', { class: 'item message' }, info.message));
  box.replaceChildren(...items);
}

function renderHeaders(r) {
  $('respHeaders').replaceChildren(...r.headers.map(([n, v]) => h('tr', {}, h('td', {}, n), h('td', {}, v))));
  const tab = document.querySelector('#responseTabs [data-rpane=headers]');
  tab.replaceChildren('响应头', r.headers.length ? h('span', { class: 'count' }, String(r.headers.length)) : '');
}

function renderBody(r) {
  r.pending = '';
  const pre = $('respBody');
  const tree = $('respTree');
  const showTree = r.view === 'tree' && r.json;
  pre.hidden = !!showTree;
  tree.hidden = !showTree;
  if (showTree) {
    pre.textContent = '';
    renderJsonTree(tree, r.json.value, 2);
  } else {
    tree.replaceChildren();
    pre.textContent = r.body;
  }
  $('btnRespFormat').hidden = !r.json;
  $('btnRespCopyFormatted').hidden = !r.json;
  $('btnRespFormat').textContent = showTree ? '显示原始' : '格式化JSON';
  const notice = $('respNotice');
  notice.hidden = !r.notice;
  notice.replaceChildren(r.notice, r.blob && r.notice
    ? h('button', { type: 'button', id: 'btnRespSaveFull', onclick: () => saveFile(r.fileName || 'response_body', r.blob) }, '下载完整内容')
    : '');
}

export function renderResponse() {
  const r = activeTab().response;
  renderInfo(r);
  renderHeaders(r);
  renderBody(r);
}

export function initResponseView() {
  const tabs = [...document.querySelectorAll('#responseTabs [data-rpane]')];
  const panes = [...document.querySelectorAll('.rpane')];
  selectTab(tabs, panes, 'rpane', 'body');
  for (const b of tabs) b.addEventListener('click', () => selectTab(tabs, panes, 'rpane', b.dataset.rpane));

  $('btnRespCopy').addEventListener('click', async () => {
    const r = activeTab().response;
    const text = r.fullText ?? r.body;
    if (!text) return toast('没有可复制的响应内容', 'warn');
    toast((await copyText(text)) ? '已复制到剪贴板！' : '复制失败，请手动选择内容复制', 'success');
  });
  $('btnRespClear').addEventListener('click', () => {
    const r = activeTab().response;
    Object.assign(r, { body: '', fullText: null, blob: null, notice: '', json: null, view: 'text' });
    renderBody(r);
  });
  $('btnRespFormat').addEventListener('click', () => {
    const r = activeTab().response;
    if (!r.json) return;
    r.view = r.view === 'tree' ? 'text' : 'tree';
    renderBody(r);
  });
  $('btnRespCopyFormatted').addEventListener('click', async () => {
    const r = activeTab().response;
    if (!r.json) return;
    let text;
    try {
      text = formatJson(r.json.value, 4, COPY_LIMIT);
    } catch (e) {
      if (!(e instanceof JsonTooLargeError)) throw e;
      toast(`格式化后的 JSON 超过 ${COPY_LIMIT / 1048576} MB（嵌套过深或内容过多），无法复制`, 'error');
      return;
    }
    if (await copyText(text)) toast('已复制到剪贴板！', 'success');
    else toast('复制失败', 'error');
  });
}
