// Drives the administration pages in headless Chromium: adds an account on
// the account page and logs in with it in a second browser context, changes
// the log level on the settings page, and runs an upgrade from the about page
// while its status changes. Usage:
//   node admin_browser.mjs <base url> <admin password> <screenshot dir>
// The version fixture must already report a newer version. Prints each check
// and exits 1 on any failure.
import { createRequire } from "module";
const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const [base, adminPassword, shots] = process.argv.slice(2);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log((ok ? "ok   " : "FAIL ") + what);
}

// Every alert is accepted and remembered; confirmations are accepted.
function watchDialogs(page) {
  const seen = [];
  page.on("dialog", async (d) => {
    seen.push(d.message());
    await d.accept();
  });
  return seen;
}

async function login(page, user, password) {
  await page.fill("input[name=username]", user);
  await page.fill("input[name=password]", password);
  await Promise.all([page.waitForNavigation({ timeout: 10000 }).catch(() => {}), page.click("text=登录")]);
  await page.waitForLoadState();
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const adminCtx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await adminCtx.newPage();
  const alerts = watchDialogs(page);
  await page.goto(base + "/user/");
  await login(page, "admin", adminPassword);
  check((await page.title()) === "用户管理", "account page after login: " + (await page.title()));

  // A new account through the row that "增加" appends.
  await page.click("#btn-add");
  const row = page.locator("#usertable tr.newrow");
  await row.locator("input[name=username]").fill("webuser");
  await row.locator("input[name=password]").fill("webpass1");
  await row.locator("select[name=isAdmin]").selectOption("no");
  await Promise.all([page.waitForNavigation(), row.locator(".btn-save").click()]);
  check(alerts.includes("success"), "add answered success: " + JSON.stringify(alerts));
  const names = await page.$$eval("#usertable tr.userrow input[name=username]", (els) => els.map((e) => e.value));
  check(JSON.stringify(names) === JSON.stringify(["admin", "webuser"]), "rows after adding: " + names);
  // The browser checks stop a short name before anything is sent.
  await page.click("#btn-add");
  await page.locator("#usertable tr.newrow input[name=username]").fill("ab");
  await page.locator("#usertable tr.newrow input[name=password]").fill("webpass1");
  await page.locator("#usertable tr.newrow .btn-save").click();
  await page.waitForTimeout(300);
  check(alerts.includes("名称长度3-15个字符(2)"), "short name refused in the browser");
  await page.locator("#usertable tr.newrow .btn-cancel").click();
  await page.screenshot({ path: shots + "/admin_accounts.png", fullPage: true });

  // The new account logs in from a second context.
  const userCtx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const upage = await userCtx.newPage();
  watchDialogs(upage);
  await upage.goto(base + "/user/");
  await login(upage, "webuser", "webpass1");
  check((await upage.title()) === "用户管理", "webuser logged in: " + (await upage.title()));
  const own = await upage.$$eval("#usertable tr.userrow input[name=username]", (els) => els.map((e) => e.value));
  check(JSON.stringify(own) === JSON.stringify(["webuser"]), "webuser sees only the own row: " + own);
  await upage.screenshot({ path: shots + "/admin_second_context.png", fullPage: true });

  // The log level on the settings page.
  alerts.length = 0;
  await page.goto(base + "/setting/");
  check((await page.title()) === "系统设置", "settings page");
  await page.fill("#level", "warn");
  await Promise.all([page.waitForNavigation(), page.click("#btn-log")]);
  check(alerts.includes("success"), "log settings answered success: " + JSON.stringify(alerts));
  check((await page.inputValue("#level")) === "warn", "level shows warn after the reload");
  alerts.length = 0;
  await page.fill("#day", "31");
  await Promise.all([page.waitForNavigation(), page.click("#btn-log")]);
  check(alerts.includes("day(31) is error(1-30)"), "server refusal shown: " + JSON.stringify(alerts));
  await page.screenshot({ path: shots + "/admin_settings.png", fullPage: true });

  // The upgrade from the about page; the page follows the status by itself.
  alerts.length = 0;
  await page.goto(base + "/about");
  await page.screenshot({ path: shots + "/admin_about_before.png", fullPage: true });
  await page.click("text=在线更新");
  const seen = new Set();
  const deadline = Date.now() + 60000;
  let text = "";
  while (Date.now() < deadline) {
    await page.waitForTimeout(500);
    text = await page.textContent("body").catch(() => "");
    for (const s of ["正在下载...", "正在解压...", "请重启软件"]) if (text.includes(s)) seen.add(s);
    if (text.includes("请重启软件") || text.includes("失败")) break;
  }
  check(text.includes("请重启软件"), "the about page reaches 请重启软件 (seen: " + [...seen] + ")");
  await page.screenshot({ path: shots + "/admin_about_after.png", fullPage: true });
} catch (e) {
  failures.push("exception: " + e);
  console.log("FAIL exception: " + e);
} finally {
  await browser.close();
}
process.exit(failures.length ? 1 : 0);
