// The phone file list's write actions for file.js (window.FileWrite): new
// file and folder, delete, rename, move and the touch upload control. Loaded
// before file.js, which looks for these actions when it binds its bars and
// menus; the requests go through file.js's helpers (window.FileMobile) at
// call time. Item paths travel percent-encoded (the handlers restore them),
// the current folder as it is.
(function ($) {
  "use strict";
  var enc = encodeURIComponent;

  function M() { return window.FileMobile; }

  function create(route, question, initial, folder) {
    var name = prompt(question, initial);
    if (name === null || name === "") { location.reload(); return; }
    M().request("POST", route, "path=" + enc(folder + "/" + name), function (r) {
      alert(r.errMsg);
      if (r.errCode === 0) location.reload();
    });
  }

  window.FileWrite = {
    newfile: function (item, folder) { create("/create-file", "请输入文件名字", ".txt", folder); },
    newfolder: function (item, folder) { create("/create-folder", "请输入文件夹名字", "", folder); },
    rename: function (item) {
      if (!item) return;
      var renamed = prompt("请输入重命名的名称", item.getAttribute("data-name"));
      if (renamed === null || renamed === "") { location.reload(); return; }
      M().request("POST", "/rename-object",
                  "path=" + enc(enc(item.getAttribute("data-path"))) + "&rename=" + enc(renamed), function (r) {
        alert(r.errMsg);
        location.reload();
      });
    },
    move: function (item, folder) {
      if (!item) return;
      var name = item.getAttribute("data-name");
      var dest = prompt("移动文件" + name + "(输入当前相对目录,以./或../开头)", "");
      if (dest === null) { location.reload(); return; }
      if (dest === "") { alert("目的目录为空"); location.reload(); return; }
      if (dest.indexOf("./") !== 0 && dest.indexOf("../") !== 0) {
        alert("目的目录格式有误,以./或../开头");
        location.reload();
        return;
      }
      M().request("POST", "/move-object",
                  "path=" + enc(folder) + "&destPath=" + enc(dest) + "&name=" + enc(name), function (r) {
        alert(r.errMsg);
        location.reload();
      });
    },
    "delete": function (item) {
      if (!item) return;
      var name = item.getAttribute("data-name");
      if (!confirm("确认要删除？" + "(" + name + ")")) { location.reload(); return; }
      M().request("DELETE", "/delete-object?path=" + enc(item.getAttribute("data-path")), "", function (r) {
        alert(r.errMsg);
        if (r.errCode === 0) location.reload();
      });
    },
    upload: function () {}  // the control itself, made below
  };

  $(function () {
    var slot = document.getElementById("mobileupload");
    var holder = document.getElementById("topuploadfile");
    if (!slot || !holder) return;
    $(slot).HuploadifyMobile({
      auto: true,
      multi: true,
      fileTypeExts: "*.*",
      uploader: "/upload-file",
      formData: { path: holder.value },
      fileSizeLimit: 6000000,
      showUploadedPercent: true,
      showUploadedSize: true,
      removeTimeout: 1000,
      removeCompleted: false,
      buttonText: "上传",
      onInit: function () { console.log("初始化"); },
      onSelect: function (file) { console.log(file.name + "加入上传队列"); },
      onUploadStart: function (file) { console.log(file.name + "开始上传"); },
      onUploadComplete: function (file) { M().alertmess(file.name + "上传完成"); },
      onCancel: function (file) { M().alertmess(file.name + "删除成功"); },
      onQueueComplete: function () {
        console.log("文件全部上传完成");
        location.reload();
      }
    });
  });
})(jQuery);
