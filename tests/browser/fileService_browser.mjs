// The settings page's loopback-login row in headless Chromium: an
// administrator logged in at 127.0.0.2 presses 关闭 and then 开启, and after
// each press the row's state follows and a request from 127.0.0.1 without a
// cookie is (or is no longer) the loopback user "nologin". Usage:
//   node fileService_browser.mjs <console url on 127.0.0.2> <console url on 127.0.0.1> <admin password> <screenshot dir>
// Prints each check and exits 1 on any failure.
import http from "http";
import { checks, launch, login, newContext, screenshots, watchDialogs } from "./browser_common.mjs";

const [base, loopBase, adminPassword, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

// Who a request from 127.0.0.1 without a cookie is: get-sysInfo's user name, or null.
function loopbackUser() {
  return new Promise((resolve, reject) => {
    const req = http.get(loopBase + "/get-sysInfo", { localAddress: "127.0.0.1", timeout: 60000 }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => {
        try {
          resolve(JSON.parse(body).username ?? null);
        } catch (e) {
          reject(new Error("not JSON: " + body.slice(0, 200)));
        }
      });
    });
    req.on("timeout", () => req.destroy(new Error("no answer")));
    req.on("error", reject);
  });
}

const browser = await launch();
try {
  const ctx = await newContext(browser, 1280, 900);
  const page = await ctx.newPage();
  const alerts = watchDialogs(page);
  await page.goto(base + "/setting/");
  check((await page.title()) === "登陆", "login page first: " + (await page.title()));
  await login(page, "admin", adminPassword);
  check((await page.title()) === "系统设置", "settings page after login: " + (await page.title()));

  const row = page.locator("#loauth-setting tbody tr");
  const state = async () => (await row.locator("td").first().textContent()).trim();
  check((await state()) === "已开启", "the row shows 已开启: " + (await state()));
  check((await loopbackUser()) === "nologin", "127.0.0.1 is nologin while on");
  await shot(page, "fileService_loauth_on", { fullPage: true });

  for (const [press, shown, loopback] of [["关闭", "未开启", null], ["开启", "已开启", "nologin"]]) {
    alerts.length = 0;
    const button = row.locator("button", { hasText: press });
    check((await button.count()) === 1, "one " + press + " button");
    await Promise.all([page.waitForNavigation(), button.click()]);
    check(JSON.stringify(alerts) === JSON.stringify(["success"]), press + " answered success: " + JSON.stringify(alerts));
    check((await page.title()) === "系统设置", "still the settings page after " + press);
    check((await state()) === shown, "after " + press + " the row shows " + shown + ": " + (await state()));
    const who = await loopbackUser();
    check(who === loopback, "after " + press + " 127.0.0.1 without a cookie is " + loopback + ": " + who);
    await shot(page, "fileService_loauth_after_" + (loopback ? "on" : "off"), { fullPage: true });
  }
} catch (e) {
  fail(e);
}
await done(browser);
