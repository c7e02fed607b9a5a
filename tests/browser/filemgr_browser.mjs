// Drives the file-manager pages in headless Chromium: the desktop list
// (list, sort, search, open a folder, download, the text editor) and the
// phone page. Usage:
//   node filemgr_browser.mjs <base url> <Windows-form folder> <screenshot dir>
// The folder holds docs/ (with report.txt), big.bin (3 bytes), small.bin (1
// byte) and hit-one.txt (2 bytes). Prints what failed and exits 1 on any failure.
import fs from "fs";
import { createRequire } from "module";
const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const [base, folder, shots] = process.argv.slice(2);
const native = folder.replace(/^C:/, "");  // drive C: is the Linux root
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  console.log((ok ? "ok   " : "FAIL ") + what);
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const desk = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 800 } });
  desk.setDefaultTimeout(90000);
  desk.setDefaultNavigationTimeout(90000);
  const page = await desk.newPage();
  page.on("dialog", (d) => d.dismiss());
  const listUrl = base + "/file-management?path=" + encodeURIComponent(folder);
  await page.goto(listUrl);
  check((await page.title()) === "文件管理", "desktop title");
  const names = async () => page.$$eval("#filetable tbody tr td.namecell a", (as) => as.map((a) => a.textContent));
  check(JSON.stringify(await names()) === JSON.stringify(["docs", "big.bin", "hit-one.txt", "small.bin"]),
        "desktop list in name order: " + (await names()));
  check((await page.textContent("#objcount")).includes("[4个对象]"), "object count");
  await page.screenshot({ path: shots + "/filemgr_desktop_list.png", fullPage: true });

  await page.click("a.sortlink:has-text('大小')");
  await page.waitForLoadState();
  check(page.url().includes("sort=3"), "size header asks for sort 3");
  check(JSON.stringify(await names()) === JSON.stringify(["docs", "small.bin", "hit-one.txt", "big.bin"]),
        "sorted by size: " + (await names()));
  check((await page.textContent("a.sortlink:has-text('大小')")).includes("▲"), "ascending arrow");
  await page.screenshot({ path: shots + "/filemgr_desktop_sorted.png", fullPage: true });

  await page.fill("input[name=keyword]", "hit");
  await page.click("#searchform button[type=submit]");
  await page.waitForLoadState();
  check(page.url().includes("/find-files"), "search page");
  check((await page.textContent("#searchline")).includes("搜索结果：总共1个对象"), "search result line");
  check(JSON.stringify(await names()) === JSON.stringify(["hit-one.txt"]), "search hit: " + (await names()));
  await page.screenshot({ path: shots + "/filemgr_desktop_search.png", fullPage: true });

  await page.goto(listUrl);
  await page.click("#filetable a.openlink:has-text('docs')");
  await page.waitForLoadState();
  check(JSON.stringify(await names()) === JSON.stringify(["report.txt"]), "opened folder lists report.txt");
  check((await page.textContent("#pathbar")).includes("docs"), "breadcrumb names the folder");
  await page.screenshot({ path: shots + "/filemgr_desktop_folder.png", fullPage: true });

  // A text file opens read-only in the editor, in a new window; 编辑, then 保存.
  const [editor] = await Promise.all([desk.waitForEvent("page"),
                                      page.click("#filetable a.openlink:has-text('report.txt')")]);
  await editor.waitForLoadState();
  const said = [];
  editor.on("dialog", (d) => { said.push(d.message()); d.accept(); });
  check((await editor.title()) === "文本编辑器", "editor title");
  check(await editor.isDisabled("#textarea"), "read-only view");
  check((await editor.inputValue("#textarea")) === "report", "editor holds the text");
  await Promise.all([editor.waitForURL(/edit=1/), editor.click("#btn-edit")]);
  check(!(await editor.isDisabled("#textarea")), "edit view");
  const edited = "<b>edited</b> & 文本\nline 2";
  await editor.fill("#textarea", edited);
  await editor.screenshot({ path: shots + "/filemgr_editor.png", fullPage: true });
  await Promise.all([editor.waitForURL((u) => !u.search.includes("edit=1")), editor.click("#btn-save")]);
  check(JSON.stringify(said) === JSON.stringify(["success"]), "save alert: " + said);
  check(fs.readFileSync(native + "/docs/report.txt", "utf8") === edited, "file rewritten");
  check((await editor.inputValue("#textarea")) === edited && (await editor.isDisabled("#textarea")),
        "read-only view shows the saved text as text");
  await editor.close();

  await page.goto(listUrl);
  const row = page.locator("#filetable tr.filerow", { hasText: "big.bin" });
  const [download] = await Promise.all([page.waitForEvent("download"), row.locator(".act-download").click()]);
  check(download.suggestedFilename() === "big.bin", "download name " + download.suggestedFilename());
  const saved = shots + "/downloaded-big.bin";
  await download.saveAs(saved);
  check(fs.readFileSync(saved, "utf8") === "abc", "downloaded content");

  const phone = await browser.newContext({
    viewport: { width: 414, height: 896 }, hasTouch: true, isMobile: true,
    userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Mobile/15E148 Safari/604.1",
  });
  phone.setDefaultTimeout(90000);
  phone.setDefaultNavigationTimeout(90000);
  const mobile = await phone.newPage();
  mobile.on("dialog", (d) => d.dismiss());
  await mobile.goto(listUrl);
  check((await mobile.title()) === "文件列表", "phone title");
  const tiles = await mobile.$$eval("#tiles .item", (els) => els.map((e) => e.getAttribute("data-name")));
  check(JSON.stringify(tiles) === JSON.stringify(["docs", "big.bin", "hit-one.txt", "small.bin"]), "tiles " + tiles);
  await mobile.hover("#tiles .item[data-name='big.bin']");
  check((await mobile.textContent("#fileinfo")).startsWith("名称:big.bin 大小:3B 修改时间:"), "details of the current item");
  check(await mobile.isVisible("#filemenu"), "file bar for a file");
  await mobile.hover("#tiles .item[data-name='docs']");
  check(await mobile.isVisible("#foldermenu") && !(await mobile.isVisible("#filemenu")), "folder bar for a folder");
  await mobile.screenshot({ path: shots + "/filemgr_phone_list.png", fullPage: true });
  await mobile.click("#foldermenu button[data-act=open]");
  await mobile.waitForLoadState();
  const inner = await mobile.$$eval("#tiles .item", (els) => els.map((e) => e.getAttribute("data-name")));
  check(JSON.stringify(inner) === JSON.stringify(["report.txt"]), "phone opened the folder: " + inner);
  await mobile.screenshot({ path: shots + "/filemgr_phone_folder.png", fullPage: true });
} finally {
  await browser.close();
}
if (failures.length) {
  console.log(failures.length + " failed");
  process.exit(1);
}
