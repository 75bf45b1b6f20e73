// The main window outlives any close that its page asks for. The engine would stop every load of the page
// on its way to asking, the page's requests in flight among them, though the window stays. The engine runs
// this script also in the windows that the main page opens, as their page starts; their pages may close
// them. Such a page has an opener from its start, which the main page never has.
(function () {
  if (window.top !== window) return;
  var engineClose = window.close, opened = window.opener !== null;
  Object.defineProperty(window, "close", {
    value: function close() {
      if (opened) engineClose.call(window);
    },
    writable: false, enumerable: true, configurable: false
  });
})();
