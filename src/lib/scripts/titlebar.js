// The title bar over the page: the page marks what drags the window and what takes clicks in the top band,
// and this script sends those zones whenever they change.
(function () {
  if (window.top !== window) return;
  var shell = window.__murmurlyShell;
  if (!shell) return;
  var invoke = shell.invoke;
  var band = 96, maxZones = 512, resizeHold = 150;
  var controls = "a[href],button,input,select,textarea,label,summary,video,audio,iframe,[role=button],[role=link]," +
    "[role=tab],[role=menuitem],[role=checkbox],[role=radio],[role=switch],[role=slider],[role=textbox]," +
    "[role=combobox],[role=option],[contenteditable=''],[contenteditable=true],[draggable=true],[data-window-drag=none]";
  var menus = "[role=menu],[role=listbox]", modals = "[aria-modal=true],dialog[open]";
  var lightsHeight = 0, lastSent = null, lastResize = -Infinity, framePending = false, heldTimer = null, rooms = 0;
  function quiet(promise) { promise.catch(function () {}); }

  function zoneOf(element, drags) {
    var box = element.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0 || box.top >= band || box.bottom <= 0) return null;
    var top = Math.max(box.top, 0), bottom = Math.min(box.bottom, band);
    return [box.left, top, box.width, bottom - top, drags ? 1 : 0];
  }
  function compute() {
    var root = document.documentElement, zones = [];
    if (!root || root.getAttribute("data-mac-titlebar") !== "overlay" || document.querySelector(menus)) return zones;
    var found = document.querySelectorAll(modals), scope = found.length ? found[found.length - 1] : document;
    if (!found.length && document.querySelector("[data-slot$=overlay]")) return zones;
    function add(zone) { if (zone) zones.push(zone); }
    var marked = scope.querySelectorAll("[data-window-drag]");
    marked.forEach(function (element) {
      var value = element.getAttribute("data-window-drag");
      add(zoneOf(element, value !== "none"));
      if (value === "self") {
        Array.prototype.forEach.call(element.children, function (child) { add(zoneOf(child, false)); });
      } else if (value !== "none") {
        element.querySelectorAll(controls).forEach(function (control) { add(zoneOf(control, false)); });
      }
    });
    if (scope === document && marked.length === 0 && lightsHeight > 0) {
      zones.push([0, 0, root.clientWidth, lightsHeight, 1]);
      document.querySelectorAll(controls).forEach(function (control) { add(zoneOf(control, false)); });
    }
    return zones.slice(0, maxZones);
  }
  function sendNow() {
    var zones = compute(), text = JSON.stringify(zones);
    if (text === lastSent) return;
    lastSent = text;
    quiet(invoke("titlebar_zones", { zones: zones }));
  }
  function send() {
    if (Date.now() - lastResize < resizeHold) {
      if (heldTimer !== null) clearTimeout(heldTimer);
      heldTimer = setTimeout(function () { heldTimer = null; send(); }, resizeHold);
      return;
    }
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(function () { framePending = false; sendNow(); });
  }
  function room(w, h, cy, overlay) {
    rooms++;
    var root = document.documentElement;
    if (!root) return;
    var style = root.style.cssText, attribute = root.getAttribute("data-mac-titlebar");
    root.style.setProperty("--mac-lights-w", Number(w) + "px");
    root.style.setProperty("--mac-lights-h", Number(h) + "px");
    root.style.setProperty("--mac-lights-cy", Number(cy) + "px");
    if (overlay) root.setAttribute("data-mac-titlebar", "overlay");
    else root.removeAttribute("data-mac-titlebar");
    lightsHeight = overlay ? Number(h) || 0 : 0;
    if (root.style.cssText !== style || root.getAttribute("data-mac-titlebar") !== attribute) {
      window.dispatchEvent(new Event("murmurly-titlebar"));
    }
    lastSent = null;
    send();
  }
  Object.defineProperty(window, "__murmurlyTitlebar", {
    value: Object.freeze({ room: room }), writable: false, enumerable: false, configurable: false
  });

  lastSent = "[]";
  quiet(invoke("titlebar_zones", { zones: [] }));
  // The answer tells the room as it was when asked; once the app has told a newer one, it is out of date.
  var roomsWhenAsked = rooms;
  invoke("titlebar_room", {}).then(function (answer) {
    if (Array.isArray(answer) && rooms === roomsWhenAsked) room(answer[0], answer[1], answer[2], answer[3]);
  }, function () {});

  function loaded() {
    var meta = document.querySelector("meta[name='murmurly-titlebar']");
    var marker = meta ? parseInt(meta.getAttribute("content"), 10) : 0;
    if (!isFinite(marker)) marker = 0;
    marker = Math.min(Math.max(marker, 0), 9);
    var row = meta ? Number(meta.getAttribute("data-row")) : NaN;
    if (!isFinite(row) || row === 0 || !meta || meta.getAttribute("data-row") === null) row = 30;
    quiet(invoke("titlebar_page", { marker: marker, row: row }));
    new MutationObserver(send).observe(document.documentElement, {
      subtree: true, childList: true,
      attributes: true, attributeFilter: ["data-window-drag", "class", "style", "hidden", "open", "aria-modal", "aria-expanded"]
    });
    window.addEventListener("resize", function () { lastResize = Date.now(); send(); });
    document.addEventListener("transitionend", send);
    document.addEventListener("animationend", send);
    document.addEventListener("scroll", send, true);
    document.addEventListener("pointerover", function (event) { if (event.clientY < band) send(); });
    send();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", loaded);
  else loaded();
})();
