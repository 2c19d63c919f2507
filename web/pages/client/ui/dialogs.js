// Messages and questions: short toasts, and a modal that asks for confirmation or a name.
import { $, h } from './dom.js';

export function toast(message, kind = 'info', ms = kind === 'error' ? 6000 : 3000) {
  const el = h('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' }, message);
  $('toasts').append(el);
  setTimeout(() => el.remove(), ms);
  return el;
}

function ask(text, withInput, initial = '') {
  const dlg = $('modal');
  const input = $('modalInput');
  $('modalText').textContent = text;
  input.hidden = !withInput;
  input.value = initial;
  return new Promise((resolve) => {
    let answered = false;
    const finish = (ok) => {
      if (answered) return;
      answered = true;
      cleanup();
      if (dlg.open) dlg.close();
      resolve(withInput ? (ok ? input.value : null) : ok);
    };
    const onSubmit = (e) => {
      e.preventDefault();
      finish(true);
    };
    const onCancel = () => finish(false);
    const onClose = () => finish(false);
    const cleanup = () => {
      $('modalForm').removeEventListener('submit', onSubmit);
      $('modalCancel').removeEventListener('click', onCancel);
      dlg.removeEventListener('close', onClose);
    };
    $('modalForm').addEventListener('submit', onSubmit);
    $('modalCancel').addEventListener('click', onCancel);
    dlg.addEventListener('close', onClose);
    dlg.showModal();
    (withInput ? input : $('modalOk')).focus();
    if (withInput) input.select();
  });
}

export const confirmDialog = (text) => ask(text, false);
export const promptDialog = (text, initial) => ask(text, true, initial);
export const anyDialogOpen = () => !!document.querySelector('dialog[open]');
