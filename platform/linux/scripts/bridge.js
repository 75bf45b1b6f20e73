(function () {
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.murmurlyInvoke;
  if (!channel) return;
  var post = channel.postMessage.bind(channel), doc = document, here = location, Custom = CustomEvent;
  var maxJson = @MAX_JSON@, maxBase64 = @MAX_BASE64@, maxCall = @MAX_CALL@, number = /^[0-9]{1,16}$/;
  function answer(id, reply) {
    doc.dispatchEvent(new Custom("murmurly-shell-answer", { detail: id + "\n" + reply }));
  }
  doc.addEventListener("murmurly-shell-invoke", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    var a = text.indexOf("\n"), b = a < 0 ? -1 : text.indexOf("\n", a + 1), c = b < 0 ? -1 : text.indexOf("\n", b + 1);
    if (c < 0 || !number.test(text.slice(0, a))) return;
    event.preventDefault();
    var id = text.slice(0, a), form = text.slice(a + 1, b), call = text.slice(b + 1, c), size = text.length - c - 1;
    if (call.length > maxCall) {
      answer(id, JSON.stringify({ ok: false, error: "the invoke is not readable" }));
      return;
    }
    var over = form === "over" || (form === "json" && size > maxJson) || (form === "raw" && size > maxBase64);
    var message = here.href + "\n" + (over ? "over" : form) + "\n" + call + "\n" + (over ? "" : text.slice(c + 1));
    // The shell answers through the message of the reply's error; a plain value is the engine's own answer
    // for a shell that gave none.
    post(message).then(function () {
      answer(id, JSON.stringify({ ok: false, error: "the command gave no answer" }));
    }, function (error) {
      var text = error && error.message;
      if (typeof text === "string" && text.slice(0, 6) === "{\"ok\":") answer(id, text);
      else answer(id, JSON.stringify({ ok: false, error: String(text || error) }));
    });
  });
  doc.dispatchEvent(new Custom("murmurly-shell-ready"));
})();