// Drives the console frame, login and action-log pages in headless Chromium:
// logs in on the login page with the default administrator, checks every
// entry of the menu bar, reads the action log and waits for its own reload to
// show a new entry, then logs in as an account whose name holds mark-up and
// checks that the logout entry shows it as text. Usage:
//   node console_browser.mjs <base url> <admin password> <mark-up user> <its password> <screenshot dir>
// Prints each check and exits 1 on any failure.
import { checks, holdReloads, launch, letReloads, login, newContext, screenshots, until, watchDialogs }
  from "./browser_common.mjs";

const [base, adminPassword, markupUser, markupPassword, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

// The menu bar's entries: text and target, in the order of the bar.
async function menuEntries(page) {
  return page.$$eval("#nv-top a", (as) => as.map((a) => [a.textContent.replace(/\s+/g, " ").trim(), a.getAttribute("href")]));
}

const adminMenu = [
  ["NV", "/"],
  ["端口映射", "#"], ["服务器配置", "/server"], ["端口配置", "/mapping"],
  ["P2P映射", "#"], ["客户端1", "/get-p2pList?id=0"], ["客户端2", "/get-p2pList?id=1"], ["客户端3", "/get-p2pList?id=2"],
  ["客户端4", "/get-p2pList?id=3"], ["客户端5", "/get-p2pList?id=4"],
  ["用户管理", "#"], ["用户配置", "/user/"], ["用户日志", "/log"],
  ["webdav管理", "/webdav"],
  ["文件管理", "#"], ["文件配置", "/localFile?path="], ["文件列表", "/file-management?path="],
  ["收藏夹", "/get-collect?path="], ["分享夹", "/get-shareLink?path="],
  ["代理管理", "/get-proxy"], ["系统设置", "/setting"],
  ["帮助", "/about"],
  ["退出(admin)", "javascript:void(0)"],
];

const browser = await launch();
try {
  const ctx = await newContext(browser, 1280, 800);
  // The action log reloads itself every 10 s, sooner than a busy machine may
  // get through the checks of its page: held but while that reload is awaited.
  await holdReloads(ctx, 10000);
  const page = await ctx.newPage();
  const alerts = watchDialogs(page);

  // Without a session: the login page under "/", with the short menu.
  await page.goto(base + "/");
  check((await page.title()) === "登陆", "login page at /: " + (await page.title()));
  const anonMenu = await menuEntries(page);
  check(JSON.stringify(anonMenu) === JSON.stringify([["NV", "/"], ["文件管理", "/file-management"], ["帮助", "/about"]]),
        "menu without a session: " + JSON.stringify(anonMenu));
  // The browser checks stop a short name and an empty password.
  await page.fill("#username", "ab");
  await page.click("#login");
  await page.fill("#username", "admin");
  await page.fill("#password", "");
  await page.click("#login");
  check(JSON.stringify(alerts.splice(0)) === JSON.stringify(["名称长度3-15个字符(2)", "密码不能为空"]),
        "browser checks of the login form");
  // A wrong password: the server's text in an alert, the fields stay.
  await page.fill("#password", "not-the-password");
  await page.click("#login");
  await until(page, () => alerts.length > 0);
  check(alerts.splice(0).join() === "password error (4 times left)", "wrong password answered with the tries left");
  check((await page.inputValue("#username")) === "admin", "fields stay as typed");

  await login(page, "admin", adminPassword, "enter");
  check(!(await page.$("#password")), "logged in: the login form is gone at " + page.url());
  const menu = await menuEntries(page);
  check(JSON.stringify(menu) === JSON.stringify(adminMenu), "every menu entry of an administrator: " + JSON.stringify(menu));
  // The drop-downs open on a click.
  await page.click("text=用户管理");
  check(await page.isVisible("text=用户日志"), "the 用户管理 drop-down shows 用户日志");
  await shot(page, "console-menu");
  await Promise.all([page.waitForNavigation(), page.click("text=用户日志")]);

  // The action-log page.
  check((await page.title()) === "用户日志", "action-log page: " + (await page.title()));
  const caption = await page.textContent("#log-table caption");
  check(/日志列表\(总数:\d+\)/.test(caption), "caption with the count: " + caption);
  const rows = await page.$$eval("#log-table tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  check(rows.length >= 2, "rows: " + rows.length);
  check(rows.length > 0 && rows[0][0] === "admin" && rows[0][1] === "INFO" && rows[0][3] === "admin login success",
        "newest row is the login: " + JSON.stringify(rows[0]));
  check(rows.some((r) => r[3] === "admin login failed(password error (4 times left))"), "the failed try is listed");
  check(rows.every((r) => /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(r[2])), "times as local date and time");
  check((await page.$$eval("#pager li.active a", (as) => as.map((a) => a.textContent))).join() === "1", "page 1 is active");
  const markClass = await page.getAttribute("#nv-top li.dropdown:nth-of-type(3)", "class");
  check(/active/.test(markClass || ""), "the 用户管理 entry is marked active");

  // Without a click, the page reloads by itself (every 10 seconds) and shows
  // a new entry. A busy machine may run the page's timer late: the bound only
  // tells a reload on the timer from none at all.
  const before = rows.length;
  const ghost = "ghost login failed(username(ghost) unexist)";
  await fetch(base + "/login", {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: "username=ghost&password=0123",
  });
  // A reload that came before the entry was written shows the old rows: the
  // next one shows it.
  await letReloads(page, true);
  const started = Date.now();
  let reloads = 0;
  let firstReload = -1;
  let after = [];
  while (Date.now() - started < 90000) {
    if (!(await page.waitForNavigation({ timeout: 60000 }).then(() => true).catch(() => false))) break;
    if (++reloads === 1) firstReload = Date.now() - started;
    await page.waitForLoadState();
    after = await page.$$eval("#log-table tbody tr", (trs) => trs.map((tr) => tr.cells[3].textContent));
    if (after[0] === ghost) break;
  }
  check(reloads > 0, "the page reloaded by itself");
  check(firstReload >= 0 && firstReload <= 40000, "on the page's timer: " + firstReload + " ms");
  check(after[0] === ghost && after.length === before + 1, "the new entry on top after the reload: " + after[0]);
  await letReloads(page, false);
  await shot(page, "console-log", { fullPage: true });

  // Logging out through the menu leads to "/" and the login page.
  await page.click("#nv-logout");
  await until(page, async () => new URL(page.url()).pathname === "/" && (await page.title().catch(() => "")) === "登陆");
  await page.waitForLoadState();
  check((await page.title()) === "登陆" && new URL(page.url()).pathname === "/", "logout leads to the login page at /: " +
        page.url());

  // A name with mark-up is shown as text, on the page the login lands on and
  // on the about page.
  await login(page, markupUser, markupPassword, "click");
  for (const where of ["landing", "about"]) {
    if (where === "about") await page.goto(base + "/about");
    const logout = page.locator("#nv-logout");
    check((await logout.textContent()) === "退出(" + markupUser + ")",
          where + ": logout entry text: " + (await logout.textContent()));
    check((await page.$$("#nv-logout *")).length === 0, where + ": no element inside the logout entry");
    const userMenu = (await menuEntries(page)).map((e) => e[0]);
    check(!userMenu.includes("系统设置") && !userMenu.includes("端口映射") && userMenu.includes("文件列表") &&
          userMenu.includes("帮助"), where + ": the short menu of a user: " + JSON.stringify(userMenu));
    await shot(page, "console-markup-" + where);
  }
  await ctx.close();
} catch (e) {
  fail(e);
}
await done(browser);
