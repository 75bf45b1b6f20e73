// The main window outlives any close that its page asks for. The engine would stop every load of the page
// on its way to asking, the page's requests in flight among them, though the window stays.
(function () {
  if (window.top !== window) return;
  Object.defineProperty(window, "close", {
    value: function close() {}, writable: false, enumerable: true, configurable: false
  });
})();
