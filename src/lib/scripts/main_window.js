// The main window outlives any close that its page asks for. The engine would stop every load of the page
// on its way to asking, the page's requests in flight among them, though the window stays. The engine runs
// this script also in the windows that the main page opens, as their page starts; their pages may close
// them. Such a page has an opener from its start, which the main page never has; one opened without an
// opener asks the shell, which knows the window of every call and closes it unless it is the main one.
(function () {
  if (window.top !== window) return;
  var engineClose = window.close, opened = window.opener !== null;
  var shell = window.__murmurlyShell, invoke = shell && shell.invoke;
  Object.defineProperty(window, "close", {
    value: function close() {
      if (opened) engineClose.call(window);
      else if (invoke) invoke("close_window").catch(function () {});
    },
    writable: false, enumerable: true, configurable: false
  });
})();
