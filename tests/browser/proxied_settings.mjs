// The settings page through a proxy that ends TLS in front of the console:
// the page is https, the console plain. Every update button whose request
// keeps the console as it is is pressed at a desktop and a phone width; each
// answers success and the page reloads with the value stored. Usage:
//   node proxied_settings.mjs <https base url> <screenshot dir>
// The browser is the loopback administrator. Prints each check and exits 1
// on any failure.
import { checks, launch, newContext, reloadAfter, screenshots, watchDialogs } from "./browser_common.mjs";

const [base, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

const browser = await launch();
try {
  for (const [name, width, height, phone] of [["desktop", 1280, 900, false], ["phone", 390, 844, true]]) {
    const ctx = await newContext(browser, width, height, phone);
    const page = await ctx.newPage();
    const alerts = watchDialogs(page);
    await page.goto(base + "/setting/");
    check((await page.title()) === "系统设置", name + ": the settings page through the proxy: " + (await page.title()));
    check(page.url().startsWith("https://"), name + ": loaded over https: " + page.url());
    // Each press posts the form and reloads after the answer's alert.
    const level = name === "desktop" ? "warn" : "info";
    await page.fill("#level", level);
    for (const id of ["#btn-log", "#btn-port", "#btn-tmp", "#btn-tmpdefault"]) {
      alerts.length = 0;
      await reloadAfter(page, () => page.click(id));
      check(JSON.stringify(alerts) === JSON.stringify(["success"]), name + ": " + id + " answered " +
            JSON.stringify(alerts));
    }
    check((await page.inputValue("#level")) === level, name + ": the level is stored: " + (await page.inputValue("#level")));
    // A refusal by the server still comes back as its own text.
    alerts.length = 0;
    await page.fill("#day", "31");
    await reloadAfter(page, () => page.click("#btn-log"));
    check(alerts.includes("day(31) is error(1-30)"), name + ": server refusal shown: " + JSON.stringify(alerts));
    await shot(page, "proxied-settings-" + name, { fullPage: true });
    await ctx.close();
  }
} catch (e) {
  fail(e);
}
await done(browser);
