// Time from navigation to an interactive tool page (its script has built the tab bar and the
// first tab), in headless Chromium, over RUNS fresh loads. Usage: node interactive.mjs URL [RUNS]
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
const { chromium } = require('../../tests/node_modules/playwright-core');
const [url, runs = '10'] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
const times = [];
const responses = [];
for (let i = 0; i < Number(runs); i++) {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForSelector('body[data-ready="true"]');
  // Navigation start to the moment the page marked itself ready, by the page's own clock.
  const t = await page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    const mark = performance.getEntriesByName('tool-ready')[0];
    return { ready: mark ? mark.startTime : performance.now(), response: n.responseEnd };
  });
  times.push(t.ready);
  responses.push(t.response);
  await page.close();
}
await browser.close();
times.sort((a, b) => a - b);
responses.sort((a, b) => a - b);
console.log(`interactive: median ${times[Math.floor(times.length / 2)].toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms over ${times.length} loads (page received after ${responses[Math.floor(responses.length / 2)].toFixed(0)} ms)`);
