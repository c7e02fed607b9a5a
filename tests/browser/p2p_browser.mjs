// Drives the P2P pages in headless Chromium: logs in, checks a running and a
// stopped slot, the browser's checks of the settings and of a new mapping
// row, a saved mapping, the node page, and takes screenshots at 1366, 800
// and 390 px. Usage:
//   node p2p_browser.mjs <base url> <admin password> <screenshot dir> <listen port>
// Prints each check and exits 1 on any failure.
import { adminPage, checks, launch, letReloads, reloadAfter, screenshots, texts, until } from "./browser_common.mjs";

const [base, adminPassword, shots, lport] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);
// Whether the document now shown is replaced by another (a reload) within `ms`.
async function reloadsItself(page, ms = 60000) {
  const marked = await page.evaluate(() => { window.nvOld = true; }).then(() => true).catch(() => false);
  if (!marked) return true;  // the document went while being marked: it reloaded
  return until(page, async () => (await page.evaluate(() => window.nvOld === true).catch(() => true)) === false, ms, 200);
}

const browser = await launch();
try {
  let first = true;
  for (const width of [1366, 800, 390]) {
    // The slot and node pages reload themselves 3 s after each load, sooner
    // than a busy machine gets through the checks: held until auto refresh below.
    const { ctx, page, seen } = await adminPage(browser, width, base, adminPassword, "/get-p2pList?id=0");
    check((await page.title()) === "P2P端口映射", width + ": title " + (await page.title()));
    const caps = await texts(page, "caption");
    check(caps[0].startsWith("P2P基础设置（客户端1）"), width + ": caption " + caps[0]);
    check(caps[1].startsWith("P2P节点信息"), width + ": node caption " + caps[1]);
    const basic = await texts(page, "#p2p-basic td button");
    check(basic.join(",") === "停止", width + ": a running slot offers only stop: " + basic.join(","));
    check((await page.$("#peer-row")) === null, width + ": no peer row without a peer");
    const rows = await texts(page, "#p2p-mapping tbody .nv-result");
    check(rows.length === 1, width + ": one mapping row");
    await shot(page, `p2p-slot1-${width}`, { fullPage: true });

    await page.goto(base + "/get-p2pList?id=1");
    const basic2 = await texts(page, "#p2p-basic td button");
    check(basic2.join(",") === "启动&更新,恢复默认值", width + ": a stopped slot: " + basic2.join(","));
    const menu = await page.$eval("a[href='/get-p2pList?id=1']", (a) => a.parentElement.className);
    check(menu.includes("active"), width + ": the menu marks client 2");
    await page.fill("#token", "short1234");
    await page.click("#btn-client-update");
    check(seen.at(-1) === "token 10-20个字符，只能是数字、大写字母或小写字母", width + ": 9-letter token refused: " + seen.at(-1));
    await page.fill("#token", "with-dash-123");
    await page.click("#btn-client-update");
    check(seen.at(-1) === "token 10-20个字符，只能是数字、大写字母或小写字母", width + ": dash refused");
    await page.fill("#serverAddr", "");
    await page.click("#btn-client-update");
    check(seen.at(-1) === "地址不能为空", width + ": empty address refused");

    await page.click("#btn-add");
    const row = "#p2p-mapping tr.nv-new";
    await page.fill(`${row} .nv-name`, "ab");
    await page.click(`${row} .nv-save`);
    check(seen.at(-1) === "名称3-15个字符，只能是数字、大写字母或小写字母", width + ": 2-letter name refused");
    await page.fill(`${row} .nv-name`, "web" + width);
    await page.fill(`${row} .nv-lport`, "70000");
    await page.click(`${row} .nv-save`);
    check(seen.at(-1) === "监听端口取值范围是1-65535", width + ": listen port range: " + seen.at(-1));
    await page.fill(`${row} .nv-lport`, String(Number(lport) + (width % 7)));
    await page.fill(`${row} .nv-cport`, "80");
    await page.fill(`${row} .nv-cip`, "10.0.300.1");
    await page.click(`${row} .nv-save`);
    check(seen.at(-1) === "对端IP(10.0.300.1)地址无效", width + ": bad IP: " + seen.at(-1));
    await page.fill(`${row} .nv-cip`, "10.0.0");
    await page.click(`${row} .nv-save`);
    check(seen.at(-1) === "对端IP(10.0.0)地址无效", width + ": three parts refused");
    await page.fill(`${row} .nv-cip`, "  10.0.0.1 ");
    await shot(page, `p2p-newrow-${width}`, { fullPage: true });
    await reloadAfter(page, () => page.click(`${row} .nv-save`));
    check(seen.at(-1) === "gClientHandler is nil", width + ": saved without a handler: " + seen.at(-1));
    const names = await page.$$eval("#p2p-mapping .nv-name", (els) => els.map((e) => e.value));
    check(names.includes("web" + width), width + ": the stored row is listed: " + names.join(","));
    const cips = await page.$$eval("#p2p-mapping .nv-cip", (els) => els.map((e) => e.value));
    check(cips.includes("10.0.0.1"), width + ": the address was trimmed");

    if (first) {
      // Auto refresh keeps refresh=on in the address and reloads by itself.
      await letReloads(page, true);
      await reloadAfter(page, () => page.click("#btn-refresh[data-to='on']"));
      check(page.url().endsWith("refresh=on"), "auto refresh on: " + page.url());
      check(await reloadsItself(page) && page.url().endsWith("refresh=on"), "the page reloads itself with refresh=on");
      // Held back again, so that it cannot race the click that turns it off.
      await letReloads(page, false);
      await reloadAfter(page, () => page.click("#btn-refresh[data-to='off']"));
      check(page.url().endsWith("refresh=off"), "auto refresh off: " + page.url());
      first = false;
    }

    await page.goto(base + "/get-p2pNode");
    check((await page.title()) === "P2P节点信息", width + ": node page title");
    const heads = await texts(page, "#p2p-nodes th");
    check(heads.join(",") === "token值,节点IPv4地址,节点IPv6地址,节点类型", width + ": node headings " + heads.join(","));
    const cells = await texts(page, "#p2p-nodes tbody td");
    check(cells.length === 4 && cells[0] === "***" && cells[1].startsWith("127.0.0.1:"), width + ": one registered node: " + cells.join("|"));
    await shot(page, `p2p-node-${width}`, { fullPage: true });
    await ctx.close();
  }
} catch (e) {
  fail(e);
}
await done(browser);
