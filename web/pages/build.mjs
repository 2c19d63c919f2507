// Assembles one browser page into a single self-contained HTML document: the page's
// index.html with its script (main.js and everything it imports, bundled) and its styles
// (styles.css and what it imports) written inline. Usage: node build.mjs PAGE_DIR OUT_FILE
//
// The shell marks where the two go with the comments <!--styles--> and <!--script-->.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const esbuild = require(path.join(here, '..', 'node_modules', 'esbuild'));

const [pageDir, outFile] = process.argv.slice(2);
if (!pageDir || !outFile) {
  console.error('usage: node build.mjs PAGE_DIR OUT_FILE');
  process.exit(2);
}

function bundle(entry, loaderOptions) {
  const r = esbuild.buildSync({
    entryPoints: [entry],
    bundle: true,
    write: false,
    minify: true,
    legalComments: 'none',
    charset: 'utf8',
    target: ['chrome110', 'firefox110', 'safari16'],
    logLevel: 'error',
    ...loaderOptions,
  });
  return r.outputFiles.map((f) => f.text).join('');
}

const shell = fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8');
for (const marker of ['<!--styles-->', '<!--script-->']) {
  if (shell.split(marker).length !== 2) {
    console.error(`${pageDir}/index.html: expected the marker ${marker} exactly once`);
    process.exit(1);
  }
}
const cssEntry = path.join(pageDir, 'styles.css');
const css = fs.existsSync(cssEntry) ? bundle(cssEntry, {}) : '';
// An inline script ends at the first "</script" whatever the JavaScript around it says.
const js = bundle(path.join(pageDir, 'main.js'), { format: 'iife' }).replace(/<\/(script)/gi, '<\\/$1');
const html = shell
  .replace('<!--styles-->', () => `<style>${css.replace(/<\/(style)/gi, '<\\/$1')}</style>`)
  .replace('<!--script-->', () => `<script>${js}</script>`);

// Written through a temporary name so an interrupted build never leaves half a page.
fs.mkdirSync(path.dirname(outFile), { recursive: true });
const tmp = `${outFile}.tmp`;
fs.writeFileSync(tmp, html);
fs.renameSync(tmp, outFile);
