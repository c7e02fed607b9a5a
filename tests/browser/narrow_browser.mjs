// The local-file and share-link pages in a narrow desktop window (800 px)
// and on a phone (390 px): every control of the page shows its value (a
// drop-down its chosen entry whole, a field at least the start of its text,
// a button its label) and the centre of every control can be tapped where
// the page first shows it, without scrolling sideways (inside the window,
// and the control itself is what lies there). One screenshot per page and
// width. Usage:
//   node narrow_browser.mjs <base url> <screenshot dir>
// The browser is the loopback administrator; the service holds at least
// one account row and one share link. Prints each check and exits 1 on any
// failure.
import { checks, launch, newContext, screenshots } from "./browser_common.mjs";

const [base, shots] = process.argv.slice(2);
const shot = screenshots(shots);
const { check, fail, done } = checks();

const pages = [
  { name: "localfile", url: "/localFile", title: "文件设置", rows: "#usertable tr.userrow" },
  { name: "sharelink", url: "/get-shareLink/", title: "分享夹", rows: "#share-table tr.share-row" },
];
const widths = [
  { w: 800, h: 900 },
  { w: 390, h: 844, phone: true },
];

// Every visible control of the page's own content (not the menu bar) with
// what it shows and what lies at its centre.
function inspect() {
  const ctx = document.createElement("canvas").getContext("2d");
  const textWidth = (el, text) => {
    ctx.font = getComputedStyle(el).font;
    return ctx.measureText(text).width;
  };
  const describe = (el) => !el ? "nothing" : el.tagName.toLowerCase() + (el.name ? "[name=" + el.name + "]" : "") +
      " '" + (el.tagName === "SELECT" ? (el.selectedOptions[0] || {}).text : (el.value || el.textContent || "")).trim().slice(0, 20) + "'";
  // Sideways scrolling is what the page must not need.
  window.scrollTo(0, window.scrollY);
  for (const el of document.querySelectorAll("body *")) el.scrollLeft = 0;
  const out = [];
  const controls = document.querySelectorAll("table button, table select, table input:not([type=hidden]), table a[href]");
  for (const el of controls) {
    if (el.closest("nav")) continue;
    let r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === "hidden") continue;
    window.scrollBy(0, r.top + r.height / 2 - window.innerHeight / 2);
    r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    // A link that wraps is tapped on its first line.
    const first = el.tagName === "A" ? el.getClientRects()[0] || r : r;
    const cx = first.left + first.width / 2, cy = first.top + first.height / 2;
    const vw = document.documentElement.clientWidth;
    // The part of the page that shows: the window, less what scrolling boxes clip.
    let left = 0, right = vw;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === "visible") continue;
      const box = a.getBoundingClientRect();
      left = Math.max(left, box.left + a.clientLeft);
      right = Math.min(right, box.left + a.clientLeft + a.clientWidth);
    }
    const whole = first.left >= left - 0.5 && first.right <= right + 0.5;
    const hit = document.elementFromPoint(cx, cy);
    const tappable = cx >= 0 && cx <= vw && hit !== null && (hit === el || el.contains(hit));
    let need = 0, have = 0;
    if (el.tagName === "SELECT") {
      // As wide as the chosen entry needs: the same drop-down holding only it, at its own width.
      const probe = el.cloneNode(false);
      probe.appendChild(new Option((el.selectedOptions[0] || {}).text || ""));
      Object.assign(probe.style, { width: "auto", minWidth: "0", position: "absolute", visibility: "hidden" });
      document.body.appendChild(probe);
      need = probe.getBoundingClientRect().width;
      probe.remove();
      have = r.width;
    } else if (el.tagName === "INPUT") {
      const padding = parseFloat(st.paddingLeft) + parseFloat(st.paddingRight);
      need = Math.min(textWidth(el, el.value || el.placeholder || ""), 3 * parseFloat(st.fontSize));
      have = el.clientWidth - padding;
    } else if (el.tagName === "BUTTON") {
      need = el.scrollWidth;
      have = el.clientWidth;
    }
    out.push({ what: describe(el), tappable, whole, visible: have + 1 >= need, need: Math.round(need), have: Math.round(have),
               cx: Math.round(cx), vw, hit: describe(hit) });
  }
  window.scrollTo(0, 0);
  return out;
}

const browser = await launch();
try {
  for (const { w, h, phone } of widths) {
    const ctx = await newContext(browser, w, h, phone);
    const page = await ctx.newPage();
    for (const p of pages) {
      const where = p.name + " at " + w + (phone ? " (phone)" : "");
      await page.goto(base + p.url);
      check((await page.title()) === p.title, where + ": title " + (await page.title()));
      check((await page.locator(p.rows).count()) > 0, where + ": has rows to look at");
      await shot(page, "narrow_" + p.name + "_" + w, { fullPage: true });
      const controls = await page.evaluate(inspect);
      check(controls.length > 0, where + ": " + controls.length + " controls");
      for (const c of controls) {
        check(c.visible, where + ": " + c.what + " shows its value (" + c.have + " of " + c.need + " px)");
        check(c.whole, where + ": " + c.what + " lies whole in the page (x " + c.cx + " of " + c.vw + ")");
        check(c.tappable, where + ": " + c.what + " centre tappable (x " + c.cx + " of " + c.vw + ", " + c.hit + " there)");
      }
    }
    await ctx.close();
  }
} catch (e) {
  fail(e);
}
await done(browser);
