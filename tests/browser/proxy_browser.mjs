// Drives the proxy page in headless Chromium: logs in, checks both tables,
// a refused form, an update and a stop with their alerts and the reloaded
// status, and takes screenshots at phone and desktop widths. Usage:
//   node proxy_browser.mjs <base url> <admin password> <screenshot dir>
// Prints each check and exits 1 on any failure.
import { createRequire } from "module";
const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const [base, adminPassword, shots] = process.argv.slice(2);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log((ok ? "ok   " : "FAIL ") + what);
}

// The checks in the page, then the server's answers, on the logged-in page.
async function interact(p2, seen) {
  await p2.fill("#socks5-proxy .nv-username", "ab");
  await p2.click("#socks5-proxy .nv-update");
  check(seen.at(-1) === "名称3-15个字符，只能是数字、大写字母或小写字母 或者 为空", "short user name refused: " + seen.at(-1));
  await p2.fill("#socks5-proxy .nv-username", "browser1");
  await p2.fill("#socks5-proxy .nv-password", "Browser123");
  await p2.fill("#socks5-proxy .nv-port", "99999");
  await p2.click("#socks5-proxy .nv-update");
  check(seen.at(-1) === "端口取值范围是1-65535", "port range refused: " + seen.at(-1));
  await p2.fill("#socks5-proxy .nv-port", process.argv[5]);
  await Promise.all([p2.waitForNavigation({ timeout: 60000 }).catch(() => {}), p2.click("#socks5-proxy .nv-update")]);
  check(seen.at(-1) === "success", "socks5 update answered: " + seen.at(-1));
  await p2.waitForLoadState();
  check((await p2.inputValue("#socks5-proxy .nv-username")) === "browser1", "stored user name shown after reload");
  const sbuttons = await p2.$$eval("#socks5-proxy button", (els) => els.map((e) => e.textContent.trim()));
  check(sbuttons.join(",") === "更新,停止", "running proxy offers update and stop: " + sbuttons.join(","));
  await Promise.all([p2.waitForNavigation({ timeout: 60000 }).catch(() => {}), p2.click("#https-proxy .nv-stop")]);
  check(seen.at(-1) === "success", "https stop answered: " + seen.at(-1));
  await p2.waitForLoadState();
  const buttons = await p2.$$eval("#https-proxy button", (els) => els.map((e) => e.textContent.trim()));
  check(buttons.join(",") === "启动", "stopped proxy offers only start: " + buttons.join(","));
  const status = await p2.$eval("#https-proxy tbody td:nth-child(4)", (e) => e.textContent.trim());
  check(status === "not running", "status after stop: " + status);
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  for (const width of [1366, 390]) {
    const ctx = await browser.newContext({ viewport: { width, height: 800 } });
    const page = await ctx.newPage();
    const alerts = [];
    page.on("dialog", async (d) => { alerts.push(d.message()); await d.accept(); });
    await page.goto(base + "/get-proxy");
    await page.fill("#username", "admin");
    await page.fill("#password", adminPassword);
    await Promise.all([page.waitForNavigation({ timeout: 60000 }).catch(() => {}), page.click("#login")]);
    await page.goto(base + "/get-proxy");
    check((await page.title()) === "代理管理", width + ": title " + (await page.title()));
    const captions = await page.$$eval("caption", (els) => els.map((e) => e.textContent.trim()));
    check(captions.join(",") === "socks5代理,https代理", width + ": captions " + captions.join(","));
    check((await page.inputValue("#https-proxy .nv-password")) === "***", width + ": stored password shown as ***");
    const active = await page.$eval("li.active a[href='/get-proxy']", (a) => a.textContent).catch(() => "");
    check(active === "代理管理", width + ": menu marks the proxy entry");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, width + ": no sideways scrolling (" + overflow + ")");
    await page.screenshot({ path: `${shots}/proxy-${width}.png`, fullPage: true });
    if (width === 1366) await interact(page, alerts);
    await ctx.close();
  }
} finally {
  await browser.close();
}
if (failures.length) {
  console.log(failures.length + " failure(s)");
  process.exit(1);
}
