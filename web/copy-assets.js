// Copies the pinned browser libraries and the service wrapper out of node_modules into
// the tree that is compiled into the agent (agent/public). Runs after `npm ci`.
'use strict';
const fs = require('fs');
const path = require('path');

const here = __dirname;
const copies = [
  ['vue/dist/vue.global.prod.js', 'agent/public/js/vue.global.prod.js'],
  ['element-plus/dist/index.full.min.js', 'agent/public/js/elment-plus.full.min.js'],
  ['element-plus/dist/index.css', 'agent/public/css/elment-plus.css'],
  ['axios/dist/axios.min.js', 'agent/public/js/axios.min.js'],
  ['node-windows/bin/winsw/winsw.exe', 'agent/public/win-service-registration/app.exe'],
];

for (const [from, to] of copies) {
  const src = path.join(here, 'node_modules', from);
  const dst = path.join(here, to);
  fs.mkdirSync(path.dirname(dst), { recursive: true });
  // Copy through a temporary name so an interrupted run never leaves a truncated asset.
  const tmp = dst + '.tmp';
  fs.copyFileSync(src, tmp);
  fs.renameSync(tmp, dst);
  console.log(`copied ${from} -> ${to}`);
}
