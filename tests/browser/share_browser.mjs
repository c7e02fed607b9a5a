// Drives the favourites and share pages in headless Chromium: the owner's
// share list (change password, validity and upload right, copy the link,
// delete) and favourites list, on the desktop and the phone layout, and a
// visitor without an account opening the link at 1366, 800 and 390 px
// (password page, folder page, upload, download). Usage:
//   node share_browser.mjs <base url> <user> <password md5> <shared folder> <file in it> <screenshot dir>
// Prints what failed and exits 1 on any failure.
import fs from "fs";
import { checks, dialogOf, dialogThenReload, launch, newContext, phoneAgent, screenshots, sleep, until } from "./browser_common.mjs";

const [base, user, md5pw, folder, fileInside, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);

async function ownerContext(width, mobile) {
  const ctx = await newContext(browser, width, 900, false,
                               { acceptDownloads: true, userAgent: mobile ? phoneAgent : undefined });
  const r = await ctx.request.post(base + "/login", { form: { username: user, password: md5pw } });
  check((await r.json()).errCode === 0, "owner logs in (" + width + ")");
  return ctx;
}

const browser = await launch();
try {
  const owner = await ownerContext(1366, false);
  let r = await owner.request.post(base + "/add-shareLink", { form: { path: folder } });
  check((await r.json()).errCode === 0, "share the folder");
  r = await owner.request.post(base + "/add-shareLink", { form: { path: fileInside } });
  check((await r.json()).errCode === 0, "share the file");
  r = await owner.request.post(base + "/add-collect", { form: { path: folder } });
  check((await r.json()).errCode === 0, "mark the folder");
  r = await owner.request.post(base + "/add-collect", { form: { path: fileInside } });
  check((await r.json()).errCode === 0, "mark the file");

  const page = await owner.newPage();
  // Owners come from the file manager: its address gives the links' base address.
  const fromFiles = { referer: base + "/file-management?path=" };
  await page.goto(base + "/get-shareLink?path=", fromFiles);
  check((await page.title()) === "分享夹", "share list title");
  const folderRow = page.locator("tr.share-row", { has: page.locator("input[name=filename][value=pub]") });
  check(await folderRow.count() === 1, "folder row listed");
  check((await page.textContent("caption")).includes("链接地址前缀:http://127.0.0.1:"), "base address from the page's own address");
  await folderRow.locator("input[name=validTime]").fill("3601");
  check((await dialogOf(page, () => folderRow.locator(".act-update").click())) === "有效期不是整数(0-3600)天", "validity checked on the page");
  await folderRow.locator("input[name=validTime]").fill("7");
  await folderRow.locator("input[name=password]").fill("abc");
  check((await dialogOf(page, () => folderRow.locator(".act-update").click())) === "密码长度为6-30位或者为空", "password length checked");
  await folderRow.locator("input[name=password]").fill("visit123");
  await folderRow.locator("select[name=editStr]").selectOption("yes");
  const updated = await dialogThenReload(page, () => folderRow.locator(".act-update").click());
  check(updated === "success", "update answered: " + updated);
  await page.goto(base + "/get-shareLink?path=", fromFiles);
  const row = page.locator("tr.share-row", { has: page.locator("input[name=filename][value=pub]") });
  check(await row.locator("input[name=password]").inputValue() === "visit123", "password kept");
  check(await row.locator("select[name=editStr]").inputValue() === "yes", "upload right kept");
  const no = await row.locator("input[name=NO]").inputValue();
  const copied = await dialogOf(page, () => row.locator(".act-copy").click());
  const address = base + "/share-fileManagement/pub?shareID=" + no;
  check(copied === "复制成功" || copied === "复制失败:" + address, "copy answered: " + copied);
  await shot(page, "share_owner_1366", { fullPage: true });
  await page.setViewportSize({ width: 800, height: 900 });
  await shot(page, "share_owner_800", { fullPage: true });

  await page.goto(base + "/get-collect?path=");
  check((await page.title()) === "收藏夹", "favourites title");
  check(await page.locator("tr.collect-row").count() === 2, "two favourites");
  await shot(page, "collect_800", { fullPage: true });

  // The phone layout: its update keeps the stored upload right.
  const phone = await ownerContext(390, true);
  const pp = await phone.newPage();
  await pp.goto(base + "/get-shareLink?path=");
  const prow = pp.locator("tr.share-row", { has: pp.locator("input[name=filename][value=pub]") });
  await prow.locator("input[name=validTime]").fill("8");
  check((await dialogThenReload(pp, () => prow.locator(".act-update").click())) === "success", "phone update");
  await pp.goto(base + "/get-shareLink?path=", { referer: base + "/file-management?path=" });
  await shot(pp, "share_owner_390", { fullPage: true });
  await pp.goto(base + "/get-collect?path=");
  await shot(pp, "collect_390", { fullPage: true });
  const api = await (await owner.request.get(base + "/get-shareLink/api")).json();
  const link = api.data.find((l) => l.NO === no);
  check(link && link.Edit === true && link.ValidTime === 8, "phone update kept the upload right: " + JSON.stringify(link));

  // Visitors at three widths.
  for (const width of [1366, 800, 390]) {
    const vctx = await newContext(browser, width, 800, false,
                                  { acceptDownloads: true, userAgent: width === 390 ? phoneAgent : undefined });
    const v = await vctx.newPage();
    await v.goto(address);
    check((await v.title()) === "norvane分享链接认证", "password page (" + width + ")");
    await shot(v, "visitor_password_" + width, { fullPage: true });
    if (width === 1366) {
      await v.fill("#password", "wrong-one");
      check((await dialogOf(v, () => v.click("#submit"))) === "认证失败", "wrong password refused");
      await v.waitForLoadState("load");
      await sleep(1500);  // the next try of this peer waits a moment
    }
    await v.fill("#password", "visit123");
    await Promise.all([v.waitForURL(address), v.click("#submit")]);
    await v.waitForSelector("#share-files", { timeout: 30000 });
    check((await v.title()) === "分享管理", "folder page (" + width + ")");
    check((await v.textContent("#share-files")).includes("a.txt"), "folder lists a.txt (" + width + ")");
    check(await v.locator("#btn-newfolder").count() === 1, "editable link offers a new folder (" + width + ")");
    await shot(v, "visitor_folder_" + width, { fullPage: true });
    if (width === 1366) {
      const up = shots + "/from-visitor.txt";
      fs.writeFileSync(up, "uploaded in the browser");
      const input = v.locator("#uploadfile-control input[type=file]");
      await Promise.all([v.waitForEvent("load", { timeout: 60000 }), input.setInputFiles(up)]);
      await v.waitForSelector("#share-files");
      check((await v.textContent("#share-files")).includes("from-visitor.txt"), "upload listed after reload");
      const [dl] = await Promise.all([v.waitForEvent("download"),
        v.locator("tr.filerow", { has: v.locator("input[name=fileName][value='a.txt']") }).locator(".act-download").click()]);
      const got = fs.readFileSync(await dl.path(), "utf8");
      check(got === "hello visitor", "download through the button: " + got);
      await v.locator("a.sharelink:has-text('sub')").first().click();
      await v.waitForSelector("#pathbar");
      check((await v.textContent("#pathbar")).includes("sub"), "breadcrumb of the sub-folder");
      await shot(v, "visitor_sub_1366", { fullPage: true });
    }
    await vctx.close();
  }

  // Delete from the owner's list: the visitor's link is gone.
  await page.goto(base + "/get-shareLink?path=", fromFiles);
  const drow = page.locator("tr.share-row", { has: page.locator("input[name=NO][value='" + no + "']") });
  check((await dialogOf(page, () => drow.locator(".act-delete").click())) === "success", "delete answered");
  const gone = async () => !(await (await owner.request.get(base + "/get-shareLink/api")).json()).data.some((l) => l.NO === no);
  check(await until(page, gone), "link deleted");
} catch (e) {
  fail(e);
}
await done(browser);
