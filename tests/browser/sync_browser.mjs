// Drives the sync page and the node page in headless Chromium (the loopback
// login: the browser comes from 127.0.0.1). Phase "token" (on the peer): the
// node's peer token saved on its page; phase "add": a row cancelled, the
// task checks and a new task, which runs at once; phase "run": the task's progress with
// automatic refresh, its own stop and start, the global switch, update and
// deletion; the node page. Screenshots at 1366, 800 and 390 pixels. Usage:
//   node sync_browser.mjs <base url> <phase> <screenshot dir> <local> <remote addr> <remote path> <files>
// Prints each check and exits 1 on any failure.
import { checks, clickAndReload, holdReloads, launch, letReloads, newContext, screenshots, until, watchDialogs }
  from "./browser_common.mjs";

const [base, phase, shots, local, remoteAddr, remotePath, files] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);
const settle = (p) => p.waitForLoadState("load");

const browser = await launch();
try {
  const ctx = await newContext(browser, 1366, 800);
  // With automatic refresh on, the sync page reloads itself 2 s after each
  // load, which would race the clicks on a busy machine: held but while the
  // progress is followed below.
  await holdReloads(ctx, 2000);
  const page = await ctx.newPage();
  const alerts = watchDialogs(page);
  await page.goto(base + "/file-sync");
  check((await page.title()) === "同步管理", "title " + (await page.title()));
  const help = await page.$eval("#token-help", (e) => e.textContent).catch(() => "");
  check(help.includes("对端密码"), "the token section says how a peer pairs: " + help);
  if (phase === "token") {
    check((await page.$eval("#sync-token tbody td", (e) => e.textContent.trim())) === "未设置", "no token yet");
    await page.fill("#sync-token .nv-token", "12345");
    await clickAndReload(page, "#token-save");
    check(alerts.at(-1) === "password length error", "short token refused: " + alerts.at(-1));
    await page.fill("#sync-token .nv-token", "peerpass1");
    await clickAndReload(page, "#token-save");
    check(alerts.at(-1) === "success", "token saved: " + alerts.at(-1));
    check((await page.$eval("#sync-token tbody td", (e) => e.textContent.trim())) === "已设置", "token shown set");
  } else if (phase === "add") {
    await page.click("#task-add");
    await clickAndReload(page, "#sync-list tr.nv-new .nv-cancel");
    check((await page.$$("#sync-list tr.nv-new")).length === 0, "cancelled row gone");
    await page.click("#task-add");
    const row = "#sync-list tr.nv-new";
    await page.fill(row + " .nv-name", "a!");
    await page.click(row + " .nv-save");
    check(alerts.at(-1) === "名称3-15个字符，只能是数字、大写字母或小写字母", "bad name refused: " + alerts.at(-1));
    await page.fill(row + " .nv-name", "browser1");
    await page.click(row + " .nv-save");
    check(alerts.at(-1) === "本地路径不能为空", "empty local path refused: " + alerts.at(-1));
    await page.fill(row + " .nv-localPath", "  " + local + "  ");
    await page.fill(row + " .nv-remoteAddr", remoteAddr);
    await page.fill(row + " .nv-remotePath", remotePath);
    await page.fill(row + " .nv-remoteUsername", "peer");
    await page.fill(row + " .nv-remotePassword", "12345");
    await page.click(row + " .nv-save");
    check(alerts.at(-1) === "密码长度为6-30位", "short password refused: " + alerts.at(-1));
    await page.fill(row + " .nv-remotePassword", "peerpass1");
    await shot(page, "sync-new-row-1366", { fullPage: true });
    await clickAndReload(page, row + " .nv-save");
    check(alerts.at(-1) === "success", "task added: " + alerts.at(-1));
    check((await page.inputValue("#sync-list tr.nv-task .nv-localPath")) === local, "trimmed local path stored");
    // It runs at once: the row offers 停止.
    check((await page.$$("#sync-list tr.nv-task .nv-stop")).length === 1, "new task running");
  } else {
    await letReloads(page, true);
    await clickAndReload(page, "#refresh-on");
    check(page.url().endsWith("/file-sync?refresh=on"), "automatic refresh on: " + page.url());
    const want = "总数:" + files + ", 已上传数:" + files;
    let status = "";
    await until(page, async () => {
      status = await page.$eval("#sync-list tr.nv-task .nv-status", (e) => e.textContent.trim()).catch(() => "");
      return status === want;
    }, 90000, 1000);
    check(status === want, "progress shown by the refreshing page: " + status);
    for (const width of [1366, 800, 390]) {
      await page.setViewportSize({ width, height: 800 });
      await shot(page, "sync-progress-" + width, { fullPage: true });
    }
    await page.setViewportSize({ width: 1366, height: 800 });
    await letReloads(page, false);
    await clickAndReload(page, "#refresh-off");
    check(page.url().endsWith("/file-sync?refresh=off"), "automatic refresh off: " + page.url());
    // The task's own stop ends its worker; start gives it a new one.
    const statusText = () => page.$eval("#sync-list tr.nv-task .nv-status", (e) => e.textContent.trim()).catch(() => "");
    await clickAndReload(page, "#sync-list tr.nv-task .nv-stop");
    check(alerts.at(-1) === "操作成功", "stop answered: " + alerts.at(-1));
    check((await statusText()) === "已停止", "status after stop: " + (await statusText()));
    check((await page.$$("#sync-list tr.nv-task .nv-start")).length === 1, "start offered after stop");
    await shot(page, "sync-stopped-1366", { fullPage: true });
    await clickAndReload(page, "#sync-list tr.nv-task .nv-start");
    check(alerts.at(-1) === "操作成功", "start answered: " + alerts.at(-1));
    check((await page.$$("#sync-list tr.nv-task .nv-stop")).length === 1, "stop offered after start");
    await until(page, async () => {
      if ((status = await statusText()) === want) return true;
      await page.reload();
      await settle(page);
      return false;
    }, 90000, 1000);
    check(status === want, "progress after start: " + status);
    await clickAndReload(page, "#global-stop");
    check(alerts.at(-1) === "success", "global stop: " + alerts.at(-1));
    check((await page.$eval("table tbody td", (e) => e.textContent.trim())) === "已停止", "engine shown stopped");
    await clickAndReload(page, "#global-start");
    check((await page.$eval("table tbody td", (e) => e.textContent.trim())) === "运行中", "engine shown running");
    // An update without touching the password keeps it.
    await page.fill("#sync-list tr.nv-task .nv-remoteUsername", "peer2");
    await clickAndReload(page, "#sync-list tr.nv-task .nv-update");
    check(alerts.at(-1) === "success", "update: " + alerts.at(-1));
    await clickAndReload(page, "#sync-list tr.nv-task .nv-delete");
    check(alerts.at(-1) === "success", "delete: " + alerts.at(-1));
    check((await page.$$("#sync-list tr.nv-task")).length === 0, "row gone after delete");

    await page.goto(base + "/get-nodeMgmt");
    check((await page.title()) === "节点管理", "node page title");
    await page.click("#node-add");
    await page.fill("#node-list tbody tr:last-child .nv-addr", remoteAddr + "/other");
    await page.fill("#node-list tbody tr:last-child .nv-username", "ab");
    await page.fill("#node-list tbody tr:last-child .nv-password", "pass123");
    await page.click("#node-list .nv-save");
    check(alerts.at(-1) === "名称3-15个字符，只能是数字、大写字母或小写字母", "node name refused: " + alerts.at(-1));
    await page.fill("#node-list tbody tr:last-child .nv-username", "node2");
    await clickAndReload(page, "#node-list .nv-save");
    check(alerts.at(-1) === "success", "node added: " + alerts.at(-1));
    const pw = await page.$$eval("#node-list .nv-password", (els) => els.map((e) => e.value));
    check(pw.length === 1 && pw.every((v) => v === "***"), "passwords shown as ***: " + pw.join(","));
    for (const width of [1366, 800, 390]) {
      await page.setViewportSize({ width, height: 800 });
      await shot(page, "node-" + width, { fullPage: true });
    }
  }
} catch (e) {
  fail(e);
}
await done(browser);
