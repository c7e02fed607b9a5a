// Drives the WebDAV page in headless Chromium: logs in, checks the service row
// and the account rows, the browser checks of the service and of a row, a
// start over http, the stop confirmation of a row (cancelled, then accepted)
// and the service stop, and takes screenshots at 1366, 800 and 390 px. Usage:
//   node webdav_browser.mjs <base url> <admin password> <screenshot dir> <dav port>
// Prints each check and exits 1 on any failure.
import { checks, launch, login, newContext, reloadAfter, screenshots, sideways, texts, watchDialogs }
  from "./browser_common.mjs";

const [base, adminPassword, shots, davPort] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

async function interact(page, seen, answer) {
  const row = "#davservice tbody tr";
  check((await texts(page, "#davservice button")).join(",") === "启动", "switch off: only start");
  await page.fill(`${row} [name=port]`, "");
  await page.click("#davservice .btn-start");
  check(seen.at(-1) === "端口不能为空", "empty port refused: " + seen.at(-1));
  for (const bad of ["0", "70000"]) {
    await page.fill(`${row} [name=port]`, bad);
    await page.click("#davservice .btn-start");
    check(seen.at(-1) === "端口取值范围是1-65535", bad + " refused: " + seen.at(-1));
  }
  await page.fill(`${row} [name=port]`, davPort);
  await page.selectOption(`${row} [name=protocol]`, "http");
  await reloadAfter(page, () => page.click("#davservice .btn-start"));
  check(seen.at(-1) === "success", "start answered: " + seen.at(-1));
  check((await page.textContent(".dav-state")).trim() === "运行中", "running after start");
  check((await texts(page, "#davservice button")).join(",") === "更新,停止", "switch on: update and stop");
  check((await page.inputValue(`${row} [name=protocol]`)) === "http", "protocol http kept");

  // A row: a two-letter name is refused in the browser; enable carol read-only.
  const carol = "#usertable tr:has(input[value=carol])";
  await page.fill(`${carol} [name=dir]`, "");
  await page.click(`${carol} .btn-update`);
  check(seen.at(-1) === "目录不能为空", "empty folder refused: " + seen.at(-1));
  await page.reload();
  await page.selectOption(`${carol} [name=readOnlyStr]`, "yes");
  await reloadAfter(page, () => page.click(`${carol} .btn-update`));
  check(seen.at(-1) === "success", "row enabled: " + seen.at(-1));
  check((await page.isDisabled(`${carol} [name=noDeleteStr]`)), "read-only row: no-delete choice disabled");
  check((await texts(page, `${carol} [name=noDeleteStr] option`)).join(",") === "不允许,不允许",
        "read-only row shows 不允许 both ways");
  check((await texts(page, `${carol} button`)).join(",") === "更新,停用", "active row: update and stop");

  // Stop confirmation: cancelled changes nothing, accepted withdraws the account.
  answer.confirm = false;
  await reloadAfter(page, () => page.click(`${carol} .btn-stop`));
  check(seen.at(-1) === "确认要停用？", "asked before stopping: " + seen.at(-1));
  check((await texts(page, `${carol} button`)).join(",") === "更新,停用", "cancelled: still active");
  answer.confirm = true;
  await reloadAfter(page, () => page.click(`${carol} .btn-stop`));
  check(seen.at(-1) === "success", "row stopped: " + seen.at(-1));
  await page.waitForSelector(carol);
  check((await texts(page, `${carol} button`)).join(",") === "启用", "stopped row: only enable");

  await reloadAfter(page, () => page.click("#btn-stop-dav"));
  check(seen.at(-1) === "success", "service stop answered: " + seen.at(-1));
  check((await page.textContent(".dav-state")).trim() === "已停止", "stopped after stop");
}

const browser = await launch();
try {
  for (const width of [1366, 800, 390]) {
    const ctx = await newContext(browser, width, 800);
    const page = await ctx.newPage();
    const answer = { confirm: true };
    const alerts = watchDialogs(page, { answer: (d) => d.type() !== "confirm" || answer.confirm });
    await page.goto(base + "/webdav");
    await login(page, "admin", adminPassword);
    await page.goto(base + "/webdav");
    check((await page.title()) === "Webdav管理", width + ": title " + (await page.title()));
    const caps = await texts(page, "caption");
    check(caps[0] === "Webdav服务" && caps[1].startsWith("用户列表(如需创建新用户请点击新增用户)"),
          width + ": captions " + caps.join(" / "));
    const heads = (await texts(page, "#usertable th")).join(",");
    check(heads === "用户名,目录(多个目录以|分割,如C:|E:/test或/root|/home/test),只读,删除,状态,空间,操作",
          width + ": columns " + heads);
    const names = await page.$$eval("#usertable [name=name]", (els) => els.map((e) => e.value));
    check(names.includes("carol"), width + ": account rows " + names.join(","));
    const active = await page.$eval("li.active a[href='/webdav']", (a) => a.textContent).catch(() => "");
    check(active === "webdav管理", width + ": menu marks the WebDAV entry");
    const overflow = await sideways(page);
    check(overflow <= 0, width + ": no sideways scrolling of the page (" + overflow + ")");
    await shot(page, `webdav-${width}`, { fullPage: true });
    if (width === 1366) await interact(page, alerts, answer);
    await ctx.close();
  }
} catch (e) {
  fail(e);
}
await done(browser);
