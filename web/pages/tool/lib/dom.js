// Small DOM helpers shared by the tabs.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k in el && k !== 'list' && k !== 'type') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) el.append(c);
  return el;
}

export const $ = (sel, root = document) => root.querySelector(sel);

let toastTimer;
export function toast(message) {
  let t = document.getElementById('toast');
  if (!t) {
    t = h('div', { id: 'toast', role: 'status' });
    document.body.append(t);
  }
  t.textContent = message;
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), 1800);
}

// Copies through the clipboard interface, or the older selection command where the page is
// not a secure context.
export async function copyText(text) {
  if (!text) {
    toast('没有可复制的内容');
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = h('textarea', { value: text, style: 'position:fixed;left:-9999px' });
    document.body.append(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    if (!ok) {
      toast('复制失败: 浏览器不允许访问剪贴板');
      return;
    }
  }
  toast('已复制到剪贴板');
}

export function download(data, name, type = 'application/octet-stream') {
  const blob = data instanceof Blob ? data : new Blob([data], { type });
  const url = URL.createObjectURL(blob);
  const a = h('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export async function readFileBytes(file) {
  return new Uint8Array(await file.arrayBuffer());
}

// Results longer than this are shown cut short (a text box holding megabytes freezes the
// page while it lays them out); copying and downloading still give the whole text.
export const SHOWN_LIMIT = 256 * 1024;

// An output box: set(text) shows a result, fail(error) a message in words.
export function output(id, { rows = 6, copy = true } = {}) {
  let full = '';
  const box = h('textarea', { id, class: 'out', readOnly: true, rows, spellcheck: false });
  const msg = h('div', { id: `${id}-msg`, class: 'msg', role: 'alert' });
  const current = () => (box.value === full.slice(0, box.value.length) && full.length > box.value.length ? full : box.value);
  const wrap = h('div', { class: 'out-wrap' }, box, msg,
    copy ? h('button', { class: 'small', type: 'button', onclick: () => copyText(current()), text: '复制' }) : null,
    copy ? h('button', { class: 'small save', type: 'button', onclick: () => download(current(), `${id}.txt`, 'text/plain;charset=utf-8'), text: '下载' }) : null);
  const note = (text, cls = 'msg') => {
    msg.className = cls;
    msg.textContent = text;
  };
  return {
    el: wrap,
    box,
    get value() {
      return current();
    },
    set(text) {
      full = String(text);
      note('');
      if (full.length > SHOWN_LIMIT) {
        box.value = full.slice(0, SHOWN_LIMIT);
        note(`结果共 ${full.length} 个字符, 仅显示前 ${SHOWN_LIMIT} 个; 复制或下载可得到全部`);
      } else {
        box.value = full;
      }
    },
    fail(err) {
      full = '';
      box.value = '';
      note(err && err.message ? err.message : String(err), 'msg error');
    },
    note(text) {
      note(text);
    },
  };
}

// Runs an action from a button; a failure is shown in out as a message, never left silent.
export function action(label, out, fn, props = {}) {
  return h('button', {
    type: 'button',
    ...props,
    text: label,
    onclick: async (e) => {
      const btn = e.currentTarget;
      btn.disabled = true;
      try {
        await fn();
      } catch (err) {
        out.fail(err);
      } finally {
        btn.disabled = false;
      }
    },
  });
}

export const row = (...c) => h('div', { class: 'row' }, ...c);
export const card = (title, ...c) => h('section', { class: 'card' }, h('h3', { text: title }), ...c);
export const labelled = (text, input) => h('label', { class: 'field' }, h('span', { text }), input);

export function select(id, options, value) {
  return h('select', { id }, options.map(([v, t]) => h('option', { value: v, text: t, selected: String(v) === String(value) })));
}

// True when the browser offers its cryptography here (secure contexts only).
export function hasSubtle() {
  return typeof crypto !== 'undefined' && !!crypto.subtle;
}

export function requireSubtle() {
  if (!hasSubtle()) throw new Error('浏览器未提供加密接口: 请通过 HTTPS 或 localhost 打开本页');
}
