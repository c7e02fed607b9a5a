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

  // The rows.
  Array.prototype.forEach.call(table.querySelectorAll("tr.filerow"), function (row) {
    var path = rowField(row, "completePath");
    var name = rowField(row, "fileName");
    var isDir = row.getAttribute("data-dir") === "1";
    var isTxt = row.getAttribute("data-txt") === "1";
    Array.prototype.forEach.call(row.querySelectorAll("a.openlink"), function (a) {
      if (isDir) {
        a.href = listUrl(path);
      } else {
        a.href = isTxt ? "/open-text?path=" + enc(path) : "/open-file/" + enc(name) + "?path=" + enc(path);
        a.target = "_blank";
      }
    });
    var prev = row.querySelector("a.prevlink");
    if (prev) prev.href = listUrl(prev.getAttribute("data-path"));
    row.querySelector(".act-collect").onclick = function () { addCollect(path); };
    row.querySelector(".act-share").onclick = function () { addShare(path); };
    row.querySelector(".act-download").onclick = function () {
      if (isDir) downloadFolder(path);
      else location.href = "/download-file?path=" + enc(path);
    };
  });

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
