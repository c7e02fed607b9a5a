/* cookie */
(function ($) {
  $.cookie = function (name, value, options) {
    options = options || {};
    if (value !== undefined) {
      var text = encodeURIComponent(name) + "=" + encodeURIComponent(value);
      if (options.expires) { var d = new Date(); d.setTime(d.getTime() + options.expires * 864e5); text += "; expires=" + d.toUTCString(); }
      if (options.path) { text += "; path=" + options.path; }
      document.cookie = text;
      return text;
    }
    var parts = document.cookie ? document.cookie.split("; ") : [];
    for (var i = 0; i < parts.length; i++) {
      var eq = parts[i].indexOf("=");
      if (decodeURIComponent(parts[i].slice(0, eq)) === name) { return decodeURIComponent(parts[i].slice(eq + 1)); }
    }
    return undefined;
  };
})(jQuery);
/* appear */
(function ($) {
  $.fn.appear = function (fn) {
    var elems = this;
    function check() {
      elems.each(function () {
        var el = $(this), top = el.offset().top, wtop = $(window).scrollTop();
        if (!el.data("appeared") && top < wtop + $(window).height() && top + el.height() > wtop) { el.data("appeared", true); fn.call(this); }
      });
    }
    $(window).on("scroll resize", check);
    check();
    return this;
  };
})(jQuery);
/* url */
(function ($) {
  $.url = function (address) {
    var a = document.createElement("a");
    a.href = address || window.location.href;
    return {
      attr: function (key) { return { protocol: a.protocol.replace(":", ""), host: a.hostname, port: a.port, path: a.pathname, query: a.search.replace("?", ""), fragment: a.hash.replace("#", "") }[key]; },
      param: function (key) {
        var q = a.search.replace(/^\?/, "").split("&");
        for (var i = 0; i < q.length; i++) { var kv = q[i].split("="); if (decodeURIComponent(kv[0]) === key) { return decodeURIComponent((kv[1] || "").replace(/\+/g, " ")); } }
        return undefined;
      }
    };
  };
})(jQuery);
/* jquery form */
(function ($) {
  $.fn.ajaxSubmit = function (options) {
    var form = this;
    options = options || {};
    return $.ajax({ url: options.url || form.attr("action"), type: options.type || form.attr("method") || "POST",
      data: form.serialize(), dataType: options.dataType || "json", success: options.success, error: options.error });
  };
})(jQuery);
/* validate */
(function ($) {
  $.fn.validate = function (rules) {
    var errors = [];
    this.find("[name]").each(function () {
      var name = this.name, value = $.trim($(this).val()), rule = (rules || {})[name];
      if (rule && rule.required && value === "") { errors.push(rule.message || (name + " is required")); }
    });
    return errors;
  };
})(jQuery);
