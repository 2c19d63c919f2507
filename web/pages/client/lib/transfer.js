// Export files and what importing them does to the stored data.
import { MAX_HISTORY_ITEMS, mergeHistory } from './history.js';
import { cleanCollections, mergeApis } from './collections.js';
import { normalizeSettings } from './settings.js';

export const EXPORT_NAMES = Object.freeze({
  history: 'history_export.json',
  variables: 'variables_export.json',
  globalHeaders: 'global_headers_export.json',
  config: 'curl_config_export.json',
});
export const collectionExportName = (name) => `${name}_apis_export.json`;

export const IMPORT_ERRORS = Object.freeze({
  history: '导入历史记录时发生错误: ',
  apis: '导入接口列表时发生错误: ',
  variables: '导入变量时发生错误: ',
  globalHeaders: '导入全局请求头时发生错误: ',
  config: '导入配置时发生错误: ',
});

export const exportText = (value) => JSON.stringify(value, null, 2);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Parses an import file's text; JSON errors keep the parser's words.
export function parseImport(text) {
  return JSON.parse(String(text).replace(/^\uFEFF/, ''));
}

function requireArray(value) {
  if (!Array.isArray(value)) throw new Error('文件内容必须是数组');
  return value;
}

export const historyImportNeedsConfirm = (value) => Array.isArray(value) && value.length > MAX_HISTORY_ITEMS;
export const historyConfirmText = () => `导入的历史记录项超过${MAX_HISTORY_ITEMS}条，是否继续？`;

export function importHistory(stored, value) {
  return mergeHistory(stored, requireArray(value));
}

export function importApis(apis, value) {
  return mergeApis(apis, requireArray(value));
}

export function normalizeVariables(value) {
  return requireArray(value).filter(isObject).map((v, i) => ({
    row_id: i + 1, enable: v.enable !== false && v.enable !== 'false',
    env_name: String(v.env_name ?? ''), env_value: String(v.env_value ?? ''),
  }));
}

export function normalizeGlobalHeaders(value) {
  return requireArray(value).filter(isObject).map((h, i) => ({
    row_id: i + 1, enable: h.enable !== false && h.enable !== 'false',
    header_name: String(h.header_name ?? ''), header_value: String(h.header_value ?? ''),
  }));
}

export function exportConfig({ history, collections, variables, globalHeaders, settings }) {
  return { history, apiCollections: collections, variables, globalHeaders, requestSettings: settings };
}

// The parts of a whole-configuration file that replace the stored ones: only those present
// with the right shape. Returns an object with any of history, collections, current,
// variables, globalHeaders, settings.
export function importConfig(value) {
  if (!isObject(value)) throw new Error('文件内容必须是 JSON 对象');
  const out = {};
  if (Array.isArray(value.history)) out.history = value.history.filter(isObject).slice(0, MAX_HISTORY_ITEMS);
  if (Array.isArray(value.apiCollections)) {
    out.collections = cleanCollections(value.apiCollections);
    if (out.collections.length) out.current = out.collections[0].name;
  }
  if (Array.isArray(value.variables)) out.variables = normalizeVariables(value.variables);
  if (Array.isArray(value.globalHeaders)) out.globalHeaders = normalizeGlobalHeaders(value.globalHeaders);
  if (isObject(value.requestSettings)) out.settings = normalizeSettings(value.requestSettings);
  return out;
}
