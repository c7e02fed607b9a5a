// The file manager's write side in headless Chromium: the upload control
// sends three files and the page lists them after its reload, the control
// counting the 201 answers as finished uploads; a folder upload keeps its
// paths; a folder is created, renamed, moved and deleted from the page; the
// phone page uploads. Run by write_browser_test (which starts the service):
//   node write_filemgr_test.mjs <base url> <target folder> <its C: form> <scratch folder> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { checks, launch, newContext, screenshots, watchDialogs } from './browser_common.mjs';

const [base, files, folder, dir, shots] = process.argv.slice(2);
if (!shots) throw new Error('usage: write_filemgr_test.mjs <base> <folder> <C:folder> <scratch> <shots>');
fs.mkdirSync(dir, { recursive: true });
fs.mkdirSync(shots, { recursive: true });
const { check, fail, done } = checks();
const shot = screenshots(shots);

const listUrl = (p) => `${base}/file-management?path=${encodeURIComponent(p)}/`;
const browser = await launch();
try {
  const page = await (await newContext(browser, 1400, 900)).newPage();
  const answers = [];  // what each prompt/confirm answers, in order (true: accepted as it stands)
  const dialogs = watchDialogs(page, {
    record: (d) => d.type() + ':' + d.message(),
    answer: (d) => d.type() === 'alert' || (answers.shift() ?? false),
  });
  // Records the counts the upload control hands to onQueueComplete (kept in
  // sessionStorage across the page's reload).
  await page.addInitScript(() => {
    const wrap = (jq) => {
      if (!jq || !jq.fn) return;
      let plugin;
      Object.defineProperty(jq.fn, 'Huploadify', {
        configurable: true,
        get: () => plugin,
        set: (fn) => {
          plugin = function (opts) {
            if (opts && typeof opts.onQueueComplete === 'function') {
              const hook = opts.onQueueComplete;
              opts.onQueueComplete = function (r) {
                sessionStorage.setItem('queue', JSON.stringify(r));
                return hook.apply(this, arguments);
              };
            }
            return fn.apply(this, arguments);
          };
        },
      });
    };
    let current;
    Object.defineProperty(window, 'jQuery', { configurable: true, get: () => current, set: (v) => { current = v; wrap(v); } });
  });
  const uploads = [];
  page.on('response', (r) => { if (r.url().includes('/upload-')) uploads.push(r.status()); });

  // Three files through the file control; the page reloads once all are done.
  await page.goto(listUrl(folder));
  check(await page.locator('#file_upload_1-button').textContent() === '上传', 'file control button "上传"');
  check(await page.locator('#file_upload_2-button').textContent() === '上传目录', 'folder control button "上传目录"');
  check(await page.locator('#select_btn_2').getAttribute('webkitdirectory') !== null, 'folder picker selects folders');
  await shot(page, 'write-1-toolbar');
  const picks = ['alpha.txt', 'beta.txt', 'gamma 3.txt'].map((n, i) => {
    const p = path.join(dir, n);
    fs.writeFileSync(p, `content ${i}`.repeat(1000 * (i + 1)));
    return p;
  });
  const reloaded = page.waitForNavigation();
  await page.locator('#select_btn_1').setInputFiles(picks);
  await reloaded;
  await page.waitForLoadState('load');
  check(uploads.length === 3 && uploads.every((s) => s === 201), `three uploads answered 201 (${uploads})`);
  const queue = await page.evaluate(() => sessionStorage.getItem('queue'));
  check(queue === '{"uploadsSuccessful":3,"uploadsErrored":0}', `the control counted the 201 answers as successes (${queue})`);
  const names = await page.locator('#filetable tr.filerow input[name=fileName]').evaluateAll((els) => els.map((e) => e.value));
  check(['alpha.txt', 'beta.txt', 'gamma 3.txt'].every((n) => names.includes(n)), `listed after the reload: ${names}`);
  check(fs.readFileSync(path.join(files, 'beta.txt'), 'utf8') === 'content 1'.repeat(2000), 'stored bytes');
  await shot(page, 'write-2-uploaded');

  // A folder upload keeps the relative paths.
  const tree = path.join(dir, 'tree');
  fs.mkdirSync(path.join(tree, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(tree, 'top.txt'), 'top');
  fs.writeFileSync(path.join(tree, 'sub/deep.txt'), 'deep');
  const reloaded2 = page.waitForNavigation();
  await page.locator('#select_btn_2').setInputFiles(tree);
  await reloaded2;
  check(fs.existsSync(path.join(files, 'tree/sub/deep.txt')), 'folder upload stored tree/sub/deep.txt');

  // Create a folder, rename it, move it, delete it.
  const toolbarAct = async (id, answer) => {
    answers.push(answer);
    const nav = page.waitForNavigation();
    await page.click(id);
    await nav;
  };
  const rowAct = async (name, cls, ...replies) => {
    answers.push(...replies);
    const nav = page.waitForNavigation();
    await page.locator('#filetable tr.filerow', { has: page.locator(`input[name=fileName][value="${name}"]`) })
      .locator(cls).click();
    await nav;
  };
  await toolbarAct('#btn-newfolder', 'made');
  check(fs.statSync(path.join(files, 'made')).isDirectory(), 'new folder made');
  check(dialogs.includes('alert:success'), 'create-folder answered success');
  await toolbarAct('#btn-newfile', 'note.txt');
  check(fs.existsSync(path.join(files, 'note.txt')), 'new file made');
  await shot(page, 'write-3-created');
  await rowAct('made', '.act-rename', 'renamed');
  check(fs.existsSync(path.join(files, 'renamed')) && !fs.existsSync(path.join(files, 'made')), 'renamed');
  await rowAct('note.txt', '.act-move', './renamed');
  check(fs.existsSync(path.join(files, 'renamed/note.txt')), 'moved into the renamed folder');
  dialogs.length = 0;
  await rowAct('alpha.txt', '.act-move', 'nowhere');
  check(dialogs.includes('alert:目的目录格式有误,以./或../开头'), 'a move target without ./ is refused in the page');
  await rowAct('renamed', '.act-delete', true);
  check(!fs.existsSync(path.join(files, 'renamed')), 'deleted with its content');
  await shot(page, 'write-4-after-delete');

  // The phone page: its upload control and its write actions.
  const phone = await (await newContext(browser, 800, 1200, false, {
    userAgent: 'Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36',
  })).newPage();
  watchDialogs(phone);
  await phone.goto(`${base}/file-management?path=${encodeURIComponent(folder)}`);
  check(await phone.locator('#mobileupload .uploadify-button').textContent() === '上传', 'phone upload control');
  const p3 = path.join(dir, 'phone.txt');
  fs.writeFileSync(p3, 'from the phone');
  const reloaded3 = phone.waitForNavigation();
  await phone.locator('#mobileupload input[type=file]').setInputFiles(p3);
  await reloaded3;
  check(fs.readFileSync(path.join(files, 'phone.txt'), 'utf8') === 'from the phone', 'phone upload stored');
  await shot(phone, 'write-5-phone');
} catch (e) {
  fail(e);
}
await done(browser);
