// The request editor of the active tab: method, URL, header rows and the body editors.
import { $, h, options, selectTab, fileButton } from './dom.js';
import { app, activeTab, on, saveTabs, DEFAULT_TAB_NAME } from './state.js';
import { renderKvTable } from './rows.js';
import { renderJsonTree } from './jsonTree.js';
import { toast } from './dialogs.js';
import { METHODS, BODY_TYPES, BODY_LABELS, NEW_ROW, newHeaderRow, newFormRow, fixSelection } from '../lib/records.js';
import { tabNameFromUrl } from '../lib/url.js';
import { formatKb } from '../lib/text.js';
import { updateTabLabel } from './tabs.js';
import { wsSendSelected, wsClose } from './streams.js';

const c = () => activeTab().compose;

// ---- method and URL ----

export function renderMethodOptions() {
  const sel = $('method');
  const value = c().method;
  sel.replaceChildren(...METHODS.map((m) => {
    const streaming = m === 'WS' || m === 'SSE';
    const off = streaming && app.modeKnown && !app.proxyMode;
    return h('option', { value: m, disabled: off, title: off ? '直连模式下不可用' : null }, m);
  }));
  sel.value = value;
}

function onMethod() {
  const tab = activeTab();
  tab.compose.method = $('method').value;
  $('method').className = `m-${tab.compose.method}`;
  if (tab.compose.method === 'WS' && tab.compose.bodyType === 'none') {
    tab.compose.bodyType = 'websocket';
    renderBody();
  }
  updateTabLabel(tab);
  saveTabs();
}

function onUrl() {
  const tab = activeTab();
  tab.compose.url = $('url').value;
  const name = tabNameFromUrl(tab.compose.url) || DEFAULT_TAB_NAME;
  if (name !== tab.name) {
    tab.name = name;
    updateTabLabel(tab);
    saveTabs();
  }
}

// ---- headers ----

function countHeaders() {
  const n = c().headers.filter((r) => r.enabled && String(r.name).trim()).length;
  document.querySelector('#requestTabs [data-pane=headers]').replaceChildren('请求头', n ? h('span', { class: 'count' }, String(n)) : '');
}

function renderHeaders() {
  renderKvTable($('headerRows'), c().headers, {
    check: 'enabled',
    columns: [{ key: 'name', label: '名称' }, { key: 'value', label: '值' }, { key: 'remark', label: '备注' }],
    newRow: newHeaderRow,
    onChange: countHeaders,
  });
  countHeaders();
}

// ---- body ----

function removeRow(kind, i) {
  const rows = c().bodies[kind];
  rows.splice(i, 1);
  fixSelection(rows, kind);
  renderBody();
}

function addRow(kind) {
  c().bodies[kind].push(NEW_ROW[kind](false));
  fixSelection(c().bodies[kind], kind);
  renderBody();
}

function select(kind, row) {
  for (const r of c().bodies[kind]) r.selected = r === row;
  renderBody();
}

function altHead(kind, row, i, extra = []) {
  return h('div', { class: 'alt-head' },
    h('label', { class: 'check', title: '发送时使用这一行' },
      h('input', { type: 'radio', name: `alt-${kind}`, checked: !!row.selected, onchange: () => select(kind, row) }), '使用'),
    ...extra,
    h('input', { type: 'text', class: 'remark', placeholder: '备注', value: row.remark, oninput: (e) => { row.remark = e.target.value; } }),
    h('button', { type: 'button', class: 'danger', onclick: () => removeRow(kind, i) }, '删除'));
}

function textRows(kind) {
  return c().bodies[kind].map((row, i) => {
    const wrap = h('div', { class: `alt-row${row.selected ? ' selected' : ''}` });
    const ta = h('textarea', { class: 'code', spellcheck: 'false', placeholder: kind === 'json' ? '{"key": "value"}' : '请求体文本',
      value: row.content, oninput: (e) => { row.content = e.target.value; } });
    const extra = [];
    let tree = null;
    if (kind === 'json') {
      extra.push(h('button', { type: 'button', class: 'json-format', onclick: () => {
        if (!row.formatted) {
          try {
            JSON.parse(row.content);
          } catch (e) {
            toast(`JSON格式不正确: ${e.message}`, 'error');
            return;
          }
        }
        row.formatted = !row.formatted;
        renderBody();
      } }, row.formatted ? '显示原始' : '格式化'));
      if (row.formatted) {
        tree = h('div', { class: 'json-tree' });
        renderJsonTree(tree, JSON.parse(row.content), 3);
      }
    }
    wrap.append(altHead(kind, row, i, extra), tree || ta);
    return wrap;
  });
}

function binaryRows() {
  return c().bodies.binary.map((row, i) => {
    const info = row.file
      ? h('span', { class: 'file-info' }, `${row.file.name} (${formatKb(row.file.size)})`)
      : row.fileName ? h('span', { class: 'file-info stale' }, `文件: ${row.fileName}（请重新选择文件）`) : h('span', { class: 'file-info' }, '未选择文件');
    return h('div', { class: `alt-row${row.selected ? ' selected' : ''}` },
      altHead('binary', row, i),
      h('div', { class: 'file-line' },
        fileButton((files) => { row.file = files[0] || null; row.fileName = row.file ? row.file.name : ''; renderBody(); }),
        info));
  });
}

function formDataRows() {
  const rows = c().bodies.formdata;
  return [
    h('div', { class: 'kv-row fd-row head' }, h('span'), h('span', {}, '键'), h('span', {}, '类型'), h('span', {}, '值'), h('span', {}, '备注'), h('span')),
    rows.map((row, i) => {
      let value;
      if (row.type === 'file') {
        const names = row.files.length
          ? row.files.map((f) => `${f.name} (${formatKb(f.size)})`).join('，')
          : row.fileHint ? `文件: ${row.fileHint}（请重新选择文件）` : '未选择文件';
        value = h('div', { class: 'file-line' },
          fileButton((files) => { row.files = files; if (files.length) row.fileHint = ''; renderBody(); }, { multiple: true }),
          h('span', { class: `file-info${!row.files.length && row.fileHint ? ' stale' : ''}` }, names));
      } else {
        value = h('input', { type: 'text', class: 'col-value', placeholder: '值', value: row.value, oninput: (e) => { row.value = e.target.value; } });
      }
      return h('div', { class: `kv-row fd-row${row.enabled ? '' : ' disabled'}` },
        h('input', { type: 'checkbox', title: '启用', checked: row.enabled, onchange: (e) => { row.enabled = e.target.checked; } }),
        h('input', { type: 'text', class: 'col-key', placeholder: '键', value: row.key, oninput: (e) => { row.key = e.target.value; } }),
        h('select', { class: 'col-type', onchange: (e) => { row.type = e.target.value; renderBody(); } }, options([['text', '文本'], ['file', '文件']], row.type)),
        value,
        h('input', { type: 'text', class: 'remark', placeholder: '备注', value: row.remark, oninput: (e) => { row.remark = e.target.value; } }),
        h('button', { type: 'button', class: 'icon', title: '删除', onclick: () => removeRow('formdata', i) }, '✕'));
    }),
  ];
}

function wsRows() {
  return c().bodies.websocket.map((row, i) => {
    const typeSel = h('select', { class: 'ws-type', onchange: (e) => { row.type = e.target.value; renderBody(); } },
      options([['text', '文本'], ['binary', '二进制(Base64)'], ['file', '文件']], row.type));
    let content;
    if (row.type === 'file') {
      const info = row.file ? `${row.file.name} (${formatKb(row.file.size)})` : row.value ? `文件: ${row.value}（请重新选择文件）` : '未选择文件';
      content = h('div', { class: 'file-line' },
        fileButton((files) => { row.file = files[0] || null; row.value = row.file ? row.file.name : ''; renderBody(); }),
        h('span', { class: 'file-info' }, info));
    } else {
      content = h('textarea', { class: 'code', spellcheck: 'false', placeholder: row.type === 'binary' ? 'Base64 文本，例如 AAEC/w==' : '消息文本',
        value: row.value, oninput: (e) => { row.value = e.target.value; } });
    }
    return h('div', { class: `alt-row${row.selected ? ' selected' : ''}` }, altHead('websocket', row, i, [typeSel]), content);
  });
}

export function renderBody() {
  const compose = c();
  const kind = compose.bodyType;
  for (const input of $('bodyKinds').querySelectorAll('input')) input.checked = input.value === kind;
  const ed = $('bodyEditor');
  const add = (k) => h('div', { class: 'row-actions' }, h('button', { type: 'button', class: 'add-row', onclick: () => addRow(k) }, '添加行'));
  switch (kind) {
    case 'json':
    case 'text':
      ed.replaceChildren(...textRows(kind), add(kind));
      break;
    case 'binary':
      ed.replaceChildren(...binaryRows(), add(kind));
      break;
    case 'form': {
      const box = h('div', { class: 'kv-table' });
      ed.replaceChildren(box);
      renderKvTable(box, compose.bodies.form, {
        check: 'enabled',
        columns: [{ key: 'name', label: '名称' }, { key: 'value', label: '值' }, { key: 'remark', label: '备注' }],
        newRow: newFormRow,
      });
      break;
    }
    case 'formdata':
      ed.replaceChildren(h('div', { class: 'kv-table' }, formDataRows()), add(kind));
      break;
    case 'websocket':
      ed.replaceChildren(...wsRows(), h('div', { class: 'ws-actions' },
        h('button', { type: 'button', class: 'add-row', onclick: () => addRow('websocket') }, '添加行'),
        h('span', { class: 'grow' }),
        h('button', { type: 'button', id: 'btnWsClose', onclick: () => wsClose(activeTab()) }, '关闭连接'),
        h('button', { type: 'button', id: 'btnWsSend', class: 'primary', onclick: () => wsSendSelected(activeTab()) }, '发送')));
      break;
    default:
      ed.replaceChildren(h('div', { class: 'body-none' }, '这个请求没有请求体'));
  }
  const label = document.querySelector('#requestTabs [data-pane=body]');
  label.replaceChildren('请求体', kind !== 'none' ? h('span', { class: 'count' }, BODY_LABELS[kind]) : '');
}

export function renderCompose() {
  const compose = c();
  renderMethodOptions();
  $('method').className = `m-${compose.method}`;
  $('url').value = compose.url;
  renderHeaders();
  renderBody();
}

export function initCompose() {
  $('method').addEventListener('change', onMethod);
  $('url').addEventListener('input', onUrl);
  $('bodyKinds').replaceChildren(...BODY_TYPES.map((k) => h('label', {},
    h('input', { type: 'radio', name: 'bodyKind', value: k, onchange: () => { c().bodyType = k; renderBody(); } }), BODY_LABELS[k])));
  const tabs = [...document.querySelectorAll('#requestTabs [data-pane]')];
  const panes = [...document.querySelectorAll('.request-pane .pane')];
  selectTab(tabs, panes, 'pane', 'headers');
  for (const b of tabs) b.addEventListener('click', () => selectTab(tabs, panes, 'pane', b.dataset.pane));
  on('tab', renderCompose);
  on('mode', renderMethodOptions);
}
