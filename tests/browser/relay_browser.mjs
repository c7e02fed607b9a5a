// Drives the directory-service row of the settings page in headless Chromium:
// the browser checks of port and token, "启动" with a port and a token, the
// running row with "更新" and "停止", the API answering on that port, and
// "停止". Screenshots of the row at desktop, narrow desktop and phone widths.
// Usage:
//   node relay_browser.mjs <base url> <admin password> <directory port> <screenshot dir>
// Prints each check and exits 1 on any failure.
import { checks, launch, login, newContext, screenshots, watchDialogs } from "./browser_common.mjs";

const [base, adminPassword, dirPort, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

async function rowState(page) {
  return page.evaluate(() => {
    const row = document.querySelector("#br-setting tbody tr");
    const cells = row.querySelectorAll("td");
    return {
      caption: document.querySelector("#br-setting caption").textContent.trim(),
      heads: [...document.querySelectorAll("#br-setting thead th")].map((e) => e.textContent.trim()),
      port: document.querySelector("#BrServerServicePort").value,
      token: document.querySelector("#BrServerServiceToken").value,
      status: cells[2].textContent.trim(),
      buttons: [...cells[3].querySelectorAll("button")].map((e) => e.textContent.trim()),
    };
  });
}

// Clicks the row's button `label`; with `reloads` waits for the page to load again.
async function press(page, label, reloads) {
  const button = page.locator("#br-setting button", { hasText: label });
  if (reloads) {
    await Promise.all([page.waitForNavigation({ timeout: 60000 }), button.click()]);
    await page.waitForLoadState();
  } else {
    await button.click();
    await page.waitForTimeout(300);
  }
}

async function apiStatus() {
  try {
    const r = await fetch("http://127.0.0.1:" + dirPort + "/api/v1/heartbeat");
    return r.status;
  } catch (e) {
    return 0;
  }
}

const browser = await launch();
try {
  const ctx = await newContext(browser, 1280, 900);
  const page = await ctx.newPage();
  const alerts = watchDialogs(page);
  await page.goto(base + "/setting/");
  await login(page, "admin", adminPassword);
  await page.goto(base + "/setting/");
  check((await page.title()) === "系统设置", "settings page: " + (await page.title()));

  let s = await rowState(page);
  check(s.caption === "分发服务器设置", "caption: " + s.caption);
  check(JSON.stringify(s.heads) === JSON.stringify(["端口号", "密钥", "状态", "操作"]), "columns: " + s.heads);
  check(s.status === "已停止" && JSON.stringify(s.buttons) === JSON.stringify(["启动"]),
        "stopped row: " + JSON.stringify(s));
  check((await apiStatus()) === 0, "nothing serves the directory port yet");
  await shot(page.locator("#br-setting"), "relay_row_stopped");

  // The browser's checks: nothing is sent, the page stays.
  const cases = [
    ["", "browserTok01", "端口号不能为空"],
    ["70000", "browserTok01", "端口取值范围是1-65535"],
    [dirPort, "short", "token长度为10-20位"],
    [dirPort, "t".repeat(21), "token长度为10-20位"],
  ];
  for (const [port, token, want] of cases) {
    alerts.length = 0;
    await page.fill("#BrServerServicePort", port);
    await page.fill("#BrServerServiceToken", token);
    await press(page, "启动", false);
    check(JSON.stringify(alerts) === JSON.stringify([want]), "refused in the browser (" + port + ", " + token +
          "): " + JSON.stringify(alerts));
  }
  check((await apiStatus()) === 0, "still nothing serves after the refusals");

  // 启动: the reply's text, a reload, the running row.
  alerts.length = 0;
  await page.fill("#BrServerServicePort", dirPort);
  await page.fill("#BrServerServiceToken", "browserTok01");
  await press(page, "启动", true);
  check(JSON.stringify(alerts) === JSON.stringify(["success"]), "start answered: " + JSON.stringify(alerts));
  s = await rowState(page);
  check(s.status === "运行中" && JSON.stringify(s.buttons) === JSON.stringify(["更新", "停止"]),
        "running row: " + JSON.stringify(s));
  check(s.port === dirPort && s.token === "browserTok01", "row shows the stored port and token");
  check((await apiStatus()) === 401, "the directory answers on its port");
  await shot(page, "relay_settings_1280", { fullPage: true });
  await shot(page.locator("#br-setting"), "relay_row_running");
  for (const width of [800, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(200);
    const box = await page.locator("#br-setting").boundingBox();
    const fits = await page.evaluate(() => {
      const t = document.querySelector("#br-setting");
      const buttons = [...t.querySelectorAll("button")].map((b) => b.getBoundingClientRect());
      const right = t.getBoundingClientRect().right;
      return buttons.every((b) => b.width > 0 && b.right <= right + 1);
    });
    check(box && box.width > 0 && fits, "row buttons inside the table at " + width + " px");
    await shot(page.locator("#br-setting"), "relay_row_" + width);
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // 更新 with a server refusal shown as it came.
  alerts.length = 0;
  await page.fill("#BrServerServicePort", "9a");
  await press(page, "更新", true);
  check(JSON.stringify(alerts) === JSON.stringify(["illegal symbol(9a)"]), "server refusal: " + JSON.stringify(alerts));
  check((await rowState(page)).status === "运行中", "still running after the refusal");

  // 停止.
  alerts.length = 0;
  await press(page, "停止", true);
  check(JSON.stringify(alerts) === JSON.stringify(["success"]), "stop answered: " + JSON.stringify(alerts));
  s = await rowState(page);
  check(s.status === "已停止" && JSON.stringify(s.buttons) === JSON.stringify(["启动"]), "stopped again: " + JSON.stringify(s));
  check((await apiStatus()) === 0, "the directory port is closed");
} catch (e) {
  fail(e);
}
await done(browser);
