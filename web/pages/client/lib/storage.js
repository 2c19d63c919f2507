// The browser's local storage as this page uses it: every value JSON under a fixed key. A
// value that cannot be read is kept under "<key>.corrupt" before the page falls back to
// its default, so a later save cannot destroy what the user had; a full storage is reported
// and leaves the stored value as it was.

export const KEYS = Object.freeze({
  tabs: 'request_tabs',
  history: 'requestHistory',
  collections: 'apiCollections',
  currentCollection: 'currentApiCollection',
  savedApis: 'savedApis',
  variables: 'env_conf',
  globalHeaders: 'header_conf',
  settings: 'requestSettings',
  sidePanel: 'lastActiveTab',
});

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The shape each key must have to be used at all.
export const SHAPES = Object.freeze({
  request_tabs: (v) => isObject(v) && Array.isArray(v.tabs),
  requestHistory: Array.isArray,
  apiCollections: Array.isArray,
  currentApiCollection: (v) => typeof v === 'string',
  savedApis: Array.isArray,
  env_conf: Array.isArray,
  header_conf: Array.isArray,
  requestSettings: isObject,
  lastActiveTab: (v) => typeof v === 'string',
});

export class Store {
  // storage: an object with getItem/setItem/removeItem; report(problem) is told of every
  // problem: {kind: 'corrupt', key, backup} (backup null when it could not be written),
  // {kind: 'full', key, message}, {kind: 'blocked', key}, {kind: 'unavailable', message}.
  constructor(storage, report = () => {}) {
    this.storage = storage;
    this.report = report;
    this.blocked = new Set();
  }

  read(key) {
    let text;
    try {
      text = this.storage.getItem(key);
    } catch (e) {
      this.report({ kind: 'unavailable', message: e.message });
      return undefined;
    }
    if (text === null || text === undefined) return undefined;
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return this.#corrupt(key, text);
    }
    const shape = SHAPES[key];
    if (shape && !shape(value)) return this.#corrupt(key, text);
    return value;
  }

  #corrupt(key, text) {
    const backup = `${key}.corrupt`;
    try {
      this.storage.setItem(backup, text);
      this.report({ kind: 'corrupt', key, backup });
    } catch {
      // Without a copy elsewhere the original must not be overwritten this session.
      this.blocked.add(key);
      this.report({ kind: 'corrupt', key, backup: null });
    }
    return undefined;
  }

  // Returns true when the value was stored.
  write(key, value) {
    if (this.blocked.has(key)) {
      this.report({ kind: 'blocked', key });
      return false;
    }
    try {
      this.storage.setItem(key, JSON.stringify(value));
      return true;
    } catch (e) {
      this.report({ kind: 'full', key, message: e && e.message ? e.message : String(e) });
      return false;
    }
  }

  remove(key) {
    if (this.blocked.has(key)) return;
    try {
      this.storage.removeItem(key);
    } catch {
      // nothing to keep
    }
  }
}

// The words shown for a storage problem.
export function storageProblemText(p) {
  switch (p.kind) {
    case 'corrupt':
      return p.backup
        ? `本地存储中 "${p.key}" 的内容无法读取，已改用默认值；原内容已另存为 "${p.backup}"`
        : `本地存储中 "${p.key}" 的内容无法读取，已改用默认值；原内容无法另存，本次不会覆盖它`;
    case 'full':
      return `保存到本地存储失败（"${p.key}"）：存储空间可能已满，本次修改只保留在页面中。${p.message ? ` (${p.message})` : ''}`;
    case 'blocked':
      return `"${p.key}" 未保存：本地存储中的原内容已损坏且无法另存，为免丢失未覆盖它`;
    default:
      return `无法使用本地存储：${p.message || '未知原因'}`;
  }
}
