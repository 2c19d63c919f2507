// Pre-request and post-response scripts. A script runs in a worker of its own, so a script
// that loops for ever is stopped after SCRIPT_TIME_LIMIT instead of freezing the page; it
// reaches the page's variables and global headers through `utils`.
import { $, h } from './dom.js';
import { app, activeTab, on, saveVariables, saveGlobalHeaders, emit } from './state.js';
import { clockTime } from '../lib/text.js';
import { upsertVariable, upsertGlobalHeader, variablesObject } from '../lib/variables.js';
import { EXAMPLES } from './scriptExamples.js';

export const SCRIPT_TIME_LIMIT = 5000;
const MAX_CONSOLE_LINES = 500;

// Runs inside the worker; it must not refer to anything outside itself.
function workerMain() {
  self.onmessage = async (e) => {
    const { kind, script, input, variables, globalHeaders } = e.data;
    const vars = new Map(Object.entries(variables));
    const heads = new Map(Object.entries(globalHeaders));
    const show = (a) => {
      if (typeof a === 'string') return a;
      if (a instanceof Error) return `${a.name}: ${a.message}`;
      if (a && typeof a === 'object') {
        try {
          return JSON.stringify(a, null, 2);
        } catch {
          return String(a);
        }
      }
      return String(a);
    };
    const log = (level) => (...args) => postMessage({ type: 'log', level, text: args.map(show).join(' ') });
    const utils = {
      log: log('log'), info: log('info'), success: log('success'), warn: log('warn'), error: log('error'),
      setVariable(name, value) {
        vars.set(String(name), String(value));
        postMessage({ type: 'setVariable', name: String(name), value: String(value) });
      },
      getVariable: (name) => vars.get(String(name)),
      getAllVariables: () => Object.fromEntries(vars),
      setGlobalHeader(name, value) {
        heads.set(String(name), String(value));
        postMessage({ type: 'setGlobalHeader', name: String(name), value: String(value) });
      },
      getGlobalHeader: (name) => heads.get(String(name)),
      getAllGlobalHeaders: () => Object.fromEntries(heads),
    };
    const consoleShim = { log: utils.log, info: utils.info, warn: utils.warn, error: utils.error, debug: utils.log };
    try {
      // eslint-disable-next-line no-new-func
      const found = new Function('utils', 'console', `${script}\n;return { pre: typeof preRequest === 'function' ? preRequest : undefined, post: typeof postResponse === 'function' ? postResponse : undefined };`)(utils, consoleShim);
      const fn = kind === 'pre' ? found.pre : found.post;
      const out = {};
      if (fn) {
        const result = await fn({ ...input, utils });
        if (result && typeof result === 'object') {
          for (const k of kind === 'pre' ? ['url', 'method', 'headers', 'body'] : ['body']) {
            if (k in result && result[k] !== undefined) out[k] = result[k];
          }
        }
      }
      postMessage({ type: 'done', result: out });
    } catch (err) {
      postMessage({ type: 'error', message: err && err.message ? err.message : String(err) });
    }
  };
}

let workerUrl = '';
function startWorker() {
  if (!workerUrl) workerUrl = URL.createObjectURL(new Blob([`(${workerMain.toString()})();`], { type: 'text/javascript' }));
  return new Worker(workerUrl);
}

// ---- console ----

export function consoleLine(level, text) {
  const box = $('consoleLines');
  box.append(h('div', { class: `line ${level}` }, `[${clockTime()}] ${text}`));
  while (box.childElementCount > MAX_CONSOLE_LINES) box.firstElementChild.remove();
  box.scrollTop = box.scrollHeight;
}

function globalHeadersObject() {
  const o = {};
  for (const g of app.globalHeaders) if (g.enable && g.header_name) o[g.header_name] = String(g.header_value ?? '');
  return o;
}

function runInWorker(kind, script, input, signal) {
  return new Promise((resolve, reject) => {
    let worker;
    try {
      worker = startWorker();
    } catch (e) {
      reject(new Error(`无法启动脚本运行环境: ${e.message}`));
      return;
    }
    const finish = (fn, v) => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      worker.terminate();
      fn(v);
    };
    const timer = setTimeout(() => finish(reject, new Error(`脚本运行超过 ${SCRIPT_TIME_LIMIT / 1000} 秒，已停止`)), SCRIPT_TIME_LIMIT);
    const onAbort = () => finish(reject, new Error('请求已取消，脚本已停止'));
    signal?.addEventListener('abort', onAbort);
    worker.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'log') consoleLine(m.level, m.text);
      else if (m.type === 'setVariable') {
        app.variables = upsertVariable(app.variables, m.name, m.value);
        saveVariables();
        emit('variables', { name: m.name, value: m.value });
        consoleLine('info', `变量已设置: ${m.name} = ${m.value}`);
      } else if (m.type === 'setGlobalHeader') {
        app.globalHeaders = upsertGlobalHeader(app.globalHeaders, m.name, m.value);
        saveGlobalHeaders();
        emit('globalHeaders', { name: m.name, value: m.value });
        consoleLine('info', `全局请求头已设置: ${m.name} = ${m.value}`);
      } else if (m.type === 'done') finish(resolve, m.result);
      else if (m.type === 'error') finish(reject, new Error(m.message));
    };
    worker.onerror = (e) => {
      e.preventDefault();
      finish(reject, new Error(e.message || '脚本运行失败'));
    };
    try {
      worker.postMessage({ kind, script, input, variables: variablesObject(app.variables), globalHeaders: globalHeadersObject() });
    } catch (e) {
      finish(reject, new Error(`无法把数据交给脚本: ${e.message}`));
    }
  });
}

const LABELS = { pre: 'Pre-Request Hook', post: 'Post-Response Hook' };

// Runs a tab's hook; resolves with the fields the script returned ({} when it returned
// nothing usable) or null when the hook did not run or failed. Failures are logged, never
// thrown: the request or response goes on unchanged.
export async function runHook(kind, hooks, input, signal) {
  const hook = kind === 'pre' ? hooks.preRequest : hooks.postResponse;
  if (!hook || !hook.enabled || !String(hook.script || '').trim()) return null;
  consoleLine('info', `执行 ${LABELS[kind]}...`);
  try {
    const result = await runInWorker(kind, hook.script, input, signal);
    consoleLine('success', `${LABELS[kind]} 执行完成`);
    return result;
  } catch (e) {
    consoleLine('error', `${LABELS[kind]} 执行错误: ${e.message}`);
    return null;
  }
}

// ---- the 脚本 tab ----

// The two script editors: [hook, title, placeholder].
const BOXES = [
  ['preRequest', 'Pre-request 脚本', 'function preRequest(request) {\n  // request.url, request.method, request.headers, request.body, request.variables, request.utils\n  return request;\n}'],
  ['postResponse', 'Post-response 脚本', 'function postResponse(response) {\n  // response.status, response.headers, response.body, response.json, response.utils\n  return response;\n}'],
];

function box(hook) {
  return document.querySelector(`.script-box[data-hook=${hook}]`);
}

export function renderScripts() {
  const hooks = activeTab().compose.hooks;
  for (const k of ['preRequest', 'postResponse']) {
    box(k).querySelector('.hook-enabled').checked = !!hooks[k].enabled;
    box(k).querySelector('.hook-script').value = hooks[k].script;
  }
}

export function initScripts() {
  $('scriptBoxes').prepend(...BOXES.map(([hook, title, placeholder]) => h('div', { class: 'script-box', dataset: { hook } },
    h('div', { class: 'script-head' }, h('strong', {}, title),
      h('label', { class: 'check' }, h('input', { type: 'checkbox', class: 'hook-enabled' }), ' 启用'),
      h('select', { class: 'hook-examples', 'aria-label': `${title}示例` })),
    h('textarea', { class: 'code hook-script', spellcheck: 'false', placeholder }))));
  for (const [k] of BOXES) {
    const b = box(k);
    b.querySelector('.hook-enabled').addEventListener('change', (e) => { activeTab().compose.hooks[k].enabled = e.target.checked; });
    const ta = b.querySelector('.hook-script');
    ta.addEventListener('input', () => { activeTab().compose.hooks[k].script = ta.value; });
    // Tab inserts two spaces instead of leaving the editor.
    ta.addEventListener('keydown', (e) => {
      if (e.key === 'Tab' && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
        e.preventDefault();
        ta.setRangeText('  ', ta.selectionStart, ta.selectionEnd, 'end');
        activeTab().compose.hooks[k].script = ta.value;
      }
    });
    const sel = b.querySelector('.hook-examples');
    sel.replaceChildren(h('option', { value: '' }, '示例…'), ...Object.keys(EXAMPLES[k]).map((n) => h('option', { value: n }, n)));
    sel.addEventListener('change', () => {
      const name = sel.value;
      if (!name) return;
      ta.value = EXAMPLES[k][name];
      activeTab().compose.hooks[k].script = ta.value;
      consoleLine('info', `已加载示例: ${name}`);
      sel.value = '';
    });
  }
  $('btnConsoleClear').addEventListener('click', () => $('consoleLines').replaceChildren());
  on('tab', renderScripts);
}
