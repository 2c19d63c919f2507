// The 工具 tab: the request as a curl command, and a curl command as the request.
import { $, copyText } from './dom.js';
import { app, activeTab, emit, saveTabs, DEFAULT_TAB_NAME } from './state.js';
import { toast } from './dialogs.js';
import { curlExport, curlToCompose } from '../lib/curl.js';
import { tabNameFromUrl } from '../lib/url.js';

export function initCurlTool() {
  $('btnCurlGenerate').addEventListener('click', () => {
    try {
      $('curlOutput').value = curlExport(activeTab().compose, app.settings, app.globalHeaders);
    } catch (e) {
      $('curlOutput').value = '';
      toast(e.message, 'error');
    }
  });
  $('btnCurlCopy').addEventListener('click', async () => {
    const text = $('curlOutput').value;
    if (!text) return toast('请先生成curl命令', 'warn');
    if (await copyText(text)) toast('已复制到剪贴板！', 'success');
    else toast('复制失败，请手动选择命令复制', 'error');
  });
  $('btnCurlImport').addEventListener('click', () => {
    const tab = activeTab();
    let imported;
    try {
      imported = curlToCompose($('curlInput').value);
    } catch (e) {
      toast(`解析curl命令失败: ${e.message}`, 'error');
      return;
    }
    // Method, URL, headers and the imported body kind are replaced; scripts and the rows
    // of the other body kinds stay.
    const old = tab.compose;
    imported.hooks = old.hooks;
    imported.bodies = { ...old.bodies, ...(imported.bodyType !== 'none' ? { [imported.bodyType]: imported.bodies[imported.bodyType] } : {}) };
    tab.compose = imported;
    tab.name = tabNameFromUrl(imported.url) || DEFAULT_TAB_NAME;
    saveTabs();
    emit('tab');
    emit('tabs');
    toast('导入curl命令成功！', 'success');
  });
}
