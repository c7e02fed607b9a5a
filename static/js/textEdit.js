// The text editor: a read-only view with 编辑, an edit view with 保存 and
// 取消, and an autosave every 30 seconds while editable.
(function () {
  "use strict";
  var kAutosaveMs = 30000;
  var kBannerMs = 2000;
  var area = document.getElementById("textarea");
  var path = document.getElementById("currentpath").value;
  var viewUrl = "/open-text?path=" + encodeURIComponent(path);

  var banner = NvFile.banner(document.getElementById("alertmess"), kBannerMs);
  function save(done) {
    NvFile.request("POST", "/save-text", NvFile.form({ path: path, content: area.value }), done);
  }
  // The text area grows with its content; the page follows the caret.
  function grow() {
    var before = area.offsetHeight;
    area.style.height = "18px";
    area.style.height = Math.max(18, area.scrollHeight) + "px";
    var grown = area.offsetHeight - before;
    if (grown > 0) window.scrollBy(0, grown);
  }
  ["input", "focus", "propertychange"].forEach(function (ev) { area.addEventListener(ev, grow); });
  grow();

  var edit = document.getElementById("btn-edit");
  if (edit) edit.onclick = function (e) { e.preventDefault(); location.href = viewUrl + "&edit=1"; };
  var cancel = document.getElementById("btn-cancel");
  if (cancel) cancel.onclick = function (e) { e.preventDefault(); location.href = viewUrl; };
  var saveBtn = document.getElementById("btn-save");
  if (saveBtn) saveBtn.onclick = function (e) {
    e.preventDefault();
    if (area.value === "") { alert("内容为空"); return; }
    if (path === "") { alert("当前路径为空"); return; }
    save(function (r) {
      alert(r.errMsg);
      if (r.errCode === 0) location.href = viewUrl;
    });
  };
  setInterval(function () {
    if (document.getElementById("readonly").value !== "false") return;
    if (area.value === "" || path === "") return;
    save(function (r) { banner.show(r.errCode === 0 ? "自动保存成功" : "自动保存失败" + r.errMsg); });
  }, kAutosaveMs);
})();
