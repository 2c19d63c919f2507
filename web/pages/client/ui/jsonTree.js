// A collapsible, coloured view of a JSON value. Children are built only when their parent is
// opened, and long lists a few hundred at a time, so values of any size or depth show at once.
import { h } from './dom.js';

const CHUNK = 200;
const nodes = new WeakMap(); // element -> {value, depth, built, open}

function primitive(v) {
  if (v === null) return h('span', { class: 'jt-null' }, 'null');
  switch (typeof v) {
    case 'string': return h('span', { class: 'jt-str' }, JSON.stringify(v));
    case 'number': return h('span', { class: 'jt-num' }, String(v));
    case 'boolean': return h('span', { class: 'jt-bool' }, String(v));
    default: return h('span', { class: 'jt-null' }, String(v));
  }
}

const isContainer = (v) => v !== null && typeof v === 'object';
const sizeOf = (v) => (Array.isArray(v) ? v.length : Object.keys(v).length);

function node(key, value, depth, last, expandDepth) {
  const head = [];
  if (key !== undefined) head.push(h('span', { class: 'jt-key' }, JSON.stringify(String(key))), h('span', { class: 'jt-punct' }, ': '));
  const comma = last ? null : h('span', { class: 'jt-punct' }, ',');
  if (!isContainer(value)) return h('div', { class: 'jt-node' }, head, primitive(value), comma);

  const arr = Array.isArray(value);
  const n = sizeOf(value);
  if (!n) return h('div', { class: 'jt-node' }, head, h('span', { class: 'jt-punct' }, arr ? '[]' : '{}'), comma);
  const el = h('div', { class: `jt-node${depth === 0 ? ' jt-root' : ''}` },
    h('span', { class: 'jt-toggle', role: 'button', 'aria-label': '展开或折叠' }, '▸'),
    head,
    h('span', { class: 'jt-punct' }, arr ? '[' : '{'),
    h('span', { class: 'jt-summary' }, arr ? `${n} 项` : `${n} 个键`),
    h('div', { class: 'jt-children', hidden: true }),
    h('span', { class: 'jt-punct jt-close' }, arr ? ']' : '}'),
    comma);
  nodes.set(el, { value, depth, built: 0, keys: arr ? null : Object.keys(value), expandDepth });
  if (depth < expandDepth) toggle(el, true);
  return el;
}

function buildMore(el) {
  const st = nodes.get(el);
  const box = el.querySelector(':scope > .jt-children');
  box.querySelector(':scope > .jt-more')?.remove();
  const total = sizeOf(st.value);
  const end = Math.min(total, st.built + CHUNK);
  const frag = document.createDocumentFragment();
  for (let i = st.built; i < end; i++) {
    const key = st.keys ? st.keys[i] : undefined;
    const v = st.keys ? st.value[key] : st.value[i];
    frag.append(node(st.keys ? key : undefined, v, st.depth + 1, i === total - 1, st.expandDepth));
  }
  st.built = end;
  if (end < total) {
    frag.append(h('button', { type: 'button', class: 'link jt-more', onclick: () => buildMore(el) }, `显示更多（剩余 ${total - end} 项）`));
  }
  box.append(frag);
}

function toggle(el, open) {
  const st = nodes.get(el);
  if (!st) return;
  const want = open ?? !st.open;
  st.open = want;
  if (want && !st.built) buildMore(el);
  el.querySelector(':scope > .jt-children').hidden = !want;
  el.querySelector(':scope > .jt-summary').hidden = want;
  el.querySelector(':scope > .jt-toggle').textContent = want ? '▾' : '▸';
}

// Shows value in container, opened down to expandDepth levels.
export function renderJsonTree(container, value, expandDepth = 2) {
  container.classList.add('json-tree');
  container.replaceChildren(node(undefined, value, 0, true, expandDepth));
  if (!container.dataset.wired) {
    container.dataset.wired = '1';
    container.addEventListener('click', (e) => {
      const t = e.target.closest('.jt-toggle, .jt-summary');
      if (t && container.contains(t)) toggle(t.parentElement);
    });
  }
}
