// Drives the slot page of a paired slot in headless Chromium: 重启所有 while
// slot 1 is in use and the four others are not, then 停止 on the paired
// slot, refused while its mapping runs, and after 停止所有 a stop that leaves
// the slot stopped. At 1366 and 390 px. Usage:
//   node p2p_paired_browser.mjs <base url> <admin password> <screenshot dir>
// Prints each check and exits 1 on any failure.
import { adminPage, checks, launch, reloadAfter, screenshots, texts, until } from "./browser_common.mjs";

const [base, adminPassword, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);
const result = async (page) => (await texts(page, "#p2p-basic td.nv-result"))[0] || "";

const browser = await launch();
try {
  for (const width of [1366, 390]) {
    const { page, seen } = await adminPage(browser, width, base, adminPassword, "/get-p2pList?id=0");
    check(await result(page) === "P2P建立成功", width + ": the slot is paired: " + await result(page));
    check((await page.$("#peer-row")) !== null, width + ": the peer row is shown");
    await reloadAfter(page, () => page.click("#btn-restart-all"));
    check(seen.at(-1) === "success", width + ": restart-all with one slot in use: " + seen.at(-1));
    const rows = await texts(page, "#p2p-mapping tbody .nv-result");
    check(await until(page, async () => {
      await page.goto(base + "/get-p2pList?id=0");
      return (await texts(page, "#p2p-mapping tbody .nv-result"))[0] === "success";
    }), width + ": the mapping runs again: " + rows.join(","));
    await shot(page, `p2p-paired-${width}`, { fullPage: true });
  }
  const { page, seen } = await adminPage(browser, 1366, base, adminPassword, "/get-p2pList?id=0");
  await reloadAfter(page, () => page.click("#btn-client-stop"));
  check(seen.at(-1) === "请先停止所有P2P端口映射", "stop refused while the mapping runs: " + seen.at(-1));
  await reloadAfter(page, () => page.click("#btn-stop-all"));
  check(seen.at(-1) === "success", "stop all: " + seen.at(-1));
  await page.goto(base + "/get-p2pList?id=0");
  await reloadAfter(page, () => page.click("#btn-client-stop"));
  check(seen.at(-1) === "success", "stop of the paired slot: " + seen.at(-1));
  check(await until(page, async () => {
    await page.goto(base + "/get-p2pList?id=0");
    return (await result(page)) === "服务停止";
  }), "the slot shows it stopped: " + await result(page));
  const basic = await texts(page, "#p2p-basic td button");
  check(basic.join(",") === "启动&更新,恢复默认值", "a stopped slot offers start: " + basic.join(","));
  await shot(page, "p2p-stopped-1366", { fullPage: true });
} catch (e) {
  fail(e);
}
await done(browser);
