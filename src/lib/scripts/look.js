// The page's accent and language, for the native windows that show no page.
(function () {
  if (window.top !== window) return;
  var shell = window.__murmurlyShell;
  if (!shell) return;
  var invoke = shell.invoke, last = null;
  function send() {
    var root = document.documentElement;
    if (!root) return;
    var accent = root.getAttribute("data-accent") || "", lang = root.getAttribute("lang") || "";
    var pair = accent + "\n" + lang;
    if (pair === last) return;
    last = pair;
    invoke("app_look", { accent: accent, lang: lang }).catch(function () {});
  }
  function start() {
    send();
    new MutationObserver(send).observe(document.documentElement, { attributes: true, attributeFilter: ["data-accent", "lang"] });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
