// The file manager's write side in headless Chromium: the upload control
// sends three files and the page lists them after its reload; a folder is
// created, renamed, moved and deleted from the page. Runs a copy of the real
// binary; the page is driven as the loopback administrator. Screenshots go to
// $NV_SCREENSHOT_DIR (default: the test's folder, kept when that is set).
//   node write_filemgr_test.mjs   (env NV_BINARY, NV_SOURCE_DIR)
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const source = process.env.NV_SOURCE_DIR;
const binary = process.env.NV_BINARY;
if (!source || !binary) throw new Error('NV_SOURCE_DIR and NV_BINARY must be set');
const require = createRequire(path.join(source, 'package.json'));
const { chromium } = require('playwright-core');

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

let failures = 0, passes = 0;
function check(cond, what) {
  if (cond) { passes++; console.log(`ok   ${what}`); } else { failures++; console.log(`FAIL ${what}`); }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nvwrite-browser-'));
const shots = process.env.NV_SCREENSHOT_DIR || path.join(dir, 'shots');
fs.mkdirSync(shots, { recursive: true });
fs.mkdirSync(path.join(dir, 'svc/conf'), { recursive: true });
const files = path.join(dir, 'files');
fs.mkdirSync(path.join(files, 'target'), { recursive: true });
fs.copyFileSync(binary, path.join(dir, 'svc/norvane-service'));
fs.chmodSync(path.join(dir, 'svc/norvane-service'), 0o755);
const port = await freePort();
const cfg = {
  admin: { webPort: port, loAuthLogin: true, FileSwitch: true },
  nvs: { port: await freePort() },
  log: { ouput: 'console', level: 'info' },
  proxy: { port: await freePort(), switch: false },
  socks5: { port: await freePort(), switch: false },
  dav: { port: await freePort(), flag: false },
  BRServer: { port: await freePort(), status: false },
  p2pServer: { serverListenPort: await freePort(), serverStatus: false },
};
fs.writeFileSync(path.join(dir, 'svc/conf/norvane.cfg'), JSON.stringify(cfg, null, 2));
const out = fs.openSync(path.join(dir, 'svc/stdout.txt'), 'w');
const svc = spawn('./norvane-service', [], { cwd: path.join(dir, 'svc'), stdio: ['ignore', out, out] });

async function waitPort() {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the service did not open its port');
}

const base = `http://127.0.0.1:${port}`;
const folder = 'C:' + files;
const listUrl = (p) => `${base}/file-management?path=${encodeURIComponent(p)}/`;
let browser;
try {
  await waitPort();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const answers = [];  // what each prompt/confirm answers, in order
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.type() + ':' + d.message());
    if (d.type() === 'alert') return d.accept();
    const a = answers.shift();
    return a === undefined ? d.dismiss() : d.accept(a);
  });
  const uploads = [];
  page.on('response', (r) => { if (r.url().includes('/upload-')) uploads.push(r.status()); });

  // Three files through the file control; the page reloads once all are done.
  await page.goto(listUrl(folder + '/target'));
  check(await page.locator('#file_upload_1-button').textContent() === '上传', 'file control button "上传"');
  check(await page.locator('#file_upload_2-button').textContent() === '上传目录', 'folder control button "上传目录"');
  check(await page.locator('#select_btn_2').getAttribute('webkitdirectory') !== null, 'folder picker selects folders');
  await page.screenshot({ path: path.join(shots, 'write-1-toolbar.png') });
  const picks = ['alpha.txt', 'beta.txt', 'gamma 3.txt'].map((n, i) => {
    const p = path.join(dir, n);
    fs.writeFileSync(p, `content ${i}`.repeat(1000 * (i + 1)));
    return p;
  });
  const reloaded = page.waitForNavigation({ timeout: 20000 });
  await page.locator('#select_btn_1').setInputFiles(picks);
  await reloaded;
  await page.waitForLoadState('load');
  check(uploads.length === 3 && uploads.every((s) => s === 201), `three uploads answered 201 (${uploads})`);
  const names = await page.locator('#filetable tr.filerow input[name=fileName]').evaluateAll((els) => els.map((e) => e.value));
  check(['alpha.txt', 'beta.txt', 'gamma 3.txt'].every((n) => names.includes(n)), `listed after the reload: ${names}`);
  check(fs.readFileSync(path.join(files, 'target/beta.txt'), 'utf8') === 'content 1'.repeat(2000), 'stored bytes');
  await page.screenshot({ path: path.join(shots, 'write-2-uploaded.png') });

  // A folder upload keeps the relative paths.
  const tree = path.join(dir, 'tree');
  fs.mkdirSync(path.join(tree, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(tree, 'top.txt'), 'top');
  fs.writeFileSync(path.join(tree, 'sub/deep.txt'), 'deep');
  const reloaded2 = page.waitForNavigation({ timeout: 20000 });
  await page.locator('#select_btn_2').setInputFiles(tree);
  await reloaded2;
  check(fs.existsSync(path.join(files, 'target/tree/sub/deep.txt')), 'folder upload stored tree/sub/deep.txt');

  // Create a folder, rename it, move it, delete it.
  const toolbarAct = async (id, answer) => {
    answers.push(answer);
    const nav = page.waitForNavigation({ timeout: 10000 });
    await page.click(id);
    await nav;
  };
  const rowAct = async (name, cls, ...replies) => {
    answers.push(...replies);
    const nav = page.waitForNavigation({ timeout: 10000 });
    await page.locator('#filetable tr.filerow', { has: page.locator(`input[name=fileName][value="${name}"]`) })
      .locator(cls).click();
    await nav;
  };
  await toolbarAct('#btn-newfolder', 'made');
  check(fs.statSync(path.join(files, 'target/made')).isDirectory(), 'new folder made');
  check(dialogs.includes('alert:success'), 'create-folder answered success');
  await toolbarAct('#btn-newfile', 'note.txt');
  check(fs.existsSync(path.join(files, 'target/note.txt')), 'new file made');
  await page.screenshot({ path: path.join(shots, 'write-3-created.png') });
  await rowAct('made', '.act-rename', 'renamed');
  check(fs.existsSync(path.join(files, 'target/renamed')) && !fs.existsSync(path.join(files, 'target/made')), 'renamed');
  await rowAct('note.txt', '.act-move', './renamed');
  check(fs.existsSync(path.join(files, 'target/renamed/note.txt')), 'moved into the renamed folder');
  dialogs.length = 0;
  await rowAct('alpha.txt', '.act-move', 'nowhere');
  check(dialogs.includes('alert:目的目录格式有误,以./或../开头'), 'a move target without ./ is refused in the page');
  await rowAct('renamed', '.act-delete', true);
  check(!fs.existsSync(path.join(files, 'target/renamed')), 'deleted with its content');
  await page.screenshot({ path: path.join(shots, 'write-4-after-delete.png') });

  // The phone page: its upload control and its write actions.
  const phone = await browser.newPage({
    viewport: { width: 800, height: 1200 },
    userAgent: 'Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36',
  });
  phone.on('dialog', (d) => d.accept());
  await phone.goto(`${base}/file-management?path=${encodeURIComponent(folder + '/target')}`);
  check(await phone.locator('#mobileupload .uploadify-button').textContent() === '上传', 'phone upload control');
  const p3 = path.join(dir, 'phone.txt');
  fs.writeFileSync(p3, 'from the phone');
  const reloaded3 = phone.waitForNavigation({ timeout: 20000 });
  await phone.locator('#mobileupload input[type=file]').setInputFiles(p3);
  await reloaded3;
  check(fs.readFileSync(path.join(files, 'target/phone.txt'), 'utf8') === 'from the phone', 'phone upload stored');
  await phone.screenshot({ path: path.join(shots, 'write-5-phone.png') });
} catch (e) {
  failures++;
  console.log('FAIL ' + (e && e.stack || e));
} finally {
  if (browser) await browser.close();
  svc.kill('SIGKILL');
  if (!process.env.NV_SCREENSHOT_DIR) fs.rmSync(dir, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
