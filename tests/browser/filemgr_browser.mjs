// Drives the file-manager pages in headless Chromium: the desktop list
// (list, sort, search, open a folder, download, the text editor), the phone
// page, and the desktop list of a long folder: every entry becomes its row,
// in the listing's order and with the cells, links and action icons the
// listing's data calls for (checked row by row against the same folder's JSON
// listing), awkward names included; the search page likewise; the actions of
// a row near the end answer a click; a reloaded page goes back to where it
// was scrolled to. Usage:
//   node filemgr_browser.mjs <base url> <Windows-form folder> <screenshot dir> <long folder>
// The folder holds docs/ (with report.txt), big.bin (3 bytes), small.bin (1
// byte) and hit-one.txt (2 bytes); the long folder many files, a folder
// "sub & co" and names with the characters that mark-up escapes. Prints what
// failed and exits 1 on any failure.
import fs from "fs";
import { checks, launch, newContext, screenshots, watchDialogs } from "./browser_common.mjs";

const [base, folder, shots, longFolder] = process.argv.slice(2);
const native = folder.replace(/^C:/, "");  // drive C: is the Linux root
const { check, fail, done } = checks();
const shot = screenshots(shots);

const enc = encodeURIComponent;
const kIcons = [["IsTxt", "txt"], ["IsWord", "word"], ["IsExcel", "excel"], ["IsPpt", "ppt"], ["IsPdf", "pdf"],
                ["IsPic", "picture"], ["IsRar", "rar"], ["IsVideo", "video"], ["IsMusic", "music"]];
// What a row of the listing data must show, from the listing's own rules.
function expectedRow(f, data, search) {
  const listUrl = (p) => "/file-management?path=" + enc(p) + "/&sort=" + data.sort;
  const icon = f.IsDir ? "folder" : (kIcons.find(([flag]) => f[flag]) || [null, "file"])[1];
  const open = f.IsDir ? listUrl(f.Path) : f.IsTxt ? "/open-text?path=" + enc(f.Path)
                                                   : "/open-file/" + enc(f.Name) + "?path=" + enc(f.Path);
  const write = !data.isReadOnly && (!f.IsDir || data.notTopDir);
  return {
    name: f.Name, path: f.Path, dir: f.IsDir ? "1" : "", txt: f.IsTxt ? "1" : "",
    icon: "/static/images/" + icon + ".png", iconLinked: f.IsDir, text: f.Name, href: open,
    target: f.IsDir ? "" : "_blank", prev: search ? [f.PrevName, listUrl(f.PrevName)] : null,
    actions: (write ? ["删除", "重命名", "移动"] : []).concat(["收藏", "下载", "分享"]),
    size: f.IsDir ? "NA" : f.Size, time: f.ModTime,
  };
}
// What a row of the page shows.
function shownRows(page) {
  return page.$$eval("#filetable tbody tr", (rows) => rows.map((tr) => {
    const cells = tr.children;
    const field = (n) => tr.querySelector("input[name=" + n + "]").value;
    const name = tr.querySelector("td.namecell a.openlink");
    const img = cells[0].querySelector("img");
    const prev = tr.querySelector("a.prevlink");
    return {
      name: field("fileName"), path: field("completePath"), dir: tr.getAttribute("data-dir"),
      txt: tr.getAttribute("data-txt"), icon: img.getAttribute("src"),
      iconLinked: img.parentElement.matches("a.openlink") && img.parentElement.getAttribute("href") === name.getAttribute("href"),
      text: name.textContent, href: name.getAttribute("href"), target: name.getAttribute("target") || "",
      prev: prev ? [prev.textContent, prev.getAttribute("href")] : null,
      actions: [...tr.querySelectorAll("td.actions img")].map((i) => i.getAttribute("title")),
      size: cells[cells.length - 2].textContent, time: cells[cells.length - 1].textContent,
    };
  }));
}
// Waits until the page holds `count` rows.
async function allRows(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll("#filetable tbody tr").length >= n, count,
                             { timeout: 60000 });
}
async function compare(page, apiPath, pagePath, label, search) {
  const data = await (await page.request.get(base + apiPath)).json();
  check(Array.isArray(data.file) && data.file.length > 0, label + ": the JSON listing has " + data.file.length + " entries");
  await page.goto(base + pagePath);
  await allRows(page, data.file.length);
  const shown = await shownRows(page);
  check(shown.length === data.file.length, label + ": " + shown.length + " rows");
  const bad = [];
  data.file.forEach((f, i) => {
    const want = JSON.stringify(expectedRow(f, data, search));
    const got = JSON.stringify(shown[i]);
    if (want !== got && bad.length < 3) bad.push("row " + i + ": " + got + " instead of " + want);
  });
  check(bad.length === 0, label + ": every row as the listing says" + (bad.length ? ": " + bad.join("; ") : ""));
  return data;
}

const browser = await launch();
try {
  const desk = await newContext(browser, 1280, 800, false, { acceptDownloads: true });
  const page = await desk.newPage();
  watchDialogs(page, { answer: () => false });
  const listUrl = base + "/file-management?path=" + encodeURIComponent(folder);
  await page.goto(listUrl);
  check((await page.title()) === "文件管理", "desktop title");
  // The menu bar's scripts (a later jQuery and Bootstrap) load after the
  // page's own, before the load event; the page's jQuery stays 1.8.3, the
  // one its upload controls were made on.
  const jq = await page.evaluate(() => [window.jQuery && jQuery.fn.jquery, window.$ === window.jQuery,
                                        typeof (window.jQuery && jQuery.fn.Huploadify)]);
  check(JSON.stringify(jq) === JSON.stringify(["1.8.3", true, "function"]),
        "the page's jQuery is 1.8.3 at the load event: " + JSON.stringify(jq));
  const menu = page.locator("#nv-top li.dropdown").first();
  await menu.locator("> a.dropdown-toggle").click();
  check(await menu.evaluate((li) => li.classList.contains("open")), "a drop-down of the menu bar opens at the load event");
  await menu.locator("> a.dropdown-toggle").click();
  const names = async () => page.$$eval("#filetable tbody tr td.namecell a", (as) => as.map((a) => a.textContent));
  check(JSON.stringify(await names()) === JSON.stringify(["docs", "big.bin", "hit-one.txt", "small.bin"]),
        "desktop list in name order: " + (await names()));
  check((await page.textContent("#objcount")).includes("[4个对象]"), "object count");
  await shot(page, "filemgr_desktop_list", { fullPage: true });

  await page.click("a.sortlink:has-text('大小')");
  await page.waitForLoadState();
  check(page.url().includes("sort=3"), "size header asks for sort 3");
  check(JSON.stringify(await names()) === JSON.stringify(["docs", "small.bin", "hit-one.txt", "big.bin"]),
        "sorted by size: " + (await names()));
  check((await page.textContent("a.sortlink:has-text('大小')")).includes("▲"), "ascending arrow");
  await shot(page, "filemgr_desktop_sorted", { fullPage: true });

  await page.fill("input[name=keyword]", "hit");
  await page.click("#searchform button[type=submit]");
  await page.waitForLoadState();
  check(page.url().includes("/find-files"), "search page");
  check((await page.textContent("#searchline")).includes("搜索结果：总共1个对象"), "search result line");
  check(JSON.stringify(await names()) === JSON.stringify(["hit-one.txt"]), "search hit: " + (await names()));
  await shot(page, "filemgr_desktop_search", { fullPage: true });

  await page.goto(listUrl);
  await page.click("#filetable a.openlink:has-text('docs')");
  await page.waitForLoadState();
  check(JSON.stringify(await names()) === JSON.stringify(["report.txt"]), "opened folder lists report.txt");
  check((await page.textContent("#pathbar")).includes("docs"), "breadcrumb names the folder");
  await shot(page, "filemgr_desktop_folder", { fullPage: true });

  // A text file opens read-only in the editor, in a new window; 编辑, then 保存.
  const [editor] = await Promise.all([desk.waitForEvent("page"),
                                      page.click("#filetable a.openlink:has-text('report.txt')")]);
  await editor.waitForLoadState();
  const said = watchDialogs(editor);
  check((await editor.title()) === "文本编辑器", "editor title");
  check(await editor.isDisabled("#textarea"), "read-only view");
  check((await editor.inputValue("#textarea")) === "report", "editor holds the text");
  await Promise.all([editor.waitForURL(/edit=1/), editor.click("#btn-edit")]);
  check(!(await editor.isDisabled("#textarea")), "edit view");
  const edited = "<b>edited</b> & 文本\nline 2";
  await editor.fill("#textarea", edited);
  await shot(editor, "filemgr_editor", { fullPage: true });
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

  const phone = await newContext(browser, 414, 896, true, { deviceScaleFactor: 1 });
  const mobile = await phone.newPage();
  watchDialogs(mobile, { answer: () => false });
  await mobile.goto(listUrl);
  check((await mobile.title()) === "文件列表", "phone title");
  const tiles = await mobile.$$eval("#tiles .item", (els) => els.map((e) => e.getAttribute("data-name")));
  check(JSON.stringify(tiles) === JSON.stringify(["docs", "big.bin", "hit-one.txt", "small.bin"]), "tiles " + tiles);
  await mobile.hover("#tiles .item[data-name='big.bin']");
  check((await mobile.textContent("#fileinfo")).startsWith("名称:big.bin 大小:3B 修改时间:"), "details of the current item");
  check(await mobile.isVisible("#filemenu"), "file bar for a file");
  await mobile.hover("#tiles .item[data-name='docs']");
  check(await mobile.isVisible("#foldermenu") && !(await mobile.isVisible("#filemenu")), "folder bar for a folder");
  await shot(mobile, "filemgr_phone_list", { fullPage: true });
  await mobile.click("#foldermenu button[data-act=open]");
  await mobile.waitForLoadState();
  const inner = await mobile.$$eval("#tiles .item", (els) => els.map((e) => e.getAttribute("data-name")));
  check(JSON.stringify(inner) === JSON.stringify(["report.txt"]), "phone opened the folder: " + inner);
  await shot(mobile, "filemgr_phone_folder", { fullPage: true });

  // The long folder, in a block of its own.
  {
    const ctx = await newContext(browser, 1366, 900);
    const page = await ctx.newPage();
    const dialogs = watchDialogs(page, { record: (d) => [d.type(), d.message(), d.defaultValue()], answer: () => false });

    const longList = "/file-management?path=" + enc(longFolder);
    const data = await compare(page, "/file-management/api?path=" + enc(longFolder), longList, "long listing", false);
    // The rows' paths are the folder, "/" and the name: the page carries the
    // folder once, not in every row.
    const html = await (await page.request.get(base + longList)).text();
    const mentions = html.split(longFolder + "/").length - 1;
    check(mentions < 5 && data.file.length > 100, "the long listing's page names its folder " + mentions + " times");
    await compare(page, "/find-files/api?path=" + enc(longFolder) + "&keyword=" + enc("&"),
                  "/find-files?path=" + enc(longFolder) + "&keyword=" + enc("&"), "long search", true);

    // The actions of rows near the end, which came in after the first paint.
    await page.goto(base + longList);
    await allRows(page, data.file.length);
    const last = data.file[data.file.length - 1];
    const row = page.locator("#filetable tbody tr").last();
    await Promise.all([page.waitForEvent("load"), row.locator(".act-rename").click()]);
    check(JSON.stringify(dialogs[0]) === JSON.stringify(["prompt", "请输入重命名的名称", last.Name]),
          "rename of the last row asks for its new name: " + JSON.stringify(dialogs[0]));
    await allRows(page, data.file.length);
    const plain = data.file.map((f) => f.Name).filter((n) => /^entry-/.test(n)).pop();
    const late = page.locator("#filetable tbody tr", { has: page.locator(`input[name=fileName][value="${plain}"]`) });
    const [download] = await Promise.all([page.waitForEvent("download"), late.locator(".act-download").click()]);
    check(download.suggestedFilename() === plain, "download of " + plain + ": " + download.suggestedFilename());
    await download.cancel();

    // Scrolled far down, a reload comes back to the same place.
    await page.goto(base + longList);
    await allRows(page, data.file.length);
    const far = await page.evaluate(() => {
      const rows = document.querySelectorAll("#filetable tbody tr");
      rows[rows.length - 40].scrollIntoView();
      return Math.round(window.scrollY);
    });
    // The page keeps the place in its history entry a moment after the
    // scrolling stops (as a user's reload comes later than a script's).
    await page.waitForFunction((y) => history.state && history.state.nvScroll && Math.round(history.state.nvScroll[1]) === y,
                               far, { timeout: 30000 }).catch(() => {});
    await page.reload();
    await allRows(page, data.file.length);
    await page.waitForFunction((y) => Math.abs(window.scrollY - y) <= 2, far, { timeout: 30000 }).catch(() => {});
    const back = Math.round(await page.evaluate(() => window.scrollY));
    check(far > 10000 && Math.abs(back - far) <= 2, "reload returns to " + far + " px: " + back);
    await shot(page, "filelist-long-reloaded");
    await ctx.close();
  }
} catch (e) {
  fail(e);
}
await done(browser);
