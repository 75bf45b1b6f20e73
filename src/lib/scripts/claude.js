// The agent on this Mac: the page pairs it with the signed-in person's organisation and unlinks it when
// that person signs out or someone else signs in. The device token itself never reaches the page.
(function () {
  if (window.top !== window) return;
  var shell = window.__murmurlyShell;
  if (!shell) return;
  var invoke = shell.invoke;
  var lookEvery = 5000, firstLook = 3000, retryWait = 60000, offWait = 1800000;
  var notBefore = 0, looking = false, pairing = null;

  function sessionToken() {
    try { return window.localStorage.getItem("qy.token"); } catch (error) { return null; }
  }
  function person(token) {
    try {
      if (!token) return "";
      var part = token.split(".")[1];
      if (!part) return "";
      var text = part.replace(/-/g, "+").replace(/_/g, "/");
      while (text.length % 4) text += "=";
      var sub = JSON.parse(atob(text)).sub;
      if (typeof sub === "number") sub = String(sub);
      if (typeof sub !== "string" || !/^[0-9]+$/.test(sub)) return "";
      return sub;
    } catch (error) { return ""; }
  }
  function waitFor(ms) { notBefore = Date.now() + ms; }
  function pairable(status) { return !!status && status.found && !status.linked && !status.off; }

  function pair() {
    if (pairing) return pairing;
    pairing = (async function () {
      var token = sessionToken();
      try {
        var begun = await invoke("claude_pair_begin", {});
        var response = await fetch(location.origin + "/api/v1/claude/device/pair", {
          method: "POST",
          headers: { "Content-Type": "application/json", "Authorization": "Bearer " + token },
          body: JSON.stringify({ challenge: begun.challenge, name: begun.name })
        });
        if (response.status === 404) { waitFor(offWait); return; }
        if (!response.ok) { waitFor(retryWait); return; }
        var answer = await response.json();
        var code = answer && answer.code !== undefined && answer.code !== null ? String(answer.code) : "";
        try {
          await invoke("claude_pair_finish", { code: code });
        } catch (refusal) {
          waitFor(String(refusal) === "off" ? offWait : retryWait);
        }
      } catch (error) {
        waitFor(retryWait);
      }
    })().finally(function () { pairing = null; });
    return pairing;
  }

  async function look(asked) {
    if (looking) return;
    looking = true;
    try {
      var status;
      try { status = await invoke("claude_status", {}); } catch (error) { return; }
      if (!status) return;
      var token = sessionToken(), who = person(token), signedIn = !!token;
      if (status.linked && (!signedIn || (who !== "" && who !== String(status.user_id)))) {
        await invoke("claude_unlink", { off: false }).catch(function () {});
        return;
      }
      if (signedIn && pairable(status) && (asked || Date.now() >= notBefore)) await pair();
    } finally {
      looking = false;
    }
  }

  Object.defineProperty(window, "__murmurlyClaude", {
    value: Object.freeze({
      status: function () { return invoke("claude_status", {}); },
      openTerminal: function (kind) { return invoke("claude_open_terminal", { kind: String(kind) }); },
      unlink: function () { return invoke("claude_unlink", { off: true }); },
      link: function () {
        return invoke("claude_link", {}).then(function (answer) {
          notBefore = 0;
          look(true);
          return answer;
        });
      },
      pickFolder: function () { return invoke("claude_pick_folder", {}); }
    }),
    writable: false, enumerable: false, configurable: false
  });

  window.addEventListener("murmurly-claude", function (event) {
    if (pairable(event.detail) && sessionToken()) look(false);
  });
  function start() {
    setTimeout(function () {
      look(false);
      setInterval(function () { look(false); }, lookEvery);
    }, firstLook);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
