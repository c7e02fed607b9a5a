// Every console page at three widths (1366 and 800 px desktop windows, a
// 390 px phone) in headless Chromium: no control or caption lies under the
// menu bar and no blank room lies between the bar and the page, every
// control of the page can be clicked (Playwright's trial click: visible,
// enabled, stable and the topmost element at its centre), every entry of the
// menu bar's drop-downs too, and every style sheet and script loads from
// /static/, also under a nested route. One screenshot per page and width;
// the other pages under the menu bar are checked for their placement only.
// Usage:
//   node pages_browser.mjs <base url> <Windows-form folder> <screenshot dir>
// The browser is the loopback administrator. Prints each check and exits 1
// on any failure.
import { checks, launch, newContext, screenshots, watchDialogs } from "./browser_common.mjs";

const [base, folder, shots] = process.argv.slice(2);
const { check, fail, done } = checks();
const shot = screenshots(shots);
const list = "/file-management?path=" + encodeURIComponent(folder);
const pages = [
  // The administrator's home: the relay-server page in the frame.
  { name: "frame", url: "/", noControls: true },
  { name: "filemanager", url: list },
  { name: "settings", url: "/setting" },
  { name: "accounts", url: "/user/" },
  { name: "localfile", url: "/localFile" },
  // The action log reloads itself every 10 s, sooner than a busy machine
  // gets through the checks below: its reload is held back (holdTimers).
  { name: "actionlog", url: "/log", holdTimers: 10000 },
  { name: "about", url: "/about" },
  // A folder that does not exist, asked for below a nested route: the error page.
  { name: "error", url: "/file-management/sub/?path=" + encodeURIComponent(folder + "/no-such-folder"),
    title: "出错页面", noControls: true },
  { name: "phonefilemanager", url: list, phone: true, title: "文件列表" },
];
const widths = [
  { w: 1366, h: 900 },
  { w: 800, h: 900 },
  { w: 390, h: 844, phone: true },
];

// What a user must be able to see and use: controls and captions.
const kControls = "a[href], button, input:not([type=hidden]), select, textarea, img.act, .item, .entry";
const kCaptions = "caption, h1, h2, h3, h4, th, #pathbar, #objcount, .searchline, .pathline, #fileinfo, p, li";

// The boxes of the bars fixed or stuck to the top of the window (the menu
// bar, and the file list's head that holds it), and of every visible control
// and caption outside them, at the top of the page.
async function layout(page) {
  return page.evaluate(([controls, captions]) => {
    window.scrollTo(0, 0);
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      const st = getComputedStyle(el);
      return r.width > 0 && r.height > 0 && st.visibility !== "hidden" && st.display !== "none";
    };
    const bars = [];
    for (const el of document.querySelectorAll("body *")) {
      const pos = getComputedStyle(el).position;
      if ((pos === "fixed" || pos === "sticky") && shown(el) && el.getBoundingClientRect().top <= 0 &&
          !el.closest("[data-nv-bar]")) {
        el.setAttribute("data-nv-bar", "1");
        bars.push(el);
      }
    }
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    const describe = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + " '" +
                             (el.textContent || el.value || el.getAttribute("alt") || "").trim().slice(0, 30) + "'";
    const items = [...document.querySelectorAll(controls + ", " + captions)]
                      .filter((el) => shown(el) && !el.closest("[data-nv-bar]") && !el.closest(".dropdown-menu"))
                      .map((el) => ({ what: describe(el), box: box(el) }));
    // The room between the menu bar and the first block of the page after
    // it (blank lines are room, not a block).
    let room = null;
    const top = document.getElementById("nv-top");
    if (top) {
      let el = top.nextElementSibling;
      while (el && (["BR", "SCRIPT", "STYLE"].includes(el.tagName) || !shown(el))) el = el.nextElementSibling;
      if (el) room = { px: el.getBoundingClientRect().top - top.getBoundingClientRect().bottom, what: describe(el) };
    }
    return { bars: bars.map((b) => ({ what: describe(b), box: box(b) })), items, room };
  }, [kControls, kCaptions]);
}

// The page starts right under the menu bar: no more room than the bar's own
// margin and the page's, and on a phone the two blank lines that follow the
// bar there.
const kMostRoom = 30;
const kPhoneLines = 70;
function checkRoom(label, room, phone) {
  if (room === null) return;
  const most = kMostRoom + (phone ? kPhoneLines : 0);
  check(room.px >= 0 && room.px <= most, label + ": " + Math.round(room.px) + " px between the bar and " + room.what);
}

function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Trial clicks on every visible, enabled control of `scope` (a selector).
async function clickable(page, scope) {
  const bad = [];
  const handles = await page.$$(scope);
  let tried = 0;
  for (const h of handles) {
    const info = await h.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const st = getComputedStyle(el);
      return {
        shown: r.width > 0 && r.height > 0 && st.visibility !== "hidden" && st.display !== "none" &&
               !el.closest(".dropdown-menu"),
        disabled: el.disabled === true,
        what: el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + " '" +
              (el.textContent || el.value || el.getAttribute("alt") || "").trim().slice(0, 30) + "'",
      };
    });
    if (!info.shown || info.disabled) continue;
    tried++;
    try {
      await h.click({ trial: true, timeout: 30000 });
    } catch (e) {
      bad.push(info.what + ": " + String(e.message).split("\n")[0]);
    }
  }
  return { tried, bad };
}

// The menu bar: at narrow widths the toggle opens the collapsed menu; each
// drop-down opens on a click and every entry in it can be clicked.
async function menuClickable(page) {
  const bad = [];
  let tried = 0;
  const toggle = page.locator("#nv-top .navbar-toggle");
  if (await toggle.isVisible()) {
    await toggle.click();
    await page.waitForSelector("#nv-top-menu.in", { timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector("#nv-top .collapsing"), null, { timeout: 30000 });
  }
  const direct = await clickable(page, "#nv-top .navbar-brand, #nv-top-menu > ul > li > a:not(.dropdown-toggle)");
  tried += direct.tried;
  bad.push(...direct.bad);
  const dropdowns = await page.$$("#nv-top li.dropdown");
  for (let i = 0; i < dropdowns.length; i++) {
    const li = page.locator("#nv-top li.dropdown").nth(i);
    await li.locator("> a.dropdown-toggle").click();
    if (!(await li.evaluate((el) => el.classList.contains("open")))) {
      bad.push("drop-down " + i + " did not open");
      continue;
    }
    const entries = li.locator(".dropdown-menu a");
    for (let j = 0; j < (await entries.count()); j++) {
      tried++;
      try {
        await entries.nth(j).click({ trial: true, timeout: 30000 });
      } catch (e) {
        bad.push("drop-down entry " + (await entries.nth(j).textContent()) + ": " + String(e.message).split("\n")[0]);
      }
    }
    await li.locator("> a.dropdown-toggle").click();  // closes it again
  }
  return { tried, bad };
}

const browser = await launch();
try {
  const contexts = new Map();
  async function contextFor(width, phone) {
    const key = width.w + (phone ? "p" : "d");
    if (!contexts.has(key)) contexts.set(key, await newContext(browser, width.w, width.h, phone));
    return contexts.get(key);
  }

  for (const width of widths) {
    for (const p of pages) {
      const phone = Boolean(width.phone || p.phone);
      const label = p.name + " at " + width.w + " px" + (phone ? " (phone)" : "");
      const page = await (await contextFor(width, phone)).newPage();
      watchDialogs(page, { answer: () => false });
      if (p.holdTimers) {
        await page.addInitScript((ms) => {
          const start = window.setTimeout;
          window.setTimeout = (fn, delay, ...args) => (delay >= ms ? 0 : start(fn, delay, ...args));
        }, p.holdTimers);
      }
      const broken = [];
      page.on("response", (r) => {
        const path = new URL(r.url()).pathname;
        if (/\.(css|js|png|ico)$/.test(path) && (r.status() !== 200 || !path.startsWith("/static/"))) {
          broken.push(r.status() + " " + path);
        }
      });
      page.on("requestfailed", (r) => broken.push("failed " + r.url()));
      await page.goto(base + p.url, { waitUntil: "load" });
      if (p.title) check((await page.title()) === p.title, label + ": title " + (await page.title()));

      // Styles and scripts: absolute addresses, all loaded and applied.
      const refs = await page.$$eval("link[rel=stylesheet], script[src]",
                                     (els) => els.map((e) => e.getAttribute("href") || e.getAttribute("src")));
      check(refs.length > 0 && refs.every((r) => r.startsWith("/static/")), label + ": resources from /static/: " + refs);
      check(broken.length === 0, label + ": every resource answered 200: " + broken.join(", "));
      const sheets = await page.evaluate(() => [...document.styleSheets].filter((s) => s.href).length);
      check(sheets === refs.filter((r) => r.endsWith(".css")).length, label + ": every style sheet applied (" + sheets + ")");

      // Nothing to see or use lies under the bars at the top of the window.
      const { bars, items, room } = await layout(page);
      const menu = await page.$("#nv-top");
      // The file list on a phone is the phone layout, under its own file bar.
      const phoneList = phone && p.url === list;
      check((menu !== null) === !phoneList, label + ": " + (phoneList ? "the file bar" : "the menu bar"));
      const covered = [];
      for (const item of items) {
        for (const bar of bars) if (overlaps(item.box, bar.box)) covered.push(item.what + " under " + bar.what);
      }
      check(items.length > 0, label + ": " + items.length + " controls and captions below " + bars.length + " bar(s)");
      check(covered.length === 0, label + ": nothing under the bar: " + covered.slice(0, 5).join("; "));
      checkRoom(label, room, phone);
      await shot(page, "pages-" + p.name + "-" + width.w, { fullPage: true });

      // Every control of the page, then every entry of the menu bar.
      const own = await clickable(page, kControls.split(", ").map((s) => s + ":not(#nv-top *)").join(", "));
      check((own.tried > 0 || p.noControls) && own.bad.length === 0,
            label + ": " + own.tried + " controls can be clicked" + (own.bad.length ? ": " + own.bad.join("; ") : ""));
      if (menu) {
        const bar = await menuClickable(page);
        check(bar.tried > 0 && bar.bad.length === 0,
              label + ": " + bar.tried + " menu entries can be clicked" + (bar.bad.length ? ": " + bar.bad.join("; ") : ""));
      }
      await page.close();
    }
  }

  // The other pages under the menu bar, at the same widths: nothing under the
  // bar and no blank room below it.
  const others = ["/server", "/mapping", "/webdav", "/get-proxy", "/get-p2pList?id=0", "/get-p2pNode",
                  "/get-nodeMgmt", "/file-sync", "/get-collect?path=", "/get-shareLink?path="];
  for (const width of widths) {
    for (const url of others) {
      const label = url + " at " + width.w + " px" + (width.phone ? " (phone)" : "");
      const page = await (await contextFor(width, Boolean(width.phone))).newPage();
      watchDialogs(page, { answer: () => false });
      await page.goto(base + url, { waitUntil: "load" });
      const { bars, items, room } = await layout(page);
      const covered = items.filter((i) => bars.some((b) => overlaps(i.box, b.box))).map((i) => i.what);
      // On a phone the favourites and share pages have the file bar instead.
      const bar = (await page.$("#nv-top")) ? "the menu bar" : (await page.$(".nv-filetop")) ? "the file bar" : null;
      check(bar !== null && items.length > 0 && covered.length === 0,
            label + ": under " + bar + ", nothing covered: " + covered.slice(0, 5).join("; "));
      checkRoom(label, room, Boolean(width.phone));
      await page.close();
    }
  }

  // The narrowest window the console supports: the bar folds into its toggle.
  const narrow = await newContext(browser, 320, 640);
  const page = await narrow.newPage();
  await page.goto(base + "/user/");
  check(await page.isVisible("#nv-top .navbar-toggle"), "320 px: the menu folds into the toggle");
  const { bars, items, room } = await layout(page);
  check(items.every((i) => bars.every((b) => !overlaps(i.box, b.box))), "320 px: nothing under the bar");
  checkRoom("320 px", room);
  await shot(page, "pages-accounts-320", { fullPage: true });
  const own = await clickable(page, kControls.split(", ").map((s) => s + ":not(#nv-top *)").join(", "));
  check(own.bad.length === 0, "320 px: " + own.tried + " controls can be clicked " + own.bad.join("; "));
  const bar = await menuClickable(page);
  check(bar.bad.length === 0, "320 px: " + bar.tried + " menu entries can be clicked " + bar.bad.join("; "));
  for (const ctx of [...contexts.values(), narrow]) await ctx.close();
} catch (e) {
  fail(e);
}
await done(browser);
