// The tool page: fourteen tabs of browser-side utilities; each tab is built when first shown.
import { h } from './lib/dom.js';
import { base64Tab, jsonTab, jwtTab, timestampTab, tokenTab, urlTab, uuidTab } from './tabs/text_tools.js';
import { colorTab, imageTab, recordTab, regexTab } from './tabs/media_tools.js';
import { cryptoTab } from './tabs/crypto_tab.js';
import { clientTab, serverTab } from './tabs/info_tabs.js';

const TABS = [
  ['jwt', 'JWT解析', jwtTab],
  ['uuid', 'UUID生成', uuidTab],
  ['timestamp', '时间戳', timestampTab],
  ['base64', 'Base64', base64Tab],
  ['url', 'URL', urlTab],
  ['token', 'Token', tokenTab],
  ['json', 'JSON', jsonTab],
  ['color', '颜色', colorTab],
  ['record', '录屏录像', recordTab],
  ['regex', '正则测试', regexTab],
  ['image', '图片处理', imageTab],
  ['crypto', '加密解密', cryptoTab],
  ['client', '客户端信息', clientTab],
  ['server', '服务端信息', serverTab],
];

const nav = document.getElementById('tabs');
const main = document.getElementById('panels');
const built = new Map();

function show(id) {
  const tab = TABS.find((t) => t[0] === id) || TABS[0];
  for (const b of nav.children) b.setAttribute('aria-selected', String(b.dataset.tab === tab[0]));
  if (!built.has(tab[0])) {
    const panel = h('div', { class: 'panel', id: `panel-${tab[0]}`, role: 'tabpanel' });
    try {
      panel.append(tab[2]());
    } catch (e) {
      panel.append(h('div', { class: 'msg error', text: `加载失败: ${e.message}` }));
    }
    built.set(tab[0], panel);
    main.append(panel);
  }
  for (const [k, p] of built) p.hidden = k !== tab[0];
  if (location.hash !== `#${tab[0]}`) history.replaceState(null, '', `#${tab[0]}`);
}

for (const [id, label] of TABS) {
  nav.append(h('button', { type: 'button', role: 'tab', 'data-tab': id, text: label, onclick: () => show(id) }));
}
show(location.hash.slice(1));
document.body.dataset.ready = 'true';
performance.mark('tool-ready');
