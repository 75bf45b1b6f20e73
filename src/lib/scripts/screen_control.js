// Screen sharing and remote control: every method is one "screen_control" request, answered unchanged.
(function () {
  if (window.top !== window) return;
  var shell = window.__murmurlyShell;
  if (!shell) return;
  var invoke = shell.invoke;
  function send(request) { return invoke("screen_control", { request: request }); }
  Object.defineProperty(window, "__murmurlyScreenControl", {
    value: Object.freeze({
      status: function () { return send({ op: "status" }); },
      openPermissionSettings: function (permission) { return send({ op: "open-settings", permission: permission }); },
      allow: function (binding, name, lang) { return send({ op: "allow", binding: binding, name: name, lang: lang }); },
      pulse: function (grant) { return send({ op: "pulse", grant: grant }); },
      input: function (grant, seq, input) { return send({ op: "input", grant: grant, seq: seq, input: input }); },
      stop: function (binding) { return send({ op: "stop", binding: binding }); },
      displays: function () { return send({ op: "displays" }); },
      share: function (url, token) { return send({ op: "share", url: url, token: token }); },
      switch: function (display) { return send({ op: "switch", display: display }); },
      unshare: function () { return send({ op: "unshare" }); }
    }),
    writable: false, enumerable: false, configurable: false
  });
})();
