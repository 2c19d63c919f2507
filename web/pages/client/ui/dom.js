// Element building and small browser helpers shared by the page's views.

export const $ = (id) => document.getElementById(id);

// h('button', {class: 'x', onclick: fn, text: '发送'}, child...): an element with
// properties, listeners and children. value/checked/selected are set after the children so
// that a select's value can name one of its options.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  const late = [];
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'value' || k === 'checked' || k === 'selected') late.push([k, v]);
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  for (const [k, v] of late) el[k] = v;
  return el;
}

export function options(list, selected) {
  return list.map((o) => {
    const [value, label] = Array.isArray(o) ? o : [o, o];
    return h('option', { value, selected: value === selected }, label);
  });
}

// Marks one of a group of tab buttons as selected and shows its pane.
export function selectTab(buttons, panes, attr, value) {
  for (const b of buttons) b.setAttribute('aria-selected', String(b.dataset[attr] === value));
  for (const p of panes) p.classList.toggle('active', p.dataset[attr] === value);
}

// Copies text to the clipboard; pages served over plain http from another host have no
// clipboard API, so a hidden text area and the copy command are the fallback.
export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the older way
  }
  const ta = h('textarea', { style: 'position:fixed;left:-9999px;top:0', readonly: true });
  ta.value = text;
  document.body.append(ta);
  ta.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  ta.remove();
  return ok;
}

// Offers data as a file download.
export function saveFile(name, data, type = 'application/octet-stream') {
  const blob = data instanceof Blob ? data : new Blob([data], { type });
  const url = URL.createObjectURL(blob);
  const a = h('a', { href: url, download: name, style: 'display:none' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Lets the user pick one file (import); resolves with it or null.
export function pickFile(accept = '.json,application/json') {
  const input = $('importFile');
  input.accept = accept;
  input.value = '';
  return new Promise((resolve) => {
    const done = () => {
      input.removeEventListener('change', done);
      input.removeEventListener('cancel', done);
      resolve(input.files && input.files[0] ? input.files[0] : null);
    };
    input.addEventListener('change', done);
    input.addEventListener('cancel', done);
    input.click();
  });
}

// Runs fn at most once per animation frame, with the latest arguments.
export function throttleFrame(fn) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      fn();
    });
  };
}

export function debounce(fn, ms) {
  let t = 0;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}

// A file chooser shown as a button (the browser's own control would keep saying that no
// file is chosen after the editor is redrawn); onFiles gets the chosen files.
export function fileButton(onFiles, { multiple = false, label = '选择文件' } = {}) {
  const input = h('input', { type: 'file', multiple, hidden: true, onchange: (e) => onFiles([...e.target.files]) });
  return h('label', { class: 'file-button' }, input, h('span', {}, label));
}
