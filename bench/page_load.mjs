// The control page's first full load in headless Chromium: a fresh browser context each time (no
// cache), from opening the app's address until the page and its first API calls are done (no
// request in flight for half a second), and the load event's own time. Prints the minimum,
// median and maximum over the runs.
//
//   KV_BINARY=build/release/korvane node bench/page_load.mjs [runs]
import { launchBrowser, startApp } from "../tests/browser/support.js";

const runs = Number(process.argv[2] || 20);
const app = await startApp();
const browser = await launchBrowser();
const settled = [];
const loadEvent = [];
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const started = performance.now();
    await page.goto(app.pageUrl, { waitUntil: "networkidle" });
    // networkidle waits half a second after the last request; that wait is not the page's.
    settled.push(performance.now() - started - 500);
    loadEvent.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
    await context.close();
  }
} finally {
  await browser.close();
  await app.stop();
}

const summary = (name, values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`${name}: min ${sorted[0].toFixed(1)} ms, median ${at(0.5).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`);
};
console.log(`${runs} first loads of the control page`);
summary("load event", loadEvent);
summary("page and its first API calls done", settled);
