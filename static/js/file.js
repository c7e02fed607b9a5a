// The phone file list: tiles, one current item, bottom bars and context
// menus. The write actions (newfile, newfolder, delete, rename, move,
// upload) come from window.FileWrite when the page provides them; their
// controls stay hidden otherwise.
(function () {
  "use strict";
  var enc = encodeURIComponent;
  var current = null;
  var clickOnItem = false;
  var bars = { main: document.getElementById("mainmenu"), file: document.getElementById("filemenu"),
               folder: document.getElementById("foldermenu") };
  var menus = ["folder-menu", "file-menu", "globel-menu"].map(function (id) { return document.getElementById(id); });
  var writeActs = { newfile: 1, newfolder: 1, "delete": 1, rename: 1, move: 1, upload: 1 };
  var banner = NvFile.banner(document.getElementById("alertmess"), 3000);
  function alertmessSecond(text, ms) { banner.show(text, ms); }
  function alertmess(text) { banner.show(text); }
  var request = NvFile.request;
  function currentFolder() {
    var h = document.getElementById("topuploadfile");
    return h ? h.value : "";
  }
  function showBar(which) {
    for (var k in bars) if (bars[k]) bars[k].style.display = k === which ? "flex" : "none";
  }
  function hideMenus() { menus.forEach(function (m) { if (m) m.style.display = "none"; }); }
  function showMenu(menu, e) {
    hideMenus();
    menu.style.left = e.clientX + "px";
    menu.style.top = (e.clientY + (window.pageYOffset || document.documentElement.scrollTop)) + "px";
    menu.style.display = "block";
  }

  function openItem(item) {
    var path = item.getAttribute("data-path");
    var kind = item.getAttribute("data-kind");
    if (kind === "folder") { location.href = "/file-management?path=" + enc(path); return; }
    if (kind === "text") { window.open("/open-text?path=" + enc(path)); return; }
    var name = path.substring(path.lastIndexOf("/") + 1);
    window.open("/open-file/" + name + "?path=" + enc(path));
  }
  function download(item) {
    // The path goes encoded as a field value and then once more for the address.
    location.href = "/download-file?path=" + enc(enc(item.getAttribute("data-path")));
  }

  var actions = {
    open: function (item) { openItem(item); },
    download: function (item, fromBar) { download(item); if (fromBar) setTimeout(function () { location.reload(); }, 500); },
    collect: function (item) {
      request("POST", "/add-collect", "path=" + enc(enc(item.getAttribute("data-path"))), function (r) {
        if (r.errCode === 0) { alert("收藏成功，请查看收藏夹"); location.reload(); } else alert("收藏失败(" + r.errMsg + ")");
      });
    },
    share: function (item) {
      request("POST", "/add-shareLink", "path=" + enc(enc(item.getAttribute("data-path"))), function (r) {
        if (r.errCode === 0) { alert("分享成功，请查看分享夹"); location.reload(); } else alert("分享失败(" + r.errMsg + ")");
      });
    },
    up: function () {
      var folder = currentFolder();
      var parent = folder.substring(0, folder.lastIndexOf("/"));
      location.href = "/file-management?path=" + enc(parent === "" ? "/" : parent);
    },
    refresh: function () { location.reload(); },
    root: function () { location.href = "/file-management"; },
    home: function () { location.href = "/"; }
  };

  function run(act, fromBar) {
    if (writeActs[act]) {
      if (window.FileWrite && window.FileWrite[act]) window.FileWrite[act](current, currentFolder());
      return;
    }
    var needsItem = act === "open" || act === "download" || act === "collect" || act === "share";
    if (needsItem && !current) return;
    actions[act](current, fromBar);
  }

  // Write controls without a provider stay hidden.
  Array.prototype.forEach.call(document.querySelectorAll("[data-act]"), function (el) {
    var act = el.getAttribute("data-act");
    if (writeActs[act] && !(window.FileWrite && window.FileWrite[act])) el.style.display = "none";
    if (act === "upload") return;
    el.addEventListener("click", function (e) {
      e.stopPropagation();
      hideMenus();
      run(act, el.tagName === "BUTTON");
    });
  });

  Array.prototype.forEach.call(document.querySelectorAll("#pathline a.steplink"), function (a) {
    a.href = "/file-management?path=" + enc(a.getAttribute("data-path"));
  });

  Array.prototype.forEach.call(document.querySelectorAll("#tiles .item"), function (item) {
    var folder = item.getAttribute("data-kind") === "folder";
    function makeCurrent() {
      current = item;
      document.getElementById("fileinfo").textContent = item.getAttribute("data-details");
      showBar(folder ? "folder" : "file");
    }
    item.addEventListener("mouseenter", makeCurrent);
    item.addEventListener("touchstart", makeCurrent);
    item.addEventListener("contextmenu", function (e) {
      e.preventDefault();
      e.stopPropagation();
      makeCurrent();
      showMenu(document.getElementById(folder ? "folder-menu" : "file-menu"), e);
    });
    item.addEventListener("click", function () { clickOnItem = true; makeCurrent(); });
    item.addEventListener("dblclick", function () { openItem(item); });
  });

  document.addEventListener("contextmenu", function (e) {
    e.preventDefault();
    showMenu(document.getElementById("globel-menu"), e);
  });
  document.addEventListener("click", function () {
    hideMenus();
    if (!clickOnItem) showBar("main");
    clickOnItem = false;
  });

  showBar("main");
  window.FileMobile = { request: request, alertmess: alertmess, alertmessSecond: alertmessSecond,
                        currentFolder: currentFolder, current: function () { return current; } };
  window.alertmess = alertmess;
  window.alertmessSecond = alertmessSecond;
})();
