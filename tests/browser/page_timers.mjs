// Pages that reload themselves a few seconds after each load (the P2P slot
// and node pages, the node engine's status page) would race a test's checks
// on a busy machine. holdReloads makes such long timers of every page of
// `target` (a browser context or a page) wait until the test lets them run:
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
