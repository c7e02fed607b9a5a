// Drives, by clicking in headless Chromium, what makes, lists, opens and
// downloads share links and favourites, for each account given (an
// administrator and an ordinary one): the download of files whose names a
// bare Content-Disposition would split or turn into a parameter, from the
// file list, the phone page and a visitor's folder page; sharing and marking
// from the file list and the phone page; the share and favourites lists and
// their links; the visitor's pages. Usage:
//   node share_roots_browser.mjs <base url> <accounts json> <names json> <screenshot dir>
// accounts: [{"user", "md5", "root"}] (root: the Windows-form folder that
// holds "dl/" with the named files and "note.txt"). Prints what failed and
// exits 1 on any failure.
import { checks, dialogOf, dialogThenReload, launch, newContext, screenshots } from "./browser_common.mjs";

const [base, accountsJson, namesJson, shots] = process.argv.slice(2);

// page.goto once the navigation the page itself started last (the reload
// after an action's alert) has had its turn: a goto that such a late
// navigation cuts off is made again after it.
async function gotoAfterPending(p, url, options) {
  for (let tries = 0; ; ++tries) {
    try {
      return await p.goto(url, options);
    } catch (e) {
      const cut = /interrupted by another navigation|ERR_ABORTED/.test(String(e));
      if (!cut || tries >= 5) throw e;
      await p.waitForLoadState("load");
    }
  }
}
const accounts = JSON.parse(accountsJson);
// [name as stored, name as Chromium saves it]: Chromium replaces the
// characters no file system of its platforms takes ('"', '\') with "_".
const names = JSON.parse(namesJson);
const { check, fail, done } = checks();
const shot = screenshots(shots);
const enc = encodeURIComponent;

// The row of the desktop list whose hidden name field holds `name`.
async function rowOf(page, selector, field, name) {
  const rows = page.locator(selector);
  const n = await rows.count();
  for (let i = 0; i < n; ++i) {
    const value = await rows.nth(i).locator("input[name=" + field + "]").first().inputValue();
    if (value === name) return rows.nth(i);
  }
  throw new Error("no row " + name);
}

async function downloadName(page, click) {
  const [dl] = await Promise.all([page.waitForEvent("download"), click()]);
  const name = dl.suggestedFilename();
  await dl.cancel();
  return name;
}

// What a page shows: the text editor's text, else the body's.
function shown(page) {
  return page.evaluate(() => {
    const area = document.querySelector("#textarea");
    return area ? area.value : document.body.innerText;
  });
}

async function openedText(ctx, click) {
  const [tab] = await Promise.all([ctx.waitForEvent("page"), click()]);
  await tab.waitForLoadState();
  const text = await shown(tab);
  await tab.close();
  return text;
}

const browser = await launch();
try {
  for (const a of accounts) {
    const who = a.user;
    const ctx = await newContext(browser, 1366, 900, false, { acceptDownloads: true });
    const login = await ctx.request.post(base + "/login", { form: { username: a.user, password: a.md5 } });
    check((await login.json()).errCode === 0, who + " logs in");
    const page = await ctx.newPage();
    const folder = a.root + "/dl";
    await page.goto(base + "/file-management?path=" + enc(folder));
    for (const [name, saved] of names) {
      const row = await rowOf(page, "#filetable tr.filerow", "fileName", name);
      const got = await downloadName(page, () => row.locator(".act-download").click());
      check(got === saved, who + ": the list downloads " + JSON.stringify(name) + " as " + JSON.stringify(got));
    }
    await shot(page, "roots_list_" + who, { fullPage: true });

    // Share and mark a file and the folder by clicking.
    const note = await rowOf(page, "#filetable tr.filerow", "fileName", "note.txt");
    check((await dialogThenReload(page, () => note.locator(".act-share").click())) === "分享成功，请查看分享夹", who + " shares a file");
    const note2 = await rowOf(page, "#filetable tr.filerow", "fileName", "note.txt");
    check((await dialogThenReload(page, () => note2.locator(".act-collect").click())) === "收藏成功，请查看收藏夹", who + " marks a file");
    check((await dialogThenReload(page, () => page.click("#btn-share"))) === "分享成功，请查看分享夹", who + " shares the folder");

    // The share list: the rows, opening the file, the address of the folder.
    await gotoAfterPending(page, base + "/get-shareLink?path=", { referer: base + "/file-management?path=" });
    const fileRow = await rowOf(page, "tr.share-row", "filename", "note.txt");
    check((await openedText(ctx, () => fileRow.locator("a.pathlink").click())).includes("NOTE " + who), who + " opens the shared file");
    const folderRow = await rowOf(page, "tr.share-row", "filename", "dl");
    await folderRow.locator("select[name=editStr]").selectOption("yes");
    check((await dialogThenReload(page, () => folderRow.locator(".act-update").click())) === "success", who + " lets visitors upload");
    const row = await rowOf(page, "tr.share-row", "filename", "dl");
    const copied = await dialogOf(page, () => row.locator(".act-copy").click());
    const no = await row.locator("input[name=NO]").inputValue();
    const address = base + "/share-fileManagement/dl?shareID=" + no;
    check(copied === "复制成功" || copied === "复制失败:" + address, who + " copies the link: " + copied);
    const fileNo = await fileRow.locator("input[name=NO]").inputValue();
    await shot(page, "roots_shares_" + who, { fullPage: true });

    // The favourites list: the row and its link.
    await page.goto(base + "/get-collect?path=");
    await shot(page, "roots_favourites_" + who, { fullPage: true });
    const fav = await rowOf(page, "tr.collect-row", "path", a.root + "/dl/note.txt");
    await Promise.all([page.waitForNavigation(), fav.locator("a.pathlink").click()]);
    check((await shown(page)).includes("NOTE " + who), who + " opens the favourite");

    // The phone page: share, mark and download by its menus.
    const phone = await newContext(browser, 390, 844, true, { acceptDownloads: true });
    await phone.request.post(base + "/login", { form: { username: a.user, password: a.md5 } });
    const mobile = await phone.newPage();
    await mobile.goto(base + "/file-management?path=" + enc(folder));
    const [odd, oddSaved] = names[names.length - 1];
    const tile = mobile.locator("#tiles .item");
    let oddTile = null;
    for (let i = 0; i < await tile.count(); ++i)
      if ((await tile.nth(i).getAttribute("data-name")) === odd) oddTile = tile.nth(i);
    check(oddTile !== null, who + " phone tile of " + odd);
    if (oddTile) {
      await oddTile.hover();
      check((await downloadName(mobile, () => mobile.click("#filemenu button[data-act=download]"))) === oddSaved,
            who + " phone downloads " + odd);
      await mobile.goto(base + "/file-management?path=" + enc(folder));
      for (let i = 0; i < await tile.count(); ++i)
        if ((await tile.nth(i).getAttribute("data-name")) === odd) oddTile = tile.nth(i);
      await oddTile.hover();
      check((await dialogThenReload(mobile, () => mobile.click("#filemenu button[data-act=collect]"))) === "收藏成功，请查看收藏夹",
            who + " phone marks " + odd);
      for (let i = 0; i < await tile.count(); ++i)
        if ((await tile.nth(i).getAttribute("data-name")) === odd) oddTile = tile.nth(i);
      await oddTile.hover();
      check((await dialogThenReload(mobile, () => mobile.click("#filemenu button[data-act=share]"))) === "分享成功，请查看分享夹",
            who + " phone shares " + odd);
    }
    await gotoAfterPending(mobile, base + "/get-shareLink?path=", { referer: base + "/file-management?path=" });
    check((await mobile.textContent("#share-table")).includes(odd), who + " phone share list names " + odd);
    await shot(mobile, "roots_phone_shares_" + who, { fullPage: true });
    await mobile.goto(base + "/get-collect?path=");
    await shot(mobile, "roots_phone_favourites_" + who, { fullPage: true });
    await phone.close();

    // A visitor at a desktop and a phone width.
    for (const width of [1366, 390]) {
      const vctx = await newContext(browser, width, 800, width === 390, { acceptDownloads: true });
      const v = await vctx.newPage();
      await v.goto(address);
      await v.waitForSelector("#share-files");
      check(await v.locator("#btn-newfolder").count() === 1, who + "'s link is editing (" + width + ")");
      for (const [name, saved] of names) {
        const r = await rowOf(v, "tr.filerow", "fileName", name);
        const got = await downloadName(v, () => r.locator(".act-download").click());
        check(got === saved, who + "'s visitor downloads " + JSON.stringify(name) + " as " + JSON.stringify(got) + " (" + width + ")");
      }
      await shot(v, "roots_visitor_" + who + "_" + width, { fullPage: true });
      await v.goto(base + "/share-fileManagement/note.txt?shareID=" + fileNo);
      check((await shown(v)).includes("NOTE " + who), who + "'s file link opens (" + width + ")");
      await vctx.close();
    }
    await ctx.close();
  }
} catch (e) {
  fail(e);
}
await done(browser);
