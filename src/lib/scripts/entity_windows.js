// Tells the page that the application opens entity windows itself.
(function () {
  if (window.top !== window) return;
  Object.defineProperty(window, "__murmurlyEntityWindows", {
    value: true, writable: false, enumerable: false, configurable: false
  });
})();
