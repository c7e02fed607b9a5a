// Logging in on the login page, at the address /login and at a page's own
// address, at a desktop and a phone width. At /login the login leads on to
// "/" logged in (opening /login again would end the new session); at a
// page's address the page itself comes up. Either way the settings page
// opens afterwards. Usage:
//   node login_browser.mjs <base url> <admin password> <screenshot dir>
// The loopback login is off. Prints each check and exits 1 on any failure.
import { checks, launch, login, newContext, screenshots, watchDialogs } from "./browser_common.mjs";

const [base, password, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

const browser = await launch();
try {
  for (const [name, width, height, phone] of [["desktop", 1280, 900, false], ["phone", 390, 844, true]]) {
    for (const [at, lands] of [["/login", "/"], ["/setting/", "/setting/"]]) {
      const what = name + " at " + at;
      const ctx = await newContext(browser, width, height, phone);
      const page = await ctx.newPage();
      const alerts = watchDialogs(page);
      await page.goto(base + at);
      check((await page.title()) === "登陆", what + ": the login page: " + (await page.title()));
      await login(page, "admin", password, at === "/login" ? "click" : "enter");
      check(new URL(page.url()).pathname === lands, what + ": lands on " + lands + ": " + page.url());
      check(!(await page.$("#password")), what + ": logged in, no login form");
      check((await page.textContent("#nv-logout").catch(() => "")) === "退出(admin)", what + ": the logout entry names admin");
      await page.goto(base + "/setting/");
      check((await page.title()) === "系统设置", what + ": the settings page afterwards: " + (await page.title()));
      check(alerts.length === 0, what + ": no alert: " + JSON.stringify(alerts));
      await shot(page, "login-" + name + at.replace(/\//g, "-"));
      await ctx.close();
    }
  }
} catch (e) {
  fail(e);
}
await done(browser);
