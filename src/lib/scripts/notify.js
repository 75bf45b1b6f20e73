// The page's notifications and its Dock badge, shown natively. The page's Notification class is replaced;
// the latest 100 notifications are kept so a click on one reaches its object.
(function () {
  if (window.top !== window) return;
  var shell = window.__murmurlyShell;
  if (!shell) return;
  var invoke = shell.invoke;
  var kept = 100, idPattern = /^[A-Za-z0-9._:-]{1,100}$/, messagePattern = /^[0-9]{1,20}$/;
  var permission = "default", shown = new Map(), n = 0;
  function quiet(promise) { return promise.catch(function () {}); }
  function ask(request) {
    return invoke("notify_permission", { request: !!request }).then(function (word) {
      if (typeof word === "string") permission = word;
      return permission;
    }, function () { return permission; });
  }
  function later(body) { setTimeout(body, 0); }

  class MurmurlyNotification extends EventTarget {
    constructor(title, options) {
      super();
      options = options || {};
      this.onclick = null; this.onshow = null; this.onclose = null; this.onerror = null;
      this.title = String(title);
      this.body = options.body === undefined || options.body === null ? "" : String(options.body);
      this.tag = options.tag === undefined || options.tag === null ? "" : String(options.tag);
      this.silent = !!options.silent;
      var data = options.data, message = data && data.message;
      message = message === undefined || message === null ? "" : String(message);
      this.message = messagePattern.test(message) ? message : null;
      n += 1;
      var counter = n.toString(36), tagged = this.tag + "." + counter;
      this.id = this.tag !== "" && idPattern.test(tagged) ? tagged : "n-" + Date.now().toString(36) + "-" + counter;
      var self = this;
      if (permission !== "granted") {
        later(function () { self._fire("error"); });
        return;
      }
      shown.delete(this.id);
      shown.set(this.id, this);
      while (shown.size > kept) shown.delete(shown.keys().next().value);
      invoke("notify_show", {
        id: this.id, title: this.title, body: this.body, tag: this.tag === "" ? null : this.tag,
        silent: this.silent, message: this.message
      }).then(function () { self._fire("show"); }, function () { self._fire("error"); ask(false); });
    }
    _fire(type) {
      var handler = this["on" + type], event = new Event(type);
      if (typeof handler === "function") { try { handler.call(this, event); } catch (error) {} }
      this.dispatchEvent(event);
    }
    close() {
      if (shown.get(this.id) !== this) return;
      shown.delete(this.id);
      quiet(invoke("notify_close", { id: this.id }));
      var self = this;
      later(function () { self._fire("close"); });
    }
    static get permission() { return permission; }
    static requestPermission(callback) {
      var asked = ask(true);
      if (typeof callback === "function") asked.then(function (word) { callback(word); });
      return asked;
    }
  }
  Object.defineProperty(window, "Notification", { value: MurmurlyNotification, writable: true, configurable: true });

  Object.defineProperty(window, "__murmurlyNotify", {
    value: Object.freeze({
      click: function (id) {
        var target = shown.get(String(id));
        if (target) target._fire("click");
      },
      closeTag: function (tag) {
        tag = String(tag);
        if (!idPattern.test(tag)) return;
        shown.forEach(function (value, key) { if (value.tag === tag) shown.delete(key); });
        quiet(invoke("notify_clear", { tag: tag }));
      },
      clear: function () {
        shown.clear();
        quiet(invoke("notify_clear", { tag: null }));
      }
    }),
    writable: false, enumerable: false, configurable: false
  });

  ask(false);
  window.addEventListener("focus", function () { ask(false); });
  document.addEventListener("visibilitychange", function () { ask(false); });
  setInterval(function () { if (document.hidden) ask(false); }, 60000);

  // The Dock badge follows the document title until the page sets the badge itself.
  var takenOver = false, lastTitle = null;
  function sendTitle() {
    if (takenOver || document.title === lastTitle) return;
    lastTitle = document.title;
    quiet(invoke("notify_badge", { title: lastTitle }));
  }
  document.addEventListener("DOMContentLoaded", function () {
    sendTitle();
    if (document.head) {
      new MutationObserver(sendTitle).observe(document.head, { subtree: true, childList: true, characterData: true });
    }
  });
  function setAppBadge(count) {
    takenOver = true;
    var value = Number(count);
    value = isFinite(value) && value > 0 ? Math.floor(value) : 0;
    return invoke("notify_badge", { count: value }).then(function () {}, function () {});
  }
  var nav = Object.getPrototypeOf(navigator);
  Object.defineProperty(nav, "setAppBadge", { value: setAppBadge, writable: true, configurable: true });
  Object.defineProperty(nav, "clearAppBadge", {
    value: function () { return setAppBadge(0); }, writable: true, configurable: true
  });
})();
