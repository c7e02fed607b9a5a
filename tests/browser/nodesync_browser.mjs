// Drives the status page of the older node engine in headless Chromium (the
// loopback login: the browser comes from 127.0.0.1): the row asked for
// comes first, a waiting pair shows its countdown, totals and paths, a pair
// switched off shows so, and the page reloads itself. Screenshots at 1366
// pixels and at a phone's 390. Usage:
//   node nodesync_browser.mjs <base url> <screenshot dir> <running pair> <idle pair> <remote text>
// Prints each check and exits 1 on any failure.
import { checks, holdReloads, launch, letReloads, newContext, screenshots, sideways, untilDone }
  from "./browser_common.mjs";

const [base, shots, running, idle, remote] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

const browser = await launch();
async function rows(page) {
  return page.$$eval("#status-list tr.nv-pair", (trs) => trs.map((tr) => ({
    name: tr.querySelector(".nv-name").value,
    status: tr.querySelector(".nv-status").textContent.trim(),
    local: tr.querySelector(".nv-local").textContent.trim(),
    remote: tr.querySelector(".nv-remote").textContent.trim(),
    counts: tr.querySelector(".nv-counts").textContent.replace(/\s+/g, " ").trim(),
  })));
}
try {
  const desk = await newContext(browser, 1366, 800);
  // The page reloads itself 5 s after each load, sooner than a busy machine
  // gets through the checks: held until "reloads itself" below.
  await holdReloads(desk);
  const page = await desk.newPage();
  await page.goto(base + "/file-sync-status?name=" + encodeURIComponent(idle));
  check((await page.title()) === "同步状态", "title " + (await page.title()));
  check((await page.$eval("#status-list caption", (e) => e.textContent.trim())) === "状态信息", "caption");
  const heads = await page.$$eval("#status-list th", (ths) => ths.map((t) => t.textContent.trim()));
  check(heads.join(",") === "名称,状态", "columns " + heads.join(","));
  let r = await rows(page);
  check(r.length === 2, "two rows: " + r.length);
  check(r[0] && r[0].name === idle, "the row asked for comes first: " + (r[0] && r[0].name));
  check(r[0] && r[0].status === "未开启同步", "a pair switched off: " + (r[0] && r[0].status));
  const run = r.find((x) => x.name === running) || {};
  check(/^\d+s后同步$/.test(run.status || ""), "a waiting pair counts down: " + run.status);
  check(run.local === running, "local path " + run.local);
  check(run.remote === remote, "remote path " + run.remote);
  // Three files and two folders: five entries below the root.
  check(run.counts === "本地总数: 5, 文件夹: 2, 文件: 3", "counts " + run.counts);
  await shot(page, "nodesync-status-1366", { fullPage: true });

  // The page reloads itself about every five seconds.
  const loaded = page.waitForEvent("load", { timeout: 60000 }).then(() => true).catch(() => false);
  await letReloads(page, true);
  check(await loaded, "reloads itself");
  await letReloads(page, false);
  r = await untilDone(page, () => rows(page));
  check(r.length === 2 && r[0].name === idle, "same order after the reload");

  const phone = await newContext(browser, 390, 844, true, {
    userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
    deviceScaleFactor: 1,
  });
  await holdReloads(phone);
  const mobile = await phone.newPage();
  await mobile.goto(base + "/file-sync-status?name=" + encodeURIComponent(running));
  r = await rows(mobile);
  check(r[0] && r[0].name === running, "phone: the row asked for first");
  const overflow = await sideways(mobile);
  check(overflow <= 0, "phone: no sideways scrolling (" + overflow + ")");
  await shot(mobile, "nodesync-status-390", { fullPage: true });
} catch (e) {
  fail(e);
}
await done(browser);
