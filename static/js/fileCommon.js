// What the file pages share: one background request whose reply is read as
// JSON (a failed request or an answer that is no JSON is reported in an
// alert), and the alertmess banner.
window.NvFile = (function () {
  "use strict";
  function request(method, url, body, done) {
    var xhr = new XMLHttpRequest();
    xhr.open(method, url, true);
    xhr.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    xhr.onload = function () {
      var reply = null;
      try { reply = JSON.parse(xhr.responseText); } catch (e) { reply = null; }
      if (xhr.status !== 200 || reply === null || typeof reply !== "object") {
        alert("请求失败(" + xhr.status + ")");
        return;
      }
      done(reply);
    };
    xhr.onerror = function () { alert("请求失败"); };
    xhr.send(body);
  }
  // URL-encoded form fields of an object.
  function form(fields) {
    var parts = [];
    for (var k in fields) parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(fields[k]));
    return parts.join("&");
  }
  // The banner element `el`: show(text, ms) hides it again after ms (none for 0).
  function banner(el, defaultMs) {
    var timer = null;
    function hide() {
      if (timer) clearTimeout(timer);
      timer = null;
      el.textContent = "";
      el.style.display = "none";
    }
    function show(text, ms) {
      if (ms === undefined) ms = defaultMs;
      el.textContent = text;
      el.style.display = "block";
      if (ms > 0) timer = setTimeout(function () { el.textContent = ""; el.style.display = "none"; }, ms);
    }
    return { show: show, hide: hide };
  }
  return { request: request, form: form, banner: banner };
})();
