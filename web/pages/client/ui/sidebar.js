// The side panel: history, saved requests in collections, variables and global headers,
// with their export and import files.
import { $, h, options, saveFile, pickFile } from './dom.js';
import {
  app, activeTab, on, emit, saveHistory, saveCollections, saveVariables, saveGlobalHeaders, saveSettings,
  saveSidePanel, saveTabs, currentCollection, SIDE_PANELS, DEFAULT_TAB_NAME,
} from './state.js';
import { toast, confirmDialog, promptDialog } from './dialogs.js';
import { renderKvTable } from './rows.js';
import { recordToCompose, composeToRecord } from '../lib/records.js';
import { tabNameFromUrl } from '../lib/url.js';
import { localDateTime } from '../lib/text.js';
import { DEFAULT_COLLECTION, settleCollections } from '../lib/collections.js';
import { prepareVariableRows, prepareGlobalHeaderRows, BRACE_ERROR, upsertVariable, upsertGlobalHeader } from '../lib/variables.js';
import {
  EXPORT_NAMES, collectionExportName, IMPORT_ERRORS, exportText, parseImport, historyImportNeedsConfirm,
  historyConfirmText, importHistory, importApis, normalizeVariables, normalizeGlobalHeaders, exportConfig, importConfig,
} from '../lib/transfer.js';

// ---- panel switching ----

export function showPanel(name) {
  app.sidePanel = SIDE_PANELS.includes(name) ? name : 'history';
  saveSidePanel();
  for (const b of document.querySelectorAll('.side-tabs [data-panel]')) b.setAttribute('aria-selected', String(b.dataset.panel === app.sidePanel));
  for (const p of document.querySelectorAll('.side-panel')) p.classList.toggle('active', p.dataset.panel === app.sidePanel);
}

// Loads a record into the active tab.
function loadRecord(record) {
  const tab = activeTab();
  tab.compose = recordToCompose(record);
  tab.name = tabNameFromUrl(tab.compose.url) || DEFAULT_TAB_NAME;
  saveTabs();
  emit('tab');
  emit('tabs');
}

const exportJson = (name, value) => saveFile(name, exportText(value), 'application/json');

// Reads an import file: resolves with the parsed value, or undefined when no file was chosen.
async function readImport() {
  const file = await pickFile();
  if (!file) return undefined;
  return parseImport(await file.text());
}

async function importWith(errorPrefix, apply) {
  try {
    const value = await readImport();
    if (value === undefined) return;
    await apply(value);
  } catch (e) {
    toast(`${errorPrefix}${e.message}`, 'error');
  }
}

// A success message only when everything reached local storage (the store reports failures).
function doneMessage(saved, text) {
  if (saved) toast(text, 'success');
  else toast(`${text}，但未能全部保存到本地存储`, 'warn');
}

// ---- history ----

function methodTag(m) {
  return h('span', { class: `method-tag m-${m}` }, m);
}

export function renderHistory() {
  const list = $('historyList');
  if (!app.history.length) {
    list.replaceChildren(h('li', { class: 'empty' }, '暂无历史记录'));
    return;
  }
  list.replaceChildren(...app.history.map((r) => h('li', { onclick: () => loadRecord(r), title: '加载请求' },
    h('div', { class: 'entry-top' }, methodTag(String(r.method ?? '')), h('span', { class: 'entry-time' }, localDateTime(r.timestamp)),
      h('button', { type: 'button', class: 'link', onclick: (e) => { e.stopPropagation(); loadRecord(r); } }, '加载请求')),
    h('div', { class: 'entry-url' }, String(r.url ?? '')))));
}

function initHistory() {
  $('btnHistoryExport').addEventListener('click', () => {
    if (!app.history.length) return toast('历史记录为空，无需导出', 'warn');
    exportJson(EXPORT_NAMES.history, app.history);
  });
  $('btnHistoryImport').addEventListener('click', () => importWith(IMPORT_ERRORS.history, async (value) => {
    if (historyImportNeedsConfirm(value) && !(await confirmDialog(historyConfirmText()))) return;
    app.history = importHistory(app.history, value);
    const saved = saveHistory();
    renderHistory();
    doneMessage(saved, '历史记录导入成功');
  }));
  $('btnHistoryClear').addEventListener('click', async () => {
    if (!(await confirmDialog('确定要清空所有历史记录吗？此操作不可撤销。'))) return;
    app.history = [];
    saveHistory();
    renderHistory();
  });
  on('history', renderHistory);
}

// ---- collections ----

export function renderApis() {
  const cur = currentCollection();
  const sel = $('collectionSelect');
  sel.replaceChildren(...options(app.collections.map((c) => [c.name, `${c.name} (${c.apis.length})`]), cur.name));
  sel.value = cur.name;
  const list = $('apiList');
  if (!cur.apis.length) {
    list.replaceChildren(h('li', { class: 'empty' }, '这个集合还没有接口，点击 URL 旁的“保存”添加'));
    return;
  }
  list.replaceChildren(...cur.apis.map((r, i) => h('li', { onclick: () => loadRecord(r), title: '加载请求' },
    h('div', { class: 'entry-top' }, methodTag(String(r.method ?? '')), h('span', { class: 'entry-name' }, String(r.name ?? '')),
      h('button', { type: 'button', class: 'link', onclick: (e) => { e.stopPropagation(); loadRecord(r); } }, '加载'),
      h('button', { type: 'button', class: 'link', onclick: async (e) => {
        e.stopPropagation();
        if (!(await confirmDialog(`确定要删除接口“${r.name ?? ''}”吗？`))) return;
        cur.apis.splice(i, 1);
        saveCollections();
        renderApis();
      } }, '删除')),
    h('div', { class: 'entry-url' }, String(r.url ?? '')))));
}

export async function saveCurrentRequest() {
  const tab = activeTab();
  const name = await promptDialog('请输入接口名称：', tab.name === DEFAULT_TAB_NAME ? '' : tab.name);
  if (name === null) return;
  if (!name.trim()) return toast('接口名称不能为空', 'warn');
  const cur = currentCollection();
  cur.apis.unshift(composeToRecord(tab.compose, new Date().toISOString(), name.trim()));
  const saved = saveCollections();
  renderApis();
  showPanel('apis');
  doneMessage(saved, `已保存到集合“${cur.name}”`);
}

function initApis() {
  $('collectionSelect').addEventListener('change', (e) => {
    app.currentCollection = e.target.value;
    saveCollections();
    renderApis();
  });
  $('btnCollectionAdd').addEventListener('click', async () => {
    const name = await promptDialog('请输入新集合名称：', '');
    if (name === null || !name.trim()) return;
    if (app.collections.some((c) => c.name === name.trim())) return toast('集合名已存在', 'error');
    app.collections.push({ name: name.trim(), apis: [] });
    app.currentCollection = name.trim();
    saveCollections();
    renderApis();
  });
  $('btnCollectionDelete').addEventListener('click', async () => {
    const cur = currentCollection();
    if (cur.name === DEFAULT_COLLECTION) return toast('默认集合不能删除', 'error');
    if (!(await confirmDialog('确定要删除集合及其所有接口吗？'))) return;
    app.collections = app.collections.filter((c) => c !== cur);
    const settled = settleCollections(app.collections, null, DEFAULT_COLLECTION);
    app.collections = settled.collections;
    app.currentCollection = DEFAULT_COLLECTION;
    saveCollections();
    renderApis();
  });
  $('btnApisExport').addEventListener('click', () => {
    const cur = currentCollection();
    exportJson(collectionExportName(cur.name), cur.apis);
  });
  $('btnApisImport').addEventListener('click', () => importWith(IMPORT_ERRORS.apis, (value) => {
    const cur = currentCollection();
    cur.apis = importApis(cur.apis, value);
    const saved = saveCollections();
    renderApis();
    doneMessage(saved, '接口列表导入成功');
  }));
  on('collections', renderApis);
}

// ---- variables and global headers: edited in a draft, kept on 保存 ----

// One panel of named values. p.id names its elements: the table `${id}Rows` (first letter
// lower-cased) and the buttons `btn${id}Add`, ...Save, ...Clear, ...Export, ...Import.
function kvPanel(p) {
  const { nameKey, valueKey } = p;
  const blank = () => ({ enable: true, [nameKey]: '', [valueKey]: '' });
  const button = (what, label, cls) => h('button', { type: 'button', id: `btn${p.id}${what}`, class: cls }, label);
  const table = h('div', { class: 'kv-table', id: `${p.id[0].toLowerCase()}${p.id.slice(1)}Rows` });
  const buttons = { Add: button('Add', '添加'), Save: button('Save', '保存', 'primary'), Clear: button('Clear', '清空', 'danger'),
    Export: button('Export', '导出'), Import: button('Import', '导入') };
  $(p.panel).replaceChildren(h('p', { class: 'hint' }, p.hint), table, h('div', { class: 'panel-bar' }, Object.values(buttons)));

  let draft = [];
  const draw = () => renderKvTable(table, draft, {
    check: 'enable',
    columns: [{ key: nameKey, label: p.labels[0] }, { key: valueKey, label: p.labels[1] }],
    newRow: blank,
    addLabel: null,
  });
  const reset = () => {
    draft = p.rows().map((r) => ({ ...r }));
    if (!draft.length) draft.push(blank());
    draw();
  };
  buttons.Add.addEventListener('click', () => {
    draft.push(blank());
    draw();
    const rows = table.querySelectorAll('.kv-row:not(.head)');
    rows[rows.length - 1]?.querySelector('input[type=text]')?.focus();
  });
  buttons.Save.addEventListener('click', () => {
    const { saved, kept } = p.prepare(draft);
    const ok = p.save(saved);
    // Rows that were refused stay in the table so they can be corrected.
    draft = [...saved.map((r) => ({ ...r })), ...kept];
    if (!draft.length) draft.push(blank());
    draw();
    doneMessage(ok, p.savedText);
  });
  buttons.Clear.addEventListener('click', async () => {
    if (!(await confirmDialog(p.clearText))) return;
    p.save([]);
    reset();
  });
  buttons.Export.addEventListener('click', () => exportJson(p.exportName, p.rows()));
  buttons.Import.addEventListener('click', () => importWith(p.importError, (value) => {
    const ok = p.save(p.normalize(value));
    reset();
    doneMessage(ok, p.importedText);
  }));
  // A script set one value: update that row of the draft, keep the other edits.
  on(p.event, (change) => {
    if (!change) return reset();
    draft = p.upsert(draft.filter((r) => r[nameKey] !== '' || r[valueKey] !== ''), change.name, change.value);
    return draw();
  });
  reset();
}

function initVariables() {
  kvPanel({
    panel: 'panel-variables', id: 'Variable', hint: '在 URL 和请求头中用 {{变量名}} 引用',
    rows: () => app.variables, nameKey: 'env_name', valueKey: 'env_value', labels: ['变量名', '变量值'],
    save: (rows) => { app.variables = rows; return saveVariables(); },
    prepare: (draft) => {
      const { saved, rejected } = prepareVariableRows(draft);
      if (rejected.length) toast(BRACE_ERROR, 'error');
      return { saved, kept: draft.filter((r) => rejected.includes(String(r.env_name ?? '').trim())) };
    },
    savedText: '变量保存成功', clearText: '确定要清空所有变量吗？', exportName: EXPORT_NAMES.variables,
    importError: IMPORT_ERRORS.variables, normalize: normalizeVariables, importedText: '变量导入成功',
    event: 'variables', upsert: upsertVariable,
  });
}

function initGlobalHeaders() {
  kvPanel({
    panel: 'panel-globalHeaders', id: 'GlobalHeader', hint: '每个请求都会带上启用的全局请求头，标签页中的同名请求头优先',
    rows: () => app.globalHeaders, nameKey: 'header_name', valueKey: 'header_value', labels: ['名称', '值'],
    save: (rows) => { app.globalHeaders = rows; return saveGlobalHeaders(); },
    prepare: (draft) => ({ saved: prepareGlobalHeaderRows(draft), kept: [] }),
    savedText: '全局请求头保存成功', clearText: '确定要清空所有全局请求头吗？', exportName: EXPORT_NAMES.globalHeaders,
    importError: IMPORT_ERRORS.globalHeaders, normalize: normalizeGlobalHeaders, importedText: '全局请求头导入成功',
    event: 'globalHeaders', upsert: upsertGlobalHeader,
  });
}

// ---- the whole configuration ----

function initConfigTransfer() {
  $('btnExportConfig').addEventListener('click', () => exportJson(EXPORT_NAMES.config, exportConfig({
    history: app.history, collections: app.collections, variables: app.variables, globalHeaders: app.globalHeaders, settings: app.settings,
  })));
  $('btnImportConfig').addEventListener('click', () => importWith(IMPORT_ERRORS.config, (value) => {
    const parts = importConfig(value);
    let ok = true;
    if (parts.history) {
      app.history = parts.history;
      ok = saveHistory() && ok;
    }
    if (parts.collections) {
      const settled = settleCollections(parts.collections, null, parts.current);
      app.collections = settled.collections;
      app.currentCollection = settled.current;
      ok = saveCollections() && ok;
    }
    if (parts.variables) {
      app.variables = parts.variables;
      ok = saveVariables() && ok;
    }
    if (parts.globalHeaders) {
      app.globalHeaders = parts.globalHeaders;
      ok = saveGlobalHeaders() && ok;
    }
    if (parts.settings) {
      app.settings = parts.settings;
      ok = saveSettings() && ok;
    }
    renderHistory();
    renderApis();
    emit('variables');
    emit('globalHeaders');
    doneMessage(ok, '配置导入成功');
  }));
}

export function initSidebar() {
  for (const b of document.querySelectorAll('.side-tabs [data-panel]')) b.addEventListener('click', () => showPanel(b.dataset.panel));
  initHistory();
  initApis();
  initVariables();
  initGlobalHeaders();
  initConfigTransfer();
  $('btnSave').addEventListener('click', saveCurrentRequest);
  renderHistory();
  renderApis();
  showPanel(app.sidePanel);
}
