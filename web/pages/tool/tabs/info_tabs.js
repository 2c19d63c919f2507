// Client information (read in the browser) and server information (GET /tool/sys-info).
import { action, card, h, output, row } from '../lib/dom.js';
import { sysInfoSections } from '../lib/sysinfo.js';

export function clientTab() {
  const out = output('client-out', { rows: 16 });
  const extra = output('client-extra', { rows: 8 });
  const facts = () => {
    const n = navigator;
    const c = n.connection || {};
    const lines = [
      ['User-Agent', n.userAgent],
      ['平台', n.userAgentData ? n.userAgentData.platform : n.platform],
      ['语言', (n.languages || [n.language]).join(', ')],
      ['时区', Intl.DateTimeFormat().resolvedOptions().timeZone],
      ['CPU线程', n.hardwareConcurrency],
      ['内存(GB, 近似)', n.deviceMemory],
      ['屏幕', `${screen.width}×${screen.height} (可用 ${screen.availWidth}×${screen.availHeight}), ${screen.colorDepth}位色`],
      ['窗口', `${innerWidth}×${innerHeight}, 像素比 ${devicePixelRatio}`],
      ['在线', n.onLine ? '是' : '否'],
      ['网络类型', c.effectiveType],
      ['下行带宽(Mbps)', c.downlink],
      ['往返时延(ms)', c.rtt],
      ['Cookie', n.cookieEnabled ? '启用' : '禁用'],
      ['安全上下文', isSecureContext ? '是' : '否'],
      ['触摸点', n.maxTouchPoints],
    ];
    out.set(lines.filter(([, v]) => v !== undefined && v !== '').map(([k, v]) => `${k}: ${v}`).join('\n'));
  };
  const devices = async () => {
    if (!navigator.mediaDevices) throw new Error('浏览器未提供媒体设备接口: 请通过 HTTPS 或 localhost 打开本页');
    const list = await navigator.mediaDevices.enumerateDevices();
    const kinds = { audioinput: '麦克风', audiooutput: '扬声器', videoinput: '摄像头' };
    extra.set(list.length ? list.map((d, i) => `${kinds[d.kind] || d.kind}: ${d.label || `设备 ${i + 1} (授权后显示名称)`}`).join('\n') : '没有媒体设备');
  };
  const battery = async () => {
    if (!navigator.getBattery) throw new Error('浏览器不支持电池状态接口');
    const b = await navigator.getBattery();
    extra.set(`电量: ${Math.round(b.level * 100)}%\n充电中: ${b.charging ? '是' : '否'}`);
  };
  facts();
  return h('div', {}, card('浏览器与屏幕', row(action('刷新', out, facts, { id: 'client-refresh' })), out.el),
    card('设备', row(action('媒体设备', extra, devices, { id: 'client-devices' }), action('电池状态', extra, battery, { id: 'client-battery' })), extra.el));
}

function renderSections(sections) {
  const line = (l) => h('div', { class: 'kv' }, l.label ? h('span', { class: 'k', text: l.label }) : null, h('span', { class: 'v', text: l.value }));
  return sections.map((s) => h('section', { class: 'info-section' }, h('h4', { text: s.title }), ...s.lines.map(line),
    ...(s.blocks || []).map((b) => h('div', { class: 'info-block' }, h('h5', { text: b.title }), ...b.lines.map(line)))));
}

export function serverTab() {
  const view = h('div', { id: 'server-info', class: 'info' }, h('p', { class: 'hint', text: '点击“刷新信息”获取服务端信息' }));
  const msg = h('div', { id: 'server-msg', class: 'msg', role: 'alert' });
  const refresh = async () => {
    msg.textContent = '';
    msg.className = 'msg';
    let report;
    try {
      const res = await fetch('/tool/sys-info', { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      report = await res.json();
    } catch (e) {
      msg.className = 'msg error';
      msg.textContent = `获取失败: ${e.message}`;
      return;
    }
    view.replaceChildren(...renderSections(sysInfoSections(report, Date.now())));
  };
  return card('服务端信息', row(action('刷新信息', { fail: () => {} }, refresh, { id: 'server-refresh' })), msg, view);
}
