// What the browser drivers share: headless Chromium as this closed machine
// needs it, the check list that decides the exit status, and the phone's
// user agent. Usage:
//   import { launch, checks, phoneAgent } from "./browser_common.mjs";
//   const { check, done } = checks();
//   const browser = await launch();
//   ... check(ok, "what") ...
//   await done(browser);   // closes the browser, exits 1 on any failure
import { createRequire } from "module";
const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

export const phoneAgent = "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 " +
                          "(KHTML, like Gecko) Version/16.0 Mobile/15E148 Safari/604.1";

export function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// A context with generous limits: a busy machine may take long to answer a
// sanitized server. `phone` makes it a phone (its agent, touch, meta viewport).
export async function newContext(browser, width, height, phone = false) {
  const options = { viewport: { width, height } };
  if (phone) Object.assign(options, { isMobile: true, hasTouch: true, userAgent: phoneAgent, deviceScaleFactor: 2 });
  const ctx = await browser.newContext(options);
  ctx.setDefaultTimeout(90000);
  ctx.setDefaultNavigationTimeout(90000);
  return ctx;
}

export function checks() {
  const failures = [];
  const check = (ok, what) => {
    if (!ok) failures.push(what);
    console.log((ok ? "ok   " : "FAIL ") + what);
  };
  const fail = (e) => check(false, "exception: " + (e && e.stack ? e.stack : e));
  const done = async (browser) => {
    await browser.close();
    process.exit(failures.length ? 1 : 0);
  };
  return { check, fail, done };
}
