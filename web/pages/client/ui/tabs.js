// The request tabs: open, switch, close; each keeps its request and response in memory and
// its name and method in local storage.
import { $, h } from './dom.js';
import { app, emit, saveTabs, makeTab, newTabId, DEFAULT_TAB_NAME, emptyResponse } from './state.js';
import { newCompose } from '../lib/records.js';
import { closeStreams } from './streams.js';

function tabEl(t) {
  const method = t.compose.method;
  return h('div', { class: `tab${t.id === app.activeTabId ? ' active' : ''}`, role: 'tab', title: t.name,
    'aria-selected': String(t.id === app.activeTabId), dataset: { id: t.id }, onclick: () => switchTab(t.id),
    onauxclick: (e) => { if (e.button === 1) closeTab(t.id); } },
  h('span', { class: `method-tag m-${method}` }, method),
  h('span', { class: 'tab-name' }, t.name),
  t.loading ? h('span', { class: 'tab-busy', title: '请求中' }) : null,
  h('button', { type: 'button', class: 'tab-close', title: '关闭', 'aria-label': '关闭标签页',
    onclick: (e) => { e.stopPropagation(); closeTab(t.id); } }, '×'));
}

// Layout is read a frame later, so that drawing the tabs never forces one of its own.
const afterLayout = (fn) => requestAnimationFrame(() => fn());

export function renderTabs() {
  const strip = $('tabStrip');
  strip.replaceChildren(...app.tabs.map(tabEl));
  afterLayout(() => {
    strip.querySelector('.tab.active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    updateScrollButtons();
  });
}

// Redraws one tab's label (name, method, busy mark) without touching the others.
export function updateTabLabel(tab) {
  const old = $('tabStrip').querySelector(`.tab[data-id="${CSS.escape(tab.id)}"]`);
  if (old) old.replaceWith(tabEl(tab));
}

function updateScrollButtons() {
  const strip = $('tabStrip');
  const overflow = strip.scrollWidth > strip.clientWidth + 1;
  $('tabScrollLeft').hidden = !overflow;
  $('tabScrollRight').hidden = !overflow;
}

export function switchTab(id) {
  if (id === app.activeTabId) return;
  app.activeTabId = id;
  saveTabs();
  renderTabs();
  emit('tab');
}

export function newTab() {
  const tab = makeTab(newTabId());
  app.tabs.push(tab);
  app.activeTabId = tab.id;
  saveTabs();
  renderTabs();
  emit('tab');
  $('url').focus();
}

export function closeTab(id) {
  const i = app.tabs.findIndex((t) => t.id === id);
  if (i < 0) return;
  const tab = app.tabs[i];
  tab.abort?.abort();
  closeStreams(tab);
  if (app.tabs.length === 1) {
    // The last tab is emptied rather than closed.
    tab.compose = newCompose();
    tab.response = emptyResponse();
    tab.name = DEFAULT_TAB_NAME;
    tab.loading = false;
  } else {
    app.tabs.splice(i, 1);
    if (app.activeTabId === id) app.activeTabId = app.tabs[Math.min(i, app.tabs.length - 1)].id;
  }
  saveTabs();
  renderTabs();
  emit('tab');
}

export function initTabs() {
  $('btnNewTab').addEventListener('click', newTab);
  const strip = $('tabStrip');
  $('tabScrollLeft').addEventListener('click', () => strip.scrollBy({ left: -240, behavior: 'smooth' }));
  $('tabScrollRight').addEventListener('click', () => strip.scrollBy({ left: 240, behavior: 'smooth' }));
  strip.addEventListener('wheel', (e) => {
    if (Math.abs(e.deltaY) > Math.abs(e.deltaX)) {
      strip.scrollLeft += e.deltaY;
      e.preventDefault();
    }
  }, { passive: false });
  new ResizeObserver(updateScrollButtons).observe(strip);
  renderTabs();
}
