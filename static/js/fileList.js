// The desktop file list: links, sorting, search, downloads, folder archives,
// favourites and shares. The write actions (create, rename, move, delete,
// upload) hang their controls into #writetools and the rows' .writeactions
// and use the helpers of window.FileList.
(function () {
  "use strict";
  var table = document.getElementById("filetable");
  var sort = table.getAttribute("data-sort") || "0";
  var inSearch = table.getAttribute("data-search") === "1";
  var enc = encodeURIComponent;
  var banner = NvFile.banner(document.getElementById("alertmess"), 3000);
  function alertmessSecond(text, ms) { banner.show(text, ms); }
  function alertmess(text) { banner.show(text); }
  function hideBanner() { banner.hide(); }
  function request(method, url, fields, done) { NvFile.request(method, url, NvFile.form(fields), done); }

  function currentFolder() {
    var holder = document.getElementById("topuploadfile");
    return holder ? holder.value : "";
  }
  function listUrl(path, code) {
    return "/file-management?path=" + enc(path) + "/&sort=" + (code === undefined ? sort : code);
  }
  function rowField(row, name) {
    var el = row.querySelector("input[name=" + name + "]");
    return el ? el.value : "";
  }

  function addCollect(path) {
    if (!path) { alert("path不能为空"); return; }
    request("POST", "/add-collect", { path: path }, function (r) {
      if (r.errCode === 0) { alert("收藏成功，请查看收藏夹"); location.reload(); }
      else alert("收藏失败(" + r.errMsg + ")");
    });
  }
  function addShare(path) {
    if (!path) { alert("path不能为空"); return; }
    request("POST", "/add-shareLink", { path: path }, function (r) {
      if (r.errCode === 0) { alert("分享成功，请查看分享夹"); location.reload(); }
      else alert("分享失败(" + r.errMsg + ")");
    });
  }
  function downloadFolder(path) {
    alertmessSecond("打包中...", 0);
    request("POST", "/gzip-folder", { path: path }, function (r) {
      hideBanner();
      if (r.errCode !== 0) { alertmess("打包失败:" + r.errMsg); return; }
      alertmess("打包成功");
      location.href = "/download-folder?path=" + enc(r.errMsg);
    });
  }

  // The path bar and the sort headers.
  Array.prototype.forEach.call(document.querySelectorAll("#pathbar a[data-path]"), function (a) {
    a.href = listUrl(a.getAttribute("data-path"));
  });
  var shown = table.getAttribute("data-path");
  Array.prototype.forEach.call(document.querySelectorAll("a.sortlink"), function (a) {
    a.href = listUrl(shown, a.getAttribute("data-code"));
  });
  var cancel = document.getElementById("btn-cancelsearch");
  if (cancel) cancel.onclick = function () { location.href = "/file-management?path=" + enc(cancel.getAttribute("data-path")) + "/"; };
  var collect = document.getElementById("btn-collect");
  if (collect) collect.onclick = function () { addCollect(currentFolder()); };
  var share = document.getElementById("btn-share");
  if (share) share.onclick = function () { addShare(currentFolder()); };

  // The rows. Clicks on the row actions are taken at the table.
  var rowActions = {
    "act-collect": function (row, path) { addCollect(path); },
    "act-share": function (row, path) { addShare(path); },
    "act-download": function (row, path) {
      if (row.getAttribute("data-dir") === "1") downloadFolder(path);
      else location.href = "/download-file?path=" + enc(path);
    }
  };
  table.addEventListener("click", function (e) {
    var el = e.target;
    if (!el || !el.classList || !el.classList.contains("act")) return;
    var row = el.closest("tr.filerow");
    if (!row) return;
    for (var cls in rowActions) {
      if (el.classList.contains(cls)) { rowActions[cls](row, rowField(row, "completePath")); return; }
    }
  });

  // The page carries its rows as records in #filerows, each a "<" followed
  // by its fields, each ended by a '"', in a fixed order and already escaped
  // for an attribute (so no value holds a quote or a "<"). They become the
  // table's rows here: a screenful before the page is first painted, the
  // rest right after that paint, so a folder of thousands of entries shows
  // at once. A row that offers the write actions gets their three icons here
  // too; jquery.Huploadify.fileList.js answers their clicks.
  var body = table.tBodies[0];
  var source = document.getElementById("filerows");
  var text = source ? source.text : "";
  if (source) source.parentNode.removeChild(source);
  var next = text.indexOf("<");  // where the next record starts, or -1
  var kRowHeight = 45;           // px, as fileList.css sets it
  var kFirstRows = Math.ceil((window.innerHeight || 900) / kRowHeight);
  var mayWrite = table.getAttribute("data-write") === "1";
  var atTop = table.getAttribute("data-top") === "1";
  var rowFolder = table.getAttribute("data-rowfolder");
  rowFolder = rowFolder ? attr(rowFolder) + "/" : "";  // escaped like the records' values
  // A file's icon by the first of its kind letters (a folder's is "d").
  var kIcons = { t: "txt", w: "word", x: "excel", p: "ppt", f: "pdf", i: "picture", r: "rar", v: "video", m: "music" };
  var kEntities = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": "\"", "&apos;": "'" };
  function unescapeHtml(value) {
    return value.indexOf("&") < 0 ? value : value.replace(/&(amp|lt|gt|quot|apos);/g, function (m) { return kEntities[m]; });
  }
  function attr(value) {
    return value.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
  }
  function image(cls, file, title) {
    return '<img class="act ' + cls + '" src="/static/images/' + file + '" width="20" title="' + title + '" alt="' + title + '">';
  }
  var kWriteActions = image("act-delete", "trash.png", "删除") + image("act-rename", "rename.png", "重命名") +
                      image("act-move", "move.png", "移动");
  var kActions = image("act-collect", "collection.png", "收藏") + image("act-download", "download.png", "下载") +
                 image("act-share", "share.png", "分享");
  function rowHtml(record) {
    var f = record.split("\"");
    var kind = f[0].slice(1), name = f[1], path = rowFolder ? rowFolder + name : f[2], prev = f[3], size = f[4], time = f[5];
    var isDir = kind.charAt(0) === "d", isTxt = kind.indexOf("t") >= 0;
    var write = mayWrite && (!isDir || !atTop);
    var open;
    if (isDir) {
      open = ' href="' + attr(listUrl(unescapeHtml(path))) + '"';
    } else {
      var p = enc(unescapeHtml(path));
      open = ' href="' + (isTxt ? "/open-text?path=" + p : "/open-file/" + enc(unescapeHtml(name)) + "?path=" + p) +
             '" target="_blank"';
    }
    return '<tr class="filerow" data-dir="' + (isDir ? "1" : "") + '" data-txt="' + (isTxt ? "1" : "") + '"><td>' +
      '<input type="hidden" name="fileName" value="' + name + '">' +
      '<input type="hidden" name="completePath" value="' + path + '">' +
      (isDir ? '<a class="openlink"' + open + '><img src="/static/images/folder.png" width="18" alt=""></a>'
             : '<img width="22" alt="" src="/static/images/' + (kIcons[kind.charAt(0)] || "file") + '.png">') +
      '</td><td class="namecell"><a class="openlink"' + open + '>' + name + '</a></td>' +
      (inSearch ? '<td><a class="prevlink" data-path="' + prev + '" href="' + attr(listUrl(unescapeHtml(prev))) + '">' + prev + '</a></td>' : '') +
      '<td class="actions"><span class="writeactions" data-show="' + (write ? "1" : "") + '">' + (write ? kWriteActions : "") +
      '</span>' + kActions + '</td><td>' + (isDir ? "NA" : size) + '</td><td class="timecell">' + time + '</td></tr>';
  }
  // Moves the next `count` records into the table as rows.
  function insertRows(count) {
    var html = [];
    for (var i = 0; i < count && next >= 0; i++) {
      var end = text.indexOf("<", next + 1);
      html.push(rowHtml(text.slice(next, end < 0 ? text.length : end)));
      next = end;
    }
    body.insertAdjacentHTML("beforeend", html.join(""));
  }
  // The rest in one task: the browser lays out and paints the list once more,
  // not once per part, which finishes the list soonest.
  function insertRest() {
    insertRows(Infinity);
    restoreScroll();
    text = "";
  }

  // The browser puts a reloaded or revisited page back where it was scrolled
  // to before the rows that come after the first paint are in, so the page
  // keeps the place in its history entry and goes back to it itself, once
  // the list is long enough, unless the user has moved on meanwhile.
  var returnTo = history.state && history.state.nvScroll;
  if ("scrollRestoration" in history) {
    history.scrollRestoration = "manual";
    var saveTimer = null;
    var saveScroll = function () {
      clearTimeout(saveTimer);
      saveTimer = null;
      if (returnTo) return;  // not there yet: the place to go back to stays
      try { history.replaceState({ nvScroll: [window.scrollX, window.scrollY] }, ""); } catch (e) { /* too many calls */ }
    };
    window.addEventListener("scroll", function () { if (!saveTimer) saveTimer = setTimeout(saveScroll, 250); });
    window.addEventListener("pagehide", saveScroll);
  } else {
    returnTo = null;
  }
  function stopRestoring() { returnTo = null; }
  ["wheel", "touchmove", "keydown", "mousedown"].forEach(function (type) {
    window.addEventListener(type, stopRestoring, { once: true, passive: true });
  });
  function restoreScroll() {
    if (!returnTo) return;
    var room = document.documentElement.scrollHeight - window.innerHeight;
    if (next >= 0 && room < returnTo[1]) return;
    window.scrollTo(returnTo[0], returnTo[1]);
    returnTo = null;
  }

  // The rest of the rows goes in once the first screenful has been painted
  // and the menu bar's scripts have run, so that its drop-downs answer while
  // a long list is still being laid out.
  var restWaitsFor = 2;
  function ready() {
    if (--restWaitsFor === 0 && next >= 0) setTimeout(insertRest, 0);
  }

  // The menu bar's scripts: Bootstrap's drop-downs and toggle, on the later
  // jQuery it needs, and menu.js. The first paint has no use for them: they
  // load once the page's own scripts have run (still before the load event),
  // in this order, and jQuery 1.8.3, which the rest of the page runs on,
  // stays the page's jQuery.
  document.addEventListener("DOMContentLoaded", function () {
    var pageJQuery = window.jQuery;
    var scripts = ["/static/js/menu.js", "/static/js/jquery.min.js", "/static/js/bootstrap.min.js"];
    scripts.forEach(function (src, i) {
      var script = document.createElement("script");
      script.src = src;
      script.async = false;
      if (i === scripts.length - 1) {
        script.onload = function () {
          if (pageJQuery && window.jQuery !== pageJQuery) window.jQuery.noConflict(true);
          ready();
        };
        script.onerror = ready;
      }
      document.head.appendChild(script);
    });
  });

  insertRows(kFirstRows);
  restoreScroll();
  // A page in a hidden tab paints nothing and waits for no frame.
  if (document.hidden || !window.requestAnimationFrame) setTimeout(ready, 0);
  else requestAnimationFrame(function () { setTimeout(ready, 0); });

  window.FileList = {
    request: request,
    alertmess: alertmess,
    alertmessSecond: alertmessSecond,
    currentFolder: currentFolder,
    rowField: rowField,
    inSearch: inSearch
  };
  window.alertmess = alertmess;
  window.alertmessSecond = alertmessSecond;
})();
