// The two event helpers that the mobile file page uses: attach a listener,
// and stop an event from bubbling with the browser's default action.
(function (global) {
  var menu = global.NvMenu || {};
  menu.addEvent = function (element, type, listener) {
    if (element.addEventListener) {
      element.addEventListener(type, listener, false);
    } else if (element.attachEvent) {
      element.attachEvent("on" + type, function () { return listener.call(element, global.event); });
    } else {
      element["on" + type] = listener;
    }
  };
  menu.stopEvent = function (e) {
    e = e || global.event;
    if (e.preventDefault) { e.preventDefault(); } else { e.returnValue = false; }
    if (e.stopPropagation) { e.stopPropagation(); } else { e.cancelBubble = true; }
    return false;
  };
  global.NvMenu = menu;
  global.addEvent = menu.addEvent;
  global.stopEvent = menu.stopEvent;
})(window);
