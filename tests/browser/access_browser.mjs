// A browser on the console's machine, beside pages of another origin that try
// to act through it: a form on another port of 127.0.0.1 posts to an
// administrator route while the loopback login is on, and a form on another
// port of 127.0.0.2 does the same while the browser holds an administrator's
// session there. Both are refused; the same browser's own console pages keep
// working with their session. A link on another site to a GET that changes
// something (logout) is refused too, and no page script can read the
// session cookie. Usage:
//   node access_browser.mjs <console url on 127.0.0.1> <console url on 127.0.0.2> <admin password> <screenshot dir>
// Prints each check and exits 1 on any failure.
import http from "http";
import crypto from "crypto";
import { checks, launch, login, newContext, screenshots } from "./browser_common.mjs";

const [loopBase, base, adminPassword, shots] = process.argv.slice(2);
const shot = screenshots(shots);
const { check, fail, done } = checks();
const md5 = (s) => crypto.createHash("md5").update(s).digest("hex");

// The other origin: a page whose form posts itself to the console at once.
const attacker = http.createServer((req, res) => {
  const u = new URL(req.url, "http://attacker");
  const esc = (s) => String(s).replace(/[&"<>]/g, (c) => `&#${c.charCodeAt(0)};`);
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  if (u.pathname === "/link") {
    res.end(`<!doctype html><title>elsewhere</title>
<a id="go" href="${esc(u.searchParams.get("target"))}">a link</a>`);
    return;
  }
  res.end(`<!doctype html><title>elsewhere</title>
<form method="POST" action="${esc(u.searchParams.get("target"))}/add-userinfo">
<input name="username" value="${esc(u.searchParams.get("user"))}"><input name="password" value="${md5("x")}">
<input name="isAdmin" value="yes"></form><script>document.forms[0].submit()</script>`);
});
await new Promise((r) => attacker.listen(0, "0.0.0.0", r));
const port = attacker.address().port;

const browser = await launch();

async function attack(page, host, target, user) {
  const landed = page.waitForURL(target + "/add-userinfo", { timeout: 60000 }).then(() => true).catch(() => false);
  await page.goto(`http://${host}:${port}/attack?target=${encodeURIComponent(target)}&user=${user}`);
  check(await landed, user + ": the form went to the console");
  const text = (await page.textContent("body")).trim();
  check(text === '{"errCode":1,"errMsg":"cross-origin request refused"}', user + ": refused: " + text);
}

try {
  const ctx = await newContext(browser, 1280, 800);
  const page = await ctx.newPage();

  // 1. The loopback login: the console at 127.0.0.1 lets this browser in as
  // "nologin", but not for a page of another origin.
  await page.goto(loopBase + "/");
  check((await page.title()) !== "登陆", "the loopback browser is logged in at " + loopBase);
  await attack(page, "127.0.0.1", loopBase, "mallory");

  // 2. A session: the console at 127.0.0.2 needs a login.
  await page.goto(base + "/");
  check((await page.title()) === "登陆", "login page at " + base);
  await login(page, "admin", adminPassword);
  check(!(await page.$("#password")), "logged in at " + base);
  // The console's own pages change things with that session as before.
  const added = await page.evaluate(async (pw) => {
    const r = await fetch("/add-userinfo", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "username=friend&password=" + pw + "&isAdmin=no",
    });
    return r.text();
  }, md5("friend123"));
  check(added === '{"errCode":0,"errMsg":"success"}', "the console's page adds an account: " + added);
  // A page on another port of the same host: the browser sends the session
  // cookie along (same site), and the console refuses.
  await attack(page, "127.0.0.2", base, "mallory2");
  await shot(page, "access-refused");

  await page.goto(base + "/user/api");
  const users = JSON.parse(await page.textContent("body"));
  const names = (users.user || []).map((u) => u.Username);
  check(users.errCode === 0, "the session survives the refusal: " + users.errCode);
  check(names.includes("friend") && !names.includes("mallory") && !names.includes("mallory2"),
        "accounts: " + JSON.stringify(names));
  await page.goto(base + "/user/");
  check((await page.title()) !== "登陆", "the user page still opens with the session");
  check(!(await page.evaluate(() => document.cookie)).includes("mySession"), "the page's script cannot read the session cookie");

  // 3. A link on another site to a GET that logs out: the navigation
  // carries the cookie (SameSite=Lax) but is refused; the session stays.
  await page.goto(`http://127.0.0.3:${port}/link?target=${encodeURIComponent(base + "/logout/api")}`);
  await Promise.all([page.waitForURL(base + "/logout/api", { timeout: 60000 }).catch(() => {}), page.click("#go")]);
  const out = (await page.textContent("body")).trim();
  check(out === '{"errCode":1,"errMsg":"cross-origin request refused"}', "a link from another site to logout: " + out);
  await page.goto(base + "/get-sysInfo");
  check(JSON.parse(await page.textContent("body")).username === "admin", "the session survives the link");
  // The console's own logout link still logs out.
  await page.goto(base + "/user/");
  await page.evaluate(() => { location.href = "/logout/api"; });
  await page.waitForURL(base + "/logout/api", { timeout: 60000 }).catch(() => {});
  check((await page.textContent("body")).includes('"errCode":0'), "the console's own logout runs");
  await shot(page, "access-users");
  await ctx.close();
} catch (e) {
  fail(e);
}
await done(browser, attacker);
