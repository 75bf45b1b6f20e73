// Push and calls: the page hands over its push opener and its call notices; a call's ringtone travels as
// the raw request body with its id in a header.
(function () {
  if (window.top !== window) return;
  var shell = window.__murmurlyShell;
  if (!shell) return;
  var invoke = shell.invoke;
  var opener = null;
  function take() {
    if (!opener) return;
    invoke("push_take", {}).then(function (opened) {
      if (opened !== null && opened !== undefined && opener) opener(opened);
    }, function () {});
  }
  Object.defineProperty(window, "__murmurlyPush", {
    value: Object.freeze({
      token: function () {
        return invoke("push_token", {}).then(function (token) { return token === undefined ? null : token; },
                                              function () { return null; });
      },
      live: function (on) { return invoke("push_live", { live: !!on }).then(function () {}, function () {}); },
      onOpen: function (handler) {
        opener = typeof handler === "function" ? handler : null;
        take();
      },
      nudge: function () { take(); }
    }),
    writable: false, enumerable: false, configurable: false
  });
  Object.defineProperty(window, "__murmurlyCall", {
    value: Object.freeze({
      instanceIds: true,
      start: function (call) { return invoke("call_notice_start", call); },
      pulse: function (id, audible) { return invoke("call_notice_pulse", { id: id, audible: audible }); },
      stop: function (id) { return invoke("call_notice_stop", { id: id }); },
      keepSound: function (id, bytes) { return invoke("call_sound_keep", bytes, { headers: { "sound-id": String(id) } }); }
    }),
    writable: false, enumerable: false, configurable: false
  });
})();
