// Drives the relay-server page and the mapping page in headless Chromium:
// starts the node's own tunnel server from the mode menu, selects it from the
// list (with its second password), adds a mapping from the page, waits for
// the page's own 10-second reload to show its status, fetches a file through
// it with curl, then stops, restarts and deletes the mapping, unselects the
// relay and stops the local server; screenshots at desktop and phone widths. Usage:
//   node mapping_browser.mjs <base url> <admin password> <screenshot dir> <web port> <mapping port>
// Prints each check and exits 1 on any failure.
import { execFileSync } from "child_process";
import { checks, clickAndReload, launch, login, newContext, screenshots, sideways, until, watchDialogs }
  from "./browser_common.mjs";

const [base, adminPassword, shots, webPort, mport] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

// Alerts are recorded; prompts take the next prepared answer (none: dismissed).
function watchPrompts(page) {
  const answers = [];
  const alerts = watchDialogs(page, {
    record: (d) => (d.type() === "prompt" ? "prompt:" : "") + d.message(),
    answer: (d) => d.type() !== "prompt" || (answers.shift() ?? false),
  });
  return { alerts, answers };
}

async function text(page, selector) {
  return (await page.textContent(selector).catch(() => "")) ?? "";
}

// Opens `path`, logging in first when the context holds no session yet.
async function open(page, path) {
  await page.goto(base + path);
  if (!(await page.$("#username"))) return;
  await login(page, "admin", adminPassword);
  await page.goto(base + path);
}

const ownRow = "tr.nv-server:has(input.nv-name[value^='Npagerelay-'])";

async function serverFlow(page, seen) {
  check((await page.title()) === "服务端", "server page title " + (await page.title()));
  check((await text(page, "#nv-mode")).trim() === "已关闭", "mode menu reads 已关闭: " + (await text(page, "#nv-mode")));
  check((await page.$(ownRow)) === null, "a stopped local server is not listed");
  const active = await page.$eval("li.active a[href='/server']", (a) => a.textContent).catch(() => "");
  check(active === "服务器配置", "menu marks the relay-server entry");
  await shot(page, `server-closed-1366`, { fullPage: true });

  // The browser check of the settings row.
  await page.fill("#nv-local .nv-token", "short");
  await page.click("#nv-update");
  check(seen.alerts.at(-1) === "密钥为8个字符，只能是数字、大写字母或小写字母", "short token refused: " + seen.alerts.at(-1));
  await page.fill("#nv-local .nv-token", "pageTok1");

  // Start the public service from the mode menu.
  await page.click("#nv-mode");
  await clickAndReload(page, "a.nv-start[data-global='on']");
  check(seen.alerts.at(-1) === "success", "start-nvs answered: " + seen.alerts.at(-1));
  check((await text(page, "#nv-mode")).trim() === "公共模式", "mode menu reads 公共模式");

  // The directory lists the server once the start has been reported.
  const listed = await until(page, async () => {
    if (await page.$(ownRow)) return true;
    await page.reload();
    return false;
  }, 90000, 2000);
  check(listed, "own server listed after the start");
  const cells = await page.$$eval(ownRow + " td", (tds) => tds.map((t) => t.textContent.trim()));
  // 127.0.0.1 is one of the directory's privileged relay addresses.
  check(cells[0] === "Npagerelay-" && cells[1] === "官方服务器" && cells[4] === "运行" && cells[5] === "开启",
        "row cells: " + cells.join("|"));

  // A relay with a second password: an empty answer sends nothing.
  seen.answers.push("");
  await page.click(ownRow + " .nv-select");
  check(seen.alerts.at(-1) === "请输入密码", "empty second password refused: " + seen.alerts.at(-1));
  seen.answers.push("wrongpass");
  await clickAndReload(page, ownRow + " .nv-select");
  check(seen.alerts.at(-1) === "second token error", "wrong second password refused by the server: " + seen.alerts.at(-1));
  seen.answers.push("sec2pass");
  await clickAndReload(page, ownRow + " .nv-select");
  check(seen.alerts.at(-1) === "connect self success", "select answered: " + seen.alerts.at(-1));
  const name = (await text(page, ownRow + " td")).trim();
  check(name === "(*)Npagerelay-", "selected row marked: " + name);
  check((await page.$(ownRow + " .nv-unselect")) !== null, "selected row offers 取消");

  // The list part refreshes itself from the page's own address.
  await page.evaluate(() => { document.querySelector("#nv-servers").dataset.old = "1"; });
  await page.waitForFunction(() => !document.querySelector("#nv-servers").dataset.old, null, { timeout: 30000 })
    .then(() => check(true, "server list replaced by the 10-second refresh"))
    .catch(() => check(false, "server list replaced by the 10-second refresh"));
  check((await page.$(ownRow + " .nv-unselect")) !== null, "refreshed list keeps the selection");
  await shot(page, `server-selected-1366`, { fullPage: true });
}

async function mappingFlow(page, seen) {
  await page.goto(base + "/mapping/");
  check((await page.title()) === "端口映射", "mapping page title " + (await page.title()));
  const head = (await text(page, "#nv-server")).replace(/\s+/g, "");
  check(head === "映射服务器:Npagerelay-(127.0.0.1)", "head names the relay: " + head);

  await page.click("#nv-add");
  check((await page.getAttribute(".nv-new-row .nv-name", "placeholder")) === "5-15字符", "name hint 5-15字符");
  check((await page.inputValue(".nv-new-row .nv-targetIP")) === "127.0.0.1", "target address prefilled");
  await page.fill(".nv-new-row .nv-name", "ab");
  await page.click(".nv-new-row .nv-save");
  check(seen.alerts.at(-1) === "名称3-15个字符，只能是数字、大写字母或小写字母", "short name refused: " + seen.alerts.at(-1));
  await page.fill(".nv-new-row .nv-name", "web");
  await page.fill(".nv-new-row .nv-targetPort", webPort);
  await page.fill(".nv-new-row .nv-mappingPort", "70000");
  await page.click(".nv-new-row .nv-save");
  check(seen.alerts.at(-1) === "外部端口取值范围是0-65535", "mapping port range refused: " + seen.alerts.at(-1));
  await page.fill(".nv-new-row .nv-targetIP", "127.0.0.256");
  await page.fill(".nv-new-row .nv-mappingPort", mport);
  await page.click(".nv-new-row .nv-save");
  check(seen.alerts.at(-1) === "内部IP(127.0.0.256)地址无效", "bad address refused: " + seen.alerts.at(-1));
  // An open added row holds the automatic reload.
  await page.waitForEvent("load", { timeout: 13000 })
    .then(() => check(false, "no reload while an added row is open"))
    .catch(() => check(true, "no reload while an added row is open"));
  await page.fill(".nv-new-row .nv-targetIP", "127.0.0.1");
  await clickAndReload(page, ".nv-new-row .nv-save");
  check(seen.alerts.at(-1) === "add web success!", "add answered: " + seen.alerts.at(-1));

  // The status comes with the page's own reloads.
  const row = "tr.nv-row:has(input.nv-name[value='web'])";
  const want = "success(mappingport:" + mport + ")";
  let status = "", reloads = 0;
  for (let i = 0; i < 6 && status !== want; ++i) {
    await page.waitForEvent("load", { timeout: 20000 }).then(() => ++reloads).catch(() => {});
    status = (await text(page, row + " .nv-result")).trim();
  }
  check(reloads > 0, "the page reloaded by itself (" + reloads + ")");
  check(status === want, "status after the reload: " + status);
  let body = "";
  try {
    body = execFileSync("curl", ["-s", "--max-time", "20", `http://127.0.0.1:${mport}/hello.txt`]).toString();
  } catch (e) { body = String(e); }
  check(body === "hello from the page's mapping\n", "curl through the mapping: " + body);
  await shot(page, `mapping-1366`, { fullPage: true });

  await clickAndReload(page, row + " .nv-stop");
  check(seen.alerts.at(-1) === "success", "stop answered: " + seen.alerts.at(-1));
  let stopped = "";
  await until(page, async () => {
    stopped = (await text(page, row + " .nv-result")).trim();
    if (stopped === "not connect") return true;
    await page.reload();
    return false;
  }, 90000, 1000);
  check(stopped === "not connect", "status after the stop: " + stopped);

}

// 启动 restarts the one mapping; 删除 removes its row without a reload.
async function deleteFlow(page, seen) {
  const row = "tr.nv-row:has(input.nv-name[value='web'])";
  await clickAndReload(page, row + " .nv-start");
  check(seen.alerts.at(-1) === "success", "start answered: " + seen.alerts.at(-1));
  await page.evaluate(() => { window.nvMarker = 1; });
  const before = seen.alerts.length;
  await page.click(row + " .nv-delete");
  await page.waitForFunction((n) => document.querySelectorAll("tr.nv-row").length === n, 0, { timeout: 30000 })
    .catch(() => {});
  await until(page, () => seen.alerts.length >= before + 2);
  check(seen.alerts.slice(before).join("|") === "确认要删除？|delete name:web success!",
        "delete asked and answered: " + seen.alerts.slice(before).join("|"));
  check((await page.$(row)) === null, "deleted row removed");
  check((await page.evaluate(() => window.nvMarker)) === 1, "no reload after the delete");
}

async function cleanupFlow(page, seen) {
  await page.goto(base + "/server");
  await clickAndReload(page, ownRow + " .nv-unselect");
  check(seen.alerts.at(-1) === "success", "unselect answered: " + seen.alerts.at(-1));
  check((await page.$(ownRow + " .nv-select")) !== null, "unselected row offers 选择 again");
  await page.click("#nv-mode");
  await clickAndReload(page, "a.nv-stop");
  check(seen.alerts.at(-1) === "success", "stop-nvs answered: " + seen.alerts.at(-1));
  check((await text(page, "#nv-mode")).trim() === "已关闭", "mode menu reads 已关闭 again");
}

const browser = await launch();
try {
  {
    const ctx = await newContext(browser, 1366, 800);
    const page = await ctx.newPage();
    const seen = watchPrompts(page);
    await open(page, "/server");
    await serverFlow(page, seen);
    await mappingFlow(page, seen);
    // The phone layout while the relay is selected and the mapping listed.
    const phone = await newContext(browser, 390, 844, false, {
      storageState: await ctx.storageState(),  // the same session: no second login
      userAgent: "Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Mobile Safari/537.36",
    });
    const p2 = await phone.newPage();
    watchPrompts(p2);
    for (const [path, name] of [["/server", "server-390"], ["/mapping/", "mapping-390"]]) {
      await open(p2, path);
      const overflow = await sideways(p2);
      check(overflow <= 0, name + ": no sideways scrolling of the page (" + overflow + ")");
      await shot(p2, name, { fullPage: true });
    }
    const narrow = await p2.$eval("#nv-mapping th", (th) => th.getAttribute("width")).catch(() => "");
    check(narrow === "70", "phone layout uses the narrow columns: " + narrow);
    await phone.close();
    await deleteFlow(page, seen);
    await cleanupFlow(page, seen);
    await ctx.close();
  }
} catch (e) {
  fail(e);
}
await done(browser);
