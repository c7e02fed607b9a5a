// Shared behaviour of the administration pages (accounts, settings, file
// settings): trimmed inputs, the common checks and their alerts, and the one
// request form (errMsg in an alert, then a reload).
var nvAdmin = (function () {
  function val(el) {
    return $.trim($(el).val() || "");
  }
  // A number is read by its leading digits; a text that does not begin with
  // a digit passes and is judged by the server.
  function leadingNumber(text) {
    var n = parseInt(text, 10);
    return isNaN(n) ? null : n;
  }
  function checkName(name) {
    if (name === "") return "名称不能为空";
    if (name.length < 3 || name.length > 15) return "名称长度3-15个字符(" + name.length + ")";
    return "";
  }
  function checkPassword(pw, allowPlaceholder) {
    if (pw === "") return "密码不能为空";
    if (allowPlaceholder && pw === "***") return "";
    if (pw.length < 6 || pw.length > 30) return "密码长度为6-30位";
    return "";
  }
  function checkPort(text, emptyMsg, rangeMsg) {
    if (text === "") return emptyMsg || "端口号不能为空";
    var n = leadingNumber(text);
    if (n !== null && (n < 1 || n > 65535)) return rangeMsg || "端口取值范围是1-65535";
    return "";
  }
  function reload() {
    window.location.reload();
  }
  // Sends one request; onReply(reply) runs on a JSON reply, the default shows
  // errMsg and reloads. A request without a JSON reply is reported and the
  // page stays as it is.
  function request(method, url, data, onReply) {
    $.ajax({
      type: method,
      url: url,
      data: data,
      cache: false,
      dataType: "json",
      success: function (reply) {
        if (onReply) {
          onReply(reply);
        } else {
          alert(reply.errMsg);
          reload();
        }
      },
      error: function (xhr, status, err) {
        alert("请求失败:" + (xhr.status ? xhr.status + " " : "") + (err || status));
      }
    });
  }
  function confirmOrReload(text) {
    if (!confirm(text)) {
      reload();
      return false;
    }
    return true;
  }
  return {
    val: val,
    leadingNumber: leadingNumber,
    checkName: checkName,
    checkPassword: checkPassword,
    checkPort: checkPort,
    request: request,
    confirmOrReload: confirmOrReload,
    reload: reload
  };
})();
