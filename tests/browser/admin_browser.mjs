// Drives the administration pages in headless Chromium: adds an account on
// the account page and logs in with it in a second browser context, changes
// the log level on the settings page, and runs an upgrade from the about page
// while its status changes. Usage:
//   node admin_browser.mjs <base url> <admin password> <screenshot dir> <fixture dir>
// The version fixture must already report a newer version, and the release's
// download and unpacking wait while <fixture dir>/<release>.hold and
// <fixture dir>/tar.hold exist: the script removes each once the about page
// has shown its step. Prints each check and exits 1 on any failure.
import fs from "fs";
import { checks, launch, login, newContext, screenshots, until, watchDialogs } from "./browser_common.mjs";

const [base, adminPassword, shots, fixture] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

// The about page's status text: the upgrade link or the status beside it.
async function aboutStatus(page) {
  return page.evaluate(() => {
    const el = document.querySelector("#upgrade-status") || document.querySelector("#upgrade");
    return el ? el.textContent.trim() : "";
  }).catch(() => "");
}

const browser = await launch();
try {
  const adminCtx = await newContext(browser, 1280, 900);
  const page = await adminCtx.newPage();
  const alerts = watchDialogs(page);
  await page.goto(base + "/user/");
  check((await page.title()) === "登陆", "login page first: " + (await page.title()));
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
  // The super administrator's row offers only "是" and no "删除".
  const superOptions = await page.$$eval("#usertable tr.userrow:first-child select[name=isAdmin] option",
                                         (els) => els.map((e) => e.textContent));
  check(JSON.stringify(superOptions) === JSON.stringify(["是"]), "super administrator row: " + superOptions);
  check((await page.locator("#usertable tr.userrow:first-child .btn-delete").count()) === 0, "no delete on his row");
  // The browser checks stop a short name before anything is sent.
  await page.click("#btn-add");
  await page.locator("#usertable tr.newrow input[name=username]").fill("ab");
  await page.locator("#usertable tr.newrow input[name=password]").fill("webpass1");
  await page.locator("#usertable tr.newrow .btn-save").click();
  check(await until(page, () => alerts.includes("名称长度3-15个字符(2)")), "short name refused in the browser");
  await shot(page, "admin_accounts", { fullPage: true });
  await page.locator("#usertable tr.newrow .btn-cancel").click();

  // The new account logs in from a second context.
  const userCtx = await newContext(browser, 1280, 900);
  const upage = await userCtx.newPage();
  watchDialogs(upage);
  await upage.goto(base + "/user/");
  await login(upage, "webuser", "webpass1");
  check((await upage.title()) === "用户管理", "webuser logged in: " + (await upage.title()));
  const own = await upage.$$eval("#usertable tr.userrow input[name=username]", (els) => els.map((e) => e.value));
  check(JSON.stringify(own) === JSON.stringify(["webuser"]), "webuser sees only the own row: " + own);
  await shot(upage, "admin_second_context", { fullPage: true });
  // Not an administrator: the settings page gives way to the file manager.
  await upage.goto(base + "/setting/");
  check((await upage.title()) !== "系统设置", "webuser gets no settings page: " + (await upage.title()));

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
  check((await page.inputValue("#day")) !== "31", "the refused day is not stored");
  await shot(page, "admin_settings", { fullPage: true });

  // The upgrade from the about page; the page follows the status by itself.
  alerts.length = 0;
  await page.goto(base + "/about");
  check((await aboutStatus(page)) === "在线更新", "about page offers 在线更新: " + (await aboutStatus(page)));
  await shot(page, "admin_about_before", { fullPage: true });
  await Promise.all([page.waitForNavigation(), page.click("#upgrade")]);
  check(alerts.includes("success"), "upgrade started: " + JSON.stringify(alerts));
  const seen = [];
  await until(page, async () => {
    const text = await aboutStatus(page);
    if (text && text !== "在线更新" && seen[seen.length - 1] !== text) {
      seen.push(text);
      const step = { "正在下载...": "downloading", "正在解压...": "unpacking" }[text];
      if (step) await shot(page, "admin_about_" + step, { fullPage: true });
    }
    // Each step goes on only after the page has shown it.
    if (text === "正在下载...") fs.rmSync(fixture + "/norvane-linux-v9.9.9.tar.gz.hold", { force: true });
    if (text === "正在解压...") fs.rmSync(fixture + "/tar.hold", { force: true });
    return text.includes("请重启软件") || text.includes("失败");
  }, 180000, 300);
  check(JSON.stringify(seen) === JSON.stringify(["正在下载...", "正在解压...", "请重启软件"]),
        "the about page follows the upgrade: " + JSON.stringify(seen));
  await shot(page, "admin_about_after", { fullPage: true });
  // The final text stays: no more reloads, no link.
  await page.waitForTimeout(3500);
  check((await page.locator("#upgrade").count()) === 0 && (await aboutStatus(page)) === "请重启软件",
        "the final text stays without a link");
} catch (e) {
  fail(e);
}
await done(browser);
