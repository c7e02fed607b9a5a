// One page load in a fresh headless Chromium context: prints the bytes that
// crossed the network for the page and everything it loaded (headers and
// bodies as sent, after any content coding), the time to first paint and
// first contentful paint, and the frames in which the list's first row and
// its last row were first there to be painted (the first animation frame
// that finds them; the row count comes from "[N个对象]"), in milliseconds
// from the navigation's start.
//   node pages_paint.mjs <url> [runs]
// Prints one line per run and then the medians as JSON on the last line.
import { createRequire } from "module";
const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const [url, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const rows = [];
try {
  for (let i = 0; i < runs; i++) {
    const ctx = await browser.newContext({ viewport: { width: 1366, height: 900 } });
    const page = await ctx.newPage();
    await page.addInitScript(() => {
      const seen = (window.__nvRows = {});
      const rows = document.getElementsByClassName("filerow");
      (function frame() {
        const count = document.getElementById("objcount");
        const total = count ? Number((count.textContent.match(/\[(\d+)/) || [])[1]) : NaN;
        if (rows.length && !seen.first) seen.first = performance.now();
        if (total >= 0 && rows.length >= total) { seen.all = performance.now(); return; }
        requestAnimationFrame(frame);
      })();
    });
    const cdp = await ctx.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    let bytes = 0, requests = 0, html = 0;
    const docs = new Set();
    cdp.on("Network.requestWillBeSent", (e) => { if (e.type === "Document") docs.add(e.requestId); });
    cdp.on("Network.loadingFinished", (e) => {
      bytes += e.encodedDataLength;
      requests++;
      if (docs.has(e.requestId)) html += e.encodedDataLength;
    });
    await page.goto(url, { waitUntil: "load", timeout: 120000 });
    await page.waitForFunction(() => performance.getEntriesByType("paint").length >= 2, null, { timeout: 30000 })
      .catch(() => {});
    await page.waitForFunction(() => window.__nvRows.all !== undefined, null, { timeout: 120000 });
    const paint = await page.evaluate(() => {
      const out = {};
      for (const e of performance.getEntriesByType("paint")) out[e.name] = e.startTime;
      out.load = performance.getEntriesByType("navigation")[0].loadEventStart;
      out.firstRow = window.__nvRows.first;
      out.allRows = window.__nvRows.all;
      return out;
    });
    await page.waitForTimeout(200);  // the last loadingFinished events
    const row = { bytes, html, requests, firstPaint: paint["first-paint"], firstContentfulPaint: paint["first-contentful-paint"],
                  load: paint.load, firstRow: paint.firstRow, allRows: paint.allRows };
    console.log(JSON.stringify(row));
    rows.push(row);
    await ctx.close();
  }
} finally {
  await browser.close();
}
const out = {};
for (const k of ["bytes", "html", "requests", "firstPaint", "firstContentfulPaint", "load", "firstRow", "allRows"]) out[k] = median(rows.map((r) => r[k]));
console.log(JSON.stringify(out));
