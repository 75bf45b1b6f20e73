(function () {
  if (window.top !== window) return;
  var doc = document, Custom = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  var stringify = JSON.stringify, parse = JSON.parse, toBase64 = window.btoa.bind(window);
  var fromCharCode = String.fromCharCode, Bytes = Uint8Array, isView = ArrayBuffer.isView, Buffer = ArrayBuffer;
  var Calls = Map, maxRaw = @MAX_RAW@;
  var pending = new Calls(), waiting = [], next = 0;
  function bytesOf(value) {
    if (value instanceof Buffer) return new Bytes(value);
    if (isView(value)) return new Bytes(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }
  function base64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return toBase64(text);
  }
  function headersOf(options) {
    var out = {}, given = options && options.headers;
    if (!given) return out;
    if (typeof given.forEach === "function" && !Array.isArray(given)) {
      given.forEach(function (value, name) { out[String(name).toLowerCase()] = String(value); });
    } else {
      Object.keys(given).forEach(function (name) { out[name.toLowerCase()] = String(given[name]); });
    }
    return out;
  }
  function hand(text) {
    var taken = !dispatch.call(doc, new Custom("murmurly-shell-invoke", { detail: text, cancelable: true }));
    if (!taken) waiting.push(text);
  }
  listen.call(doc, "murmurly-shell-ready", function () {
    var held = waiting;
    waiting = [];
    held.forEach(hand);
  });
  listen.call(doc, "murmurly-shell-answer", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    var cut = text.indexOf("\n"), id = text.slice(0, cut), call = pending.get(id);
    if (cut < 0 || !call) return;
    pending.delete(id);
    var answer;
    try { answer = parse(text.slice(cut + 1)); } catch (error) { call.reject(String(error)); return; }
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.error);
  });
  function invoke(command, args, options) {
    return new Promise(function (resolve, reject) {
      var text, id = String(++next);
      try {
        var bytes = bytesOf(args), form, body;
        if (bytes) {
          form = bytes.length > maxRaw ? "over" : "raw";
          body = form === "raw" ? base64(bytes) : "";
        } else {
          form = "json";
          body = stringify(args === undefined ? {} : args);
          if (body === undefined) body = "{}";
        }
        text = id + "\n" + form + "\n" + stringify({ cmd: String(command), headers: headersOf(options) }) + "\n" + body;
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      hand(text);
    });
  }
  Object.defineProperty(window, "__murmurlyShell", {
    value: Object.freeze({ invoke: invoke }), enumerable: false, configurable: false, writable: false
  });
})();