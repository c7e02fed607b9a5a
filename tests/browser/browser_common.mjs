// What the browser drivers share: headless Chromium as this closed machine
// needs it, contexts with generous limits, the check list that decides the
// exit status, polling, dialogs, the console's login, screenshots, and the
// pages' own reload timers held while a test checks a page. Usage:
//   import { launch, newContext, checks, screenshots, watchDialogs, login } from "./browser_common.mjs";
//   const { check, fail, done } = checks();
//   const shot = screenshots(shotDir);
//   const browser = await launch();
//   try {
//     const page = await (await newContext(browser, 1280, 800)).newPage();
//     const alerts = watchDialogs(page);
//     ... check(ok, "what") ... await shot(page, "name", { fullPage: true }) ...
//   } catch (e) {
//     fail(e);
//   }
//   await done(browser);   // closes the browser, exits 1 on any failure
import { createRequire } from "module";
const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

export const phoneAgent = "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 " +
                          "(KHTML, like Gecko) Version/16.0 Mobile/15E148 Safari/604.1";

// Chromium without the sandbox (the tests run as root in namespaces of their
// own) and without anything that would reach out of the machine. The tests'
// https servers on loopback have self-signed certificates.
export function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--ignore-certificate-errors"],
  });
}

// A context with generous limits: a busy machine may take long to answer a
// sanitized server. `phone` makes it a phone (its agent, touch, meta viewport);
// `options` are passed on and win (a storage state, another agent).
export async function newContext(browser, width, height, phone = false, options = {}) {
  const all = { viewport: { width, height } };
  if (phone) Object.assign(all, { isMobile: true, hasTouch: true, userAgent: phoneAgent, deviceScaleFactor: 2 });
  const ctx = await browser.newContext(Object.assign(all, options));
  ctx.setDefaultTimeout(90000);
  ctx.setDefaultNavigationTimeout(90000);
  return ctx;
}

// The check list: `check` prints each result, `fail` records an exception,
// `done` closes what is given, says how many failed and exits 1 on any.
export function checks() {
  const failures = [];
  const check = (ok, what) => {
    if (!ok) failures.push(what);
    console.log((ok ? "ok   " : "FAIL ") + what);
    return ok;
  };
  const fail = (e) => check(false, "exception: " + (e && e.stack ? e.stack : e));
  const done = async (...closers) => {
    for (const c of closers) await c.close();
    if (failures.length) {
      console.log(failures.length + " check(s) failed:\n  " + failures.join("\n  "));
      process.exit(1);
    }
    console.log("all checks passed");
    process.exit(0);
  };
  return { check, fail, done, failures };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `ok` every `every` ms until it holds or `ms` have passed; whether it
// held at the end.
export async function until(page, ok, ms = 90000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    if (await ok()) return true;
    if (Date.now() > end) return false;
    await page.waitForTimeout(every);
  }
}

// Every dialog of `page` is recorded (its message, or what `record` makes of
// it) in the array this returns, and answered: accepted, unless `answer`
// says false (dismissed) or a text (accepted with it, as a prompt's answer).
export function watchDialogs(page, { answer = () => true, record = (d) => d.message() } = {}) {
  const seen = [];
  page.on("dialog", async (d) => {
    seen.push(record(d));
    const a = answer(d);
    // A dialog raised as its page closes can no longer be answered; it is
    // recorded all the same, and the closed page needs no answer.
    try {
      if (a === false) await d.dismiss();
      else if (typeof a === "string") await d.accept(a);
      else await d.accept();
    } catch (e) {
      if (!page.isClosed() && !String(e).includes("Not attached to an active page")) throw e;
    }
  });
  return seen;
}

// Runs `act` and answers the message of the one dialog it raises (accepted).
export async function dialogOf(page, act) {
  const seen = new Promise((resolve) => page.once("dialog", async (d) => {
    const m = d.message();
    await d.accept();
    resolve(m);
  }));
  await act();
  return seen;
}

// A dialog whose acceptance reloads the page (the console's share, mark and
// update buttons): its text, once the reloaded page has loaded. Waiting for
// "load" alone does not do: the page of before is still loaded until the
// reload begins.
export async function dialogThenReload(page, act, ms = 120000) {
  const reloaded = page.waitForNavigation({ timeout: ms }).catch(() => {});
  const text = await dialogOf(page, act);
  await reloaded;
  await page.waitForLoadState("load");
  return text;
}

// Runs `action` and waits for the page it leads to (or for `ms`, when none
// comes) to load.
export async function reloadAfter(page, action, ms = 60000) {
  await Promise.all([page.waitForNavigation({ timeout: ms }).catch(() => {}), action()]);
  await page.waitForLoadState();
}

export function clickAndReload(page, selector) {
  return reloadAfter(page, () => page.click(selector));
}

// The console's login form, sent with a click on the button or with
// `how` "enter" in the password field; waits for the page it leads to.
export async function login(page, user, password, how = "click") {
  await page.fill("#username", user);
  await page.fill("#password", password);
  const send = () => (how === "enter" ? page.press("#password", "Enter") : page.click("#login"));
  await reloadAfter(page, send, 90000);
}

// The trimmed texts of every element `sel` matches.
export function texts(page, sel) {
  return page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
}

// How far the page reaches beyond the window's width (0 or less: no sideways scrolling).
export function sideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
}

// shot(page, name, options): a screenshot of `page` as <dir>/<name>.png.
export function screenshots(dir) {
  return (page, name, options = {}) => page.screenshot({ path: dir + "/" + name + ".png", ...options });
}

// Pages that reload themselves a few seconds after each load (the P2P slot
// and node pages, the node engine's status page, the action log) would race a
// test's checks on a busy machine. holdReloads makes such long timers of every
// page of `target` (a browser context or a page) wait until the test lets them run:
//   await letReloads(page, true);   // the next due reload goes ahead
//   await letReloads(page, false);  // held again
// The flag lives in the tab's sessionStorage, so it outlasts the reloads.
const kFlag = "nvLetReload";

export async function holdReloads(target, minDelay = 3000) {
  await target.addInitScript(([flag, min]) => {
    const start = window.setTimeout;
    const held = () => {
      try {
        return sessionStorage.getItem(flag) === null;
      } catch {
        return true;
      }
    };
    window.setTimeout = (fn, delay, ...args) => {
      if (typeof fn !== "function" || !(delay >= min)) return start(fn, delay, ...args);
      const run = () => (held() ? start(run, 200) : fn(...args));
      return start(run, delay);
    };
  }, [kFlag, minDelay]);
}

// Runs `step` until it succeeds; a reload under way destroys the document it
// ran in, and it runs again in the next one.
export async function untilDone(page, step, ms = 60000) {
  for (const end = Date.now() + ms; ;) {
    try {
      return await step();
    } catch (e) {
      if (Date.now() > end) throw e;
      await page.waitForLoadState().catch(() => {});
    }
  }
}

export async function letReloads(page, on) {
  await untilDone(page, () => page.evaluate(([flag, set]) => {
    if (set) sessionStorage.setItem(flag, "1");
    else sessionStorage.removeItem(flag);
  }, [kFlag, on]));
}

// A page of its own at `width` (900 px high) on `path` of `base`, logged in
// there as the administrator; its reloads are held (holdReloads) and its
// dialogs recorded in `seen` (watchDialogs).
export async function adminPage(browser, width, base, password, path) {
  const ctx = await newContext(browser, width, 900);
  const page = await ctx.newPage();
  await holdReloads(page);
  const seen = watchDialogs(page);
  await page.goto(base + path);
  await login(page, "admin", password);
  await page.goto(base + path);
  return { ctx, page, seen };
}
