// The page's state: the open tabs and what the browser keeps between visits. Views subscribe
// to named changes; every change of kept data is written to local storage at once.
import { Store, KEYS, storageProblemText } from '../lib/storage.js';
import { normalizeSettings } from '../lib/settings.js';
import { settleCollections, DEFAULT_COLLECTION } from '../lib/collections.js';
import { MAX_HISTORY_ITEMS } from '../lib/history.js';
import { newCompose, METHODS } from '../lib/records.js';
import { toast } from './dialogs.js';

export const DEFAULT_TAB_NAME = '未命名请求';
export const SIDE_PANELS = ['history', 'apis', 'variables', 'globalHeaders'];

const listeners = new Map();
export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(fn);
}
export function emit(event, ...args) {
  for (const fn of listeners.get(event) || []) fn(...args);
}

// Storage problems are shown once per key and kind within a few seconds, not on every
// keystroke that tries to save.
const lastShown = new Map();
function reportStorage(problem) {
  const key = `${problem.kind}:${problem.key}`;
  const now = Date.now();
  if (now - (lastShown.get(key) || 0) < 8000) return;
  lastShown.set(key, now);
  toast(storageProblemText(problem), problem.kind === 'corrupt' ? 'warn' : 'error', 8000);
}

let storage;
try {
  storage = window.localStorage;
} catch {
  storage = null;
}
const memoryStorage = () => {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
};
if (!storage) {
  storage = memoryStorage();
  setTimeout(() => toast('浏览器不允许使用本地存储，本次的修改不会被保留', 'warn', 8000), 0);
}
export const store = new Store(storage, reportStorage);

export const app = {
  proxyMode: false,
  modeKnown: false,
  modeReady: null,
  tabs: [],
  tabCounter: 0,
  activeTabId: '',
  history: [],
  collections: [],
  currentCollection: DEFAULT_COLLECTION,
  variables: [],
  globalHeaders: [],
  settings: normalizeSettings({}),
  sidePanel: 'history',
};

export function emptyResponse() {
  return {
    info: null, // {kind: 'idle'|'loading'|'status'|'error'|'download', ...}
    headers: [], // [[name, value]]
    body: '', // the text shown
    fullText: null, // the whole body as text when it is larger than what is shown
    blob: null, // the whole body, for saving
    notice: '',
    json: undefined, // undefined: not checked yet; null: not JSON; {value}
    contentType: '',
    view: 'text', // 'text' or 'tree'
  };
}

export function makeTab(id, name = DEFAULT_TAB_NAME, method = 'GET') {
  const compose = newCompose(method);
  return { id, name, compose, response: emptyResponse(), loading: false, abort: null, ws: null, es: null, streamStart: 0, seq: 0 };
}

export const activeTab = () => app.tabs.find((t) => t.id === app.activeTabId) || app.tabs[0];

export function newTabId() {
  app.tabCounter += 1;
  return `tab_${app.tabCounter}`;
}

// ---- loading ----

function loadTabs() {
  const saved = store.read(KEYS.tabs);
  const tabs = [];
  if (saved) {
    const counter = Number(saved.tabCounter);
    app.tabCounter = Number.isFinite(counter) && counter > 0 ? Math.floor(counter) : 0;
    for (const t of saved.tabs) {
      if (!t || typeof t.id !== 'string' || !t.id || tabs.some((x) => x.id === t.id)) continue;
      const method = METHODS.includes(t.method) ? t.method : 'GET';
      tabs.push(makeTab(t.id, typeof t.name === 'string' && t.name ? t.name : DEFAULT_TAB_NAME, method));
      // The counter only grows: never hand out an id that a restored tab already has.
      const n = /^tab_(\d+)$/.exec(t.id);
      if (n) app.tabCounter = Math.max(app.tabCounter, Number(n[1]));
    }
  }
  if (!tabs.length) tabs.push(makeTab(newTabId()));
  app.tabs = tabs;
  app.activeTabId = saved && tabs.some((t) => t.id === saved.activeTabId) ? saved.activeTabId : tabs[0].id;
}

export function loadAll() {
  loadTabs();
  const history = store.read(KEYS.history);
  app.history = Array.isArray(history) ? history.filter((r) => r && typeof r === 'object' && !Array.isArray(r)).slice(0, MAX_HISTORY_ITEMS) : [];
  const savedApis = store.read(KEYS.savedApis);
  const settled = settleCollections(store.read(KEYS.collections), savedApis, store.read(KEYS.currentCollection));
  app.collections = settled.collections;
  app.currentCollection = settled.current;
  if (settled.migrated) {
    if (saveCollections()) store.remove(KEYS.savedApis);
  }
  const vars = store.read(KEYS.variables);
  app.variables = Array.isArray(vars) ? vars.filter((v) => v && typeof v === 'object') : [];
  const gh = store.read(KEYS.globalHeaders);
  app.globalHeaders = Array.isArray(gh) ? gh.filter((v) => v && typeof v === 'object') : [];
  app.settings = normalizeSettings(store.read(KEYS.settings));
  const panel = store.read(KEYS.sidePanel);
  app.sidePanel = SIDE_PANELS.includes(panel) ? panel : 'history';
}

// ---- saving ----

export function saveTabs() {
  return store.write(KEYS.tabs, {
    tabs: app.tabs.map((t) => ({ id: t.id, name: t.name, method: t.compose.method })),
    tabCounter: app.tabCounter,
    activeTabId: app.activeTabId,
  });
}
export const saveHistory = () => store.write(KEYS.history, app.history);
export function saveCollections() {
  const a = store.write(KEYS.collections, app.collections);
  const b = store.write(KEYS.currentCollection, app.currentCollection);
  return a && b;
}
export const saveVariables = () => store.write(KEYS.variables, app.variables);
export const saveGlobalHeaders = () => store.write(KEYS.globalHeaders, app.globalHeaders);
export const saveSettings = () => store.write(KEYS.settings, app.settings);
export const saveSidePanel = () => store.write(KEYS.sidePanel, app.sidePanel);

export function currentCollection() {
  let c = app.collections.find((x) => x.name === app.currentCollection);
  if (!c) {
    c = app.collections[0];
    if (!c) {
      c = { name: DEFAULT_COLLECTION, apis: [] };
      app.collections.push(c);
    }
    app.currentCollection = c.name;
  }
  return c;
}
