// The desktop file list's write controls: new file and new folder, the file
// and folder upload controls in the toolbar, and delete, rename and move on
// the rows (their icons come with the rows that offer them, from
// fileList.js; their clicks are taken here, at the table). Loaded after
// fileList.js, whose helpers (window.FileList) it uses; the upload controls
// run on jQuery 1.8.3 like the rest of the page.
(function ($) {
  "use strict";
  var F = window.FileList;
  if (!F) return;
  var enc = encodeURIComponent;

  function makeButton(text, id) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "btn btn-default btn-sm";
    b.id = id;
    b.textContent = text;
    return b;
  }

  // "新建文件" / "新建目录": a prompt, then the post; an empty or cancelled
  // answer only reloads.
  function create(route, question, initial) {
    var name = prompt(question, initial);
    if (name === null || name === "") { location.reload(); return; }
    F.request("POST", route, { path: F.currentFolder() + "/" + name }, function (r) {
      alert(r.errMsg);
      if (r.errCode === 0) location.reload();
    });
  }

  function uploadOptions(uploader, buttonText) {
    return {
      auto: true,
      multi: true,
      fileTypeExts: "*.*",
      uploader: uploader,
      formData: { path: F.currentFolder() },
      fileSizeLimit: 6000000,
      showUploadedPercent: true,
      showUploadedSize: true,
      removeTimeout: 1000,
      removeCompleted: false,
      buttonText: buttonText,
      onInit: function () { console.log("初始化"); },
      onSelect: function (file) { console.log(file.name + "加入上传队列"); },
      onUploadStart: function (file) { console.log(file.name + "开始上传"); },
      onUploadComplete: function (file) { F.alertmess(file.name + "上传完成"); },
      onCancel: function (file) { F.alertmess(file.name + "删除成功"); },
      onClearQueue: function (count) { console.log("有" + count + "个文件被删除了"); },
      onDestroy: function () { console.log("destroyed!"); },
      onQueueComplete: function () {
        console.log("文件全部上传完成");
        location.reload();
      }
    };
  }

  var tools = document.getElementById("writetools");
  if (tools) {
    var newFile = makeButton("新建文件", "btn-newfile");
    var newFolder = makeButton("新建目录", "btn-newfolder");
    newFile.onclick = function () { create("/create-file", "请输入文件名字", ".txt"); };
    newFolder.onclick = function () { create("/create-folder", "请输入文件夹名字", ""); };
    tools.appendChild(newFile);
    tools.appendChild(document.createTextNode(" "));
    tools.appendChild(newFolder);
    // The two upload controls follow the favourite and share buttons.
    var after = document.getElementById("btn-share") || tools;
    var fileHolder = $('<span id="uploadfile-control" class="uploadcontrol"></span>');
    var folderHolder = $('<span id="uploadfolder-control" class="uploadcontrol"></span>');
    $(after).after(folderHolder).after(fileHolder);
    fileHolder.Huploadify(uploadOptions("/upload-file", "上传"));
    folderHolder.HuploadifyMuti(uploadOptions("/upload-folder", "上传目录"));
  }

  var actions = {
    "act-delete": function (row) {
      var name = F.rowField(row, "fileName");
      if (!name) { alert("fileName不能为空"); return; }
      if (!confirm("确认要删除？" + "(" + name + ")")) { location.reload(); return; }
      var path = F.rowField(row, "completePath");
      if (!path) { alert("path不能为空"); return; }
      F.request("DELETE", "/delete-object?path=" + enc(path), {}, function (r) {
        alert(r.errMsg);
        if (r.errCode === 0) location.reload();
      });
    },

    "act-rename": function (row) {
      var name = F.rowField(row, "fileName");
      if (!name) { alert("fileName不能为空"); return; }
      var renamed = prompt("请输入重命名的名称", name);
      if (renamed === null || renamed === "") { location.reload(); return; }
      var path = F.rowField(row, "completePath");
      if (!path) { alert("path不能为空"); return; }
      F.request("POST", "/rename-object", { path: path, rename: renamed }, function (r) {
        alert(r.errMsg);
        location.reload();
      });
    },

    "act-move": function (row) {
      var name = F.rowField(row, "fileName");
      if (!name) { alert("Name不能为空"); return; }
      // A search hit moves from the folder that holds it.
      var prev = row.querySelector("a.prevlink");
      var folder = prev ? prev.getAttribute("data-path") : F.currentFolder();
      var dest = prompt("移动文件" + name + "(输入当前相对目录,以./或../开头)", "");
      if (dest === null) { location.reload(); return; }
      if (dest === "") { alert("目的目录为空"); location.reload(); return; }
      if (dest.indexOf("./") !== 0 && dest.indexOf("../") !== 0) {
        alert("目的目录格式有误,以./或../开头");
        location.reload();
        return;
      }
      if (!F.rowField(row, "completePath")) { alert("path不能为空"); return; }
      F.request("POST", "/move-object", { path: folder, destPath: dest, name: name }, function (r) {
        alert(r.errMsg);
        location.reload();
      });
    }
  };
  document.getElementById("filetable").addEventListener("click", function (e) {
    var el = e.target;
    if (!el || !el.classList || !el.closest(".writeactions")) return;
    var row = el.closest("tr.filerow");
    for (var cls in actions) {
      if (row && el.classList.contains(cls)) { actions[cls](row); return; }
    }
  });
})(jQuery);
