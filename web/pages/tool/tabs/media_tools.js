// Colour, screen and camera recording, regular expressions and image tabs.
import { action, card, download, h, labelled, output, row, select } from '../lib/dom.js';
import { formatHsl, formatRgb, hslToRgb, parseHex, parseHsl, parseRgb, rgbToHsl, toHexColor } from '../lib/color.js';
import { collectMatches, MATCH_LIMIT } from '../lib/regex.js';

export function colorTab() {
  const picker = h('input', { id: 'color-picker', type: 'color', value: '#667eea' });
  const hex = h('input', { id: 'color-hex' });
  const rgb = h('input', { id: 'color-rgb' });
  const hsl = h('input', { id: 'color-hsl' });
  const swatch = h('div', { id: 'color-swatch', class: 'swatch' });
  const msg = h('div', { id: 'color-msg', class: 'msg', role: 'alert' });
  const show = (c, except) => {
    msg.textContent = '';
    msg.className = 'msg';
    if (except !== picker) picker.value = toHexColor(c);
    if (except !== hex) hex.value = toHexColor(c);
    if (except !== rgb) rgb.value = formatRgb(c);
    if (except !== hsl) hsl.value = formatHsl(rgbToHsl(c));
    swatch.style.background = toHexColor(c);
  };
  const watch = (el, parse) => el.addEventListener('input', () => {
    try {
      show(parse(el.value), el);
    } catch (e) {
      msg.className = 'msg error';
      msg.textContent = e.message;
    }
  });
  watch(picker, parseHex);
  watch(hex, parseHex);
  watch(rgb, parseRgb);
  watch(hsl, (v) => hslToRgb(parseHsl(v)));
  show(parseHex('#667eea'));
  return card('颜色', row(picker, swatch), row(labelled('HEX', hex), labelled('RGB', rgb), labelled('HSL', hsl)), msg);
}

// The first container format the browser can record.
export function recordingType() {
  const types = ['video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm;codecs=h264,opus', 'video/webm'];
  return types.find((t) => typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(t)) || 'video/webm';
}

export function recordTab() {
  const status = output('rec-status', { rows: 1, copy: false });
  const list = h('div', { id: 'rec-list', class: 'rec-list' });
  const devices = select('rec-camera', [['', '默认摄像头']], '');
  let recorder = null;
  let count = 0;
  const start = async (stream, what) => {
    if (recorder) throw new Error('正在录制中, 请先停止');
    if (typeof MediaRecorder === 'undefined') throw new Error('浏览器不支持录制');
    const type = recordingType();
    const chunks = [];
    recorder = new MediaRecorder(stream, { mimeType: type });
    recorder.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
    recorder.onstop = () => {
      stream.getTracks().forEach((t) => t.stop());
      const blob = new Blob(chunks, { type: 'video/webm' });
      const url = URL.createObjectURL(blob);
      const name = `recording_${Date.now()}.webm`;
      count++;
      list.prepend(h('div', { class: 'rec-item' }, h('video', { src: url, controls: true, width: 320 }),
        h('div', {}, h('span', { text: `${what} #${count} (${(blob.size / 1024).toFixed(1)} KiB)` }),
          h('button', { type: 'button', class: 'small', text: '下载', onclick: () => download(blob, name) }))));
      status.set(`录制完成: ${what}`);
      recorder = null;
    };
    // A shared screen ended from the browser's own bar stops the recording too.
    stream.getVideoTracks().forEach((t) => t.addEventListener('ended', () => recorder && recorder.state !== 'inactive' && recorder.stop()));
    recorder.start(1000);
    status.set(`正在录制${what} (${type})`);
  };
  const media = () => {
    if (!navigator.mediaDevices) throw new Error('浏览器未提供媒体接口: 请通过 HTTPS 或 localhost 打开本页');
    return navigator.mediaDevices;
  };
  const screen = async () => start(await media().getDisplayMedia({ video: true, audio: true }), '屏幕');
  const camera = async () => {
    const id = devices.value;
    start(await media().getUserMedia({ video: id ? { deviceId: { exact: id } } : true, audio: true }), '摄像头');
  };
  const listCameras = async () => {
    const all = await media().enumerateDevices();
    const cams = all.filter((d) => d.kind === 'videoinput');
    devices.replaceChildren(h('option', { value: '', text: '默认摄像头' }),
      ...cams.map((d, i) => h('option', { value: d.deviceId, text: d.label || `摄像头 ${i + 1}` })));
    status.set(`找到 ${cams.length} 个摄像头`);
  };
  const stop = () => {
    if (!recorder) throw new Error('没有正在进行的录制');
    recorder.stop();
  };
  const wrap = async (fn) => {
    try {
      await fn();
    } catch (e) {
      throw new Error(`录制失败: ${e.message || e.name}`);
    }
  };
  return card('录屏录像',
    row(action('录制屏幕', status, () => wrap(screen), { id: 'rec-screen' }),
      devices, action('刷新设备', status, () => wrap(listCameras), { id: 'rec-devices' }),
      action('录制摄像头', status, () => wrap(camera), { id: 'rec-camera-start' }),
      action('停止', status, stop, { id: 'rec-stop' })),
    status.el, list);
}

// Matching runs in a worker so that a pattern that backtracks for ever cannot freeze the page.
const TIME_LIMIT_MS = 3000;
let workerUrl;
function regexWorker() {
  if (!workerUrl) {
    const src = `const collect = ${collectMatches.toString()};\n` +
      'self.onmessage = (e) => { const d = e.data; self.postMessage(collect(d.pattern, d.flags, d.text, d.limit)); };';
    workerUrl = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
  }
  return new Worker(workerUrl);
}

export function runRegex(pattern, flags, text) {
  if (typeof Worker === 'undefined') return Promise.resolve(collectMatches(pattern, flags, text, MATCH_LIMIT));
  return new Promise((resolve) => {
    const w = regexWorker();
    const timer = setTimeout(() => {
      w.terminate();
      resolve({ error: `匹配超时(超过${TIME_LIMIT_MS / 1000}秒): 表达式可能存在灾难性回溯` });
    }, TIME_LIMIT_MS);
    w.onmessage = (e) => {
      clearTimeout(timer);
      w.terminate();
      resolve(e.data);
    };
    w.onerror = (e) => {
      clearTimeout(timer);
      w.terminate();
      resolve({ error: `匹配失败: ${e.message}` });
    };
    w.postMessage({ pattern, flags, text, limit: MATCH_LIMIT });
  });
}

export function regexTab() {
  const pattern = h('input', { id: 're-pattern', placeholder: '正则表达式, 如 (\\d+)-(\\w+)' });
  const flag = (f, on) => h('label', { class: 'check' }, h('input', { id: `re-flag-${f}`, type: 'checkbox', checked: on }), f);
  const text = h('textarea', { id: 're-text', rows: 6, placeholder: '测试文本', spellcheck: false });
  const out = output('re-out', { rows: 10 });
  let seq = 0;
  let debounce;
  const run = async () => {
    const my = ++seq;
    if (!pattern.value) {
      out.set('');
      out.note('请输入正则表达式');
      return;
    }
    const flags = ['g', 'i', 'm', 's'].filter((f) => document.getElementById(`re-flag-${f}`).checked).join('');
    out.note('匹配中…');
    const r = await runRegex(pattern.value, flags, text.value);
    if (my !== seq) return;  // a newer edit superseded this run
    if (r.error) {
      out.fail(new Error(r.error));
      return;
    }
    const lines = r.matches.map((m, i) => {
      let s = `#${i + 1} [${m.index}] ${JSON.stringify(m.text)}`;
      m.groups.forEach((g, j) => { s += `\n    $${j + 1}: ${g === undefined ? '(未匹配)' : JSON.stringify(g)}`; });
      if (m.named) for (const [k, v] of Object.entries(m.named)) s += `\n    <${k}>: ${v === undefined ? '(未匹配)' : JSON.stringify(v)}`;
      return s;
    });
    out.set(lines.join('\n'));
    out.note(r.total ? `共 ${r.total} 个匹配${r.truncated ? `, 仅显示前 ${r.matches.length} 个` : ''}` : '没有匹配');
  };
  const live = () => {
    clearTimeout(debounce);
    debounce = setTimeout(run, 150);
  };
  for (const el of [pattern, text]) el.addEventListener('input', live);
  const box = card('正则测试', pattern, row(flag('g', true), flag('i', false), flag('m', false), flag('s', false)), text, out.el);
  box.addEventListener('change', live);
  return box;
}

const FORMATS = { 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp' };

function loadImage(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('无法读取图片: 文件不是浏览器支持的图片格式'));
    };
    img.src = url;
  });
}

function canvasBlob(canvas, type, quality) {
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('图片生成失败'))), type, quality));
}

export function imageTab() {
  const file = h('input', { id: 'img-file', type: 'file', accept: 'image/*' });
  const info = output('img-info', { rows: 2, copy: false });
  const format = select('img-format', Object.keys(FORMATS).map((t) => [t, FORMATS[t].toUpperCase()]), 'image/jpeg');
  const quality = h('input', { id: 'img-quality', type: 'number', min: 0.1, max: 1, step: 0.1, value: 0.7 });
  const width = h('input', { id: 'img-width', type: 'number', min: 1, max: 10000 });
  const height = h('input', { id: 'img-height', type: 'number', min: 1, max: 10000 });
  const keep = h('input', { id: 'img-keep', type: 'checkbox', checked: true });
  const crop = ['x', 'y', 'w', 'h'].map((k) => h('input', { id: `img-crop-${k}`, type: 'number', min: 0, placeholder: k }));
  const preview = h('img', { id: 'img-preview', class: 'preview', alt: '' });
  let img = null;
  const ratio = () => (img ? img.naturalWidth / img.naturalHeight : 1);
  width.addEventListener('input', () => { if (keep.checked && img && width.value) height.value = Math.max(1, Math.round(width.value / ratio())); });
  height.addEventListener('input', () => { if (keep.checked && img && height.value) width.value = Math.max(1, Math.round(height.value * ratio())); });
  file.addEventListener('change', async () => {
    try {
      if (!file.files[0]) return;
      img = await loadImage(file.files[0]);
      width.value = img.naturalWidth;
      height.value = img.naturalHeight;
      crop[0].value = 0;
      crop[1].value = 0;
      crop[2].value = img.naturalWidth;
      crop[3].value = img.naturalHeight;
      info.set(`${file.files[0].name}: ${img.naturalWidth}×${img.naturalHeight}, ${(file.files[0].size / 1024).toFixed(1)} KiB`);
    } catch (e) {
      img = null;
      info.fail(e);
    }
  });
  const need = () => {
    if (!img) throw new Error('请先选择图片');
    return img;
  };
  const int = (el, name, min, max) => {
    const v = Number(el.value);
    if (!Number.isInteger(v) || v < min || v > max) throw new Error(`${name}必须是${min}到${max}之间的整数`);
    return v;
  };
  const finish = async (canvas) => {
    const type = format.value;
    const q = Number(quality.value);
    if (!(q >= 0.1 && q <= 1)) throw new Error('质量必须在0.1到1之间');
    const blob = await canvasBlob(canvas, type, q);
    preview.src = URL.createObjectURL(blob);
    download(blob, `image_${Date.now()}.${FORMATS[type]}`);
    info.set(`结果: ${canvas.width}×${canvas.height}, ${(blob.size / 1024).toFixed(1)} KiB (${type})`);
  };
  const draw = (sx, sy, sw, sh, dw, dh) => {
    const c = document.createElement('canvas');
    c.width = dw;
    c.height = dh;
    const ctx = c.getContext('2d');
    if (format.value === 'image/jpeg') {
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, dw, dh);
    }
    ctx.drawImage(need(), sx, sy, sw, sh, 0, 0, dw, dh);
    return c;
  };
  const compress = async () => {
    const i = need();
    await finish(draw(0, 0, i.naturalWidth, i.naturalHeight, i.naturalWidth, i.naturalHeight));
  };
  const resize = async () => {
    const i = need();
    await finish(draw(0, 0, i.naturalWidth, i.naturalHeight, int(width, '宽度', 1, 10000), int(height, '高度', 1, 10000)));
  };
  const cut = async () => {
    const i = need();
    const x = int(crop[0], 'x', 0, i.naturalWidth - 1);
    const y = int(crop[1], 'y', 0, i.naturalHeight - 1);
    const w = int(crop[2], '裁剪宽度', 1, i.naturalWidth - x);
    const hh = int(crop[3], '裁剪高度', 1, i.naturalHeight - y);
    await finish(draw(x, y, w, hh, w, hh));
  };
  return card('图片处理', row(file), info.el,
    row(labelled('格式', format), labelled('质量 (0.1-1)', quality), action('压缩', info, compress, { id: 'img-compress' })),
    row(labelled('宽', width), labelled('高', height), h('label', { class: 'check' }, keep, '保持比例'),
      action('调整尺寸', info, resize, { id: 'img-resize' })),
    row(...crop.map((c, i) => labelled(['x', 'y', '宽', '高'][i], c)), action('裁剪', info, cut, { id: 'img-crop' })),
    preview);
}
