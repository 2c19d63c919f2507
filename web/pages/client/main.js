// The workbench client page: compose a request, send it through the workbench server (or
// straight from the browser when the page is not served by it), read the answer.
import { $ } from './ui/dom.js';
import { app, loadAll, on, emit, activeTab } from './ui/state.js';
import { anyDialogOpen } from './ui/dialogs.js';
import { initTabs, renderTabs } from './ui/tabs.js';
import { initCompose } from './ui/compose.js';
import { initScripts } from './ui/scripts.js';
import { initResponseView, renderResponse } from './ui/response.js';
import { initSend, send, cancel, updateSendButton } from './ui/send.js';
import { initSidebar } from './ui/sidebar.js';
import { initSettingsDialog } from './ui/settingsDialog.js';
import { initCurlTool } from './ui/curlTool.js';

const MODE_TIMEOUT = 5000;

// Proxy mode only when the workbench server answers /api/mode with {"mode": "proxy"}.
function detectMode() {
  const probe = fetch('/api/mode', { cache: 'no-store' })
    .then(async (r) => {
      if (!r.ok) return false;
      const j = await r.json();
      return !!j && j.mode === 'proxy';
    })
    .catch(() => false);
  const timeout = new Promise((resolve) => { setTimeout(() => resolve(false), MODE_TIMEOUT); });
  app.modeReady = Promise.race([probe, timeout]).then((proxy) => {
    app.proxyMode = proxy;
    app.modeKnown = true;
    const badge = $('modeBadge');
    badge.className = `mode-badge ${proxy ? 'proxy' : 'direct'}`;
    badge.textContent = proxy ? '代理模式' : '直连模式';
    badge.title = proxy
      ? '请求由 Lumbra 服务器代为发送，不受跨域和证书限制'
      : '无法访问 /api/mode：请求由浏览器直接发送，受跨域限制，WS 和 SSE 不可用';
    emit('mode');
  });
}

function initKeys() {
  document.addEventListener('keydown', (e) => {
    if (anyDialogOpen()) return;
    if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') {
      e.preventDefault();
      if (!activeTab().loading) send(activeTab());
    } else if (e.key === 'Escape') {
      $('sendMenu').hidden = true;
      if (activeTab().loading) {
        e.preventDefault();
        cancel(activeTab());
      }
    }
  });
  $('url').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey && !e.isComposing && !activeTab().loading) send(activeTab());
  });
}

function init() {
  loadAll();
  initTabs();
  initCompose();
  initScripts();
  initResponseView();
  initSend();
  initSidebar();
  initSettingsDialog();
  initCurlTool();
  initKeys();
  on('tab', () => {
    renderResponse();
    updateSendButton();
  });
  on('tabs', renderTabs);
  $('btnOpenTool').addEventListener('click', () => window.open('/tool', '_blank'));
  $('btnOpenMock').addEventListener('click', () => window.open('/mock', '_blank'));
  emit('tab');
  // Sends wait for the answer (app.modeReady), so the probe may start after everything is drawn.
  detectMode();
  document.body.dataset.ready = '1';
  performance.mark('lumbra-ready');
}

init();
