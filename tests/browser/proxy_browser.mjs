// Drives the proxy page in headless Chromium: logs in, checks both tables,
// a refused form, an update and a stop with their alerts and the reloaded
// status, and takes screenshots at phone and desktop widths. Usage:
//   node proxy_browser.mjs <base url> <admin password> <screenshot dir>
// Prints each check and exits 1 on any failure.
import { checks, launch, login, newContext, reloadAfter, screenshots, sideways, texts, watchDialogs }
  from "./browser_common.mjs";

const [base, adminPassword, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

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
  await reloadAfter(p2, () => p2.click("#socks5-proxy .nv-update"));
  check(seen.at(-1) === "success", "socks5 update answered: " + seen.at(-1));
  check((await p2.inputValue("#socks5-proxy .nv-username")) === "browser1", "stored user name shown after reload");
  const sbuttons = await texts(p2, "#socks5-proxy button");
  check(sbuttons.join(",") === "更新,停止", "running proxy offers update and stop: " + sbuttons.join(","));
  await reloadAfter(p2, () => p2.click("#https-proxy .nv-stop"));
  check(seen.at(-1) === "success", "https stop answered: " + seen.at(-1));
  const buttons = await texts(p2, "#https-proxy button");
  check(buttons.join(",") === "启动", "stopped proxy offers only start: " + buttons.join(","));
  const status = await p2.$eval("#https-proxy tbody td:nth-child(4)", (e) => e.textContent.trim());
  check(status === "not running", "status after stop: " + status);
}

const browser = await launch();
try {
  for (const width of [1366, 390]) {
    const ctx = await newContext(browser, width, 800);
    const page = await ctx.newPage();
    const alerts = watchDialogs(page);
    await page.goto(base + "/get-proxy");
    await login(page, "admin", adminPassword);
    await page.goto(base + "/get-proxy");
    check((await page.title()) === "代理管理", width + ": title " + (await page.title()));
    const captions = await texts(page, "caption");
    check(captions.join(",") === "socks5代理,https代理", width + ": captions " + captions.join(","));
    check((await page.inputValue("#https-proxy .nv-password")) === "***", width + ": stored password shown as ***");
    const active = await page.$eval("li.active a[href='/get-proxy']", (a) => a.textContent).catch(() => "");
    check(active === "代理管理", width + ": menu marks the proxy entry");
    const overflow = await sideways(page);
    check(overflow <= 0, width + ": no sideways scrolling (" + overflow + ")");
    await shot(page, `proxy-${width}`, { fullPage: true });
    if (width === 1366) await interact(page, alerts);
    await ctx.close();
  }
} catch (e) {
  fail(e);
}
await done(browser);
