// An editable table of rows with an on/off box, text columns and a remove button: request
// headers, URL-encoded fields, variables and global headers all use it.
import { h } from './dom.js';

// opts: {check: 'enabled', columns: [{key, label, placeholder}], newRow: () => row,
//        onChange: () => void, addLabel: text, or null for no add button}
// Rows are edited in place; onChange runs after every edit. Returns the redraw function.
export function renderKvTable(container, rows, opts) {
  const changed = () => opts.onChange && opts.onChange();
  const cls = `kv-row${opts.columns.length === 2 ? ' no-remark' : ''}`;
  const focusLast = () => {
    const all = container.querySelectorAll('.kv-row:not(.head)');
    all[all.length - 1]?.querySelector('input[type=text]')?.focus();
  };
  const rowEl = (row, i) => {
    const line = h('div', { class: `${cls}${row[opts.check] ? '' : ' disabled'}`, dataset: { row: String(i) } });
    line.append(
      h('input', { type: 'checkbox', title: '启用', checked: !!row[opts.check],
        onchange: (e) => { row[opts.check] = e.target.checked; line.classList.toggle('disabled', !e.target.checked); changed(); } }),
      ...opts.columns.map((c) => h('input', { type: 'text', class: `col-${c.key}`, placeholder: c.placeholder || c.label,
        spellcheck: 'false', value: row[c.key] ?? '', oninput: (e) => { row[c.key] = e.target.value; changed(); } })),
      h('button', { type: 'button', class: 'icon', title: '删除', 'aria-label': '删除', onclick: () => {
        rows.splice(i, 1);
        if (!rows.length) rows.push(opts.newRow());
        draw();
        changed();
      } }, '✕'),
    );
    return line;
  };
  const draw = () => {
    const nodes = [
      h('div', { class: `${cls} head` }, h('span'), opts.columns.map((c) => h('span', {}, c.label)), h('span')),
      ...rows.map(rowEl),
    ];
    if (opts.addLabel !== null) {
      nodes.push(h('div', { class: 'row-actions' }, h('button', { type: 'button', class: 'add-row', onclick: () => {
        rows.push(opts.newRow());
        draw();
        changed();
        focusLast();
      } }, opts.addLabel || '添加行')));
    }
    container.replaceChildren(...nodes);
  };
  draw();
  return draw;
}
