/*
 * Serves small HTML pages to the windows under test and collects what their scripts report back. A
 * page posts a JSON object with a name and a value to /result; the handler stores it by name and
 * wakes wait_for_result, where the test is blocked. Pages can also poll /seen to learn whether
 * another page has reported, which lets one window wait for another. The handlers and the waiting
 * test share m_results, guarded by m_mutex and signalled through m_changed. The page builders
 * below keep no state: they return text, and the names their scripts post are the keys a test
 * waits for.
 */
#include "support/messenger_backend.hpp"

#include <boost/url/parse.hpp>

namespace test_support {
namespace {


}  // namespace

// The /seen and /result handlers capture this, so the object must stay at its address for as long
// as the server can call them. They must also run on a thread other than the one blocked in
// wait_for_result, or no post could end that wait.
MessengerBackend::MessengerBackend(uint16_t port) : m_server(port) {
    set_main_page(standin_main_page());
    m_server.route("GET", "/frame", [](const HttpRequest&) { return html(frame_probe_page()); });
    m_server.route("GET", "/seen", [this](const HttpRequest& request) {
        // The target is path plus query, and params() undoes percent-escapes:
        // "/seen?name=call%3A7" gives the name "call:7", the form in which /result stored it. A
        // target that does not parse, or has no name, leaves the name empty and is looked up like
        // that.
        auto target = boost::urls::parse_origin_form(request.target);
        std::string name;
        if (target)
            if (auto found = target->params().find("name"); found != target->params().end()) name = (*found).value;
        std::lock_guard lock(m_mutex);
        // contains() does not add an entry, as operator[] would; an entry created by asking would
        // count as an arrived result. The status is 200 either way, so the polling page tells the
        // cases apart by the body text.
        return HttpResponse{200, "text/plain", m_results.contains(name) ? "yes" : "no", {}};
    });
    m_server.route("GET", "/call", [](const HttpRequest&) { return html(call_page()); });
    m_server.route("GET", "/window", [](const HttpRequest&) { return html(document_window_page()); });
    m_server.route("GET", "/api/v1/sso/app/init", [](const HttpRequest&) { return html(standin_sign_in_page()); });
    m_server.route("POST", "/result", [this](const HttpRequest& request) {
        // With exceptions turned off, malformed JSON yields a discarded value, which is not an
        // object and so gets the 400 below. The order of the checks matters: the name is indexed
        // only once the body is known to be an object that contains it.
        nlohmann::json posted = nlohmann::json::parse(request.body, nullptr, false);
        if (!posted.is_object() || !posted.contains("name") || !posted["name"].is_string())
            return HttpResponse{400, "text/plain", "want {name, value}", {}};
        {
            std::lock_guard lock(m_mutex);
            // A second post under the same name overwrites the first. A post without a value is
            // stored as JSON null and still counts as arrived: {"name":"x"} makes /seen answer
            // "yes" for x.
            m_results[posted["name"].get<std::string>()] = posted.value("value", nlohmann::json());
        }
        // Notifying after the block has released the mutex lets a woken waiter take it at once.
        // All waiters are woken because each may be waiting for a different name, and waking a
        // single one could pick a thread whose result is not there yet.
        m_changed.notify_all();
        return HttpResponse{204, "text/plain", "", {}};
    });
}

void MessengerBackend::route(const std::string& method, const std::string& path, HttpHandler handler) {
    m_server.route(method, path, std::move(handler));
}

// The attachment header makes a browser download the body instead of showing it. The name goes
// between the quotes as given, so it must hold no double quote or line break.
void MessengerBackend::serve_attachment(const std::string& path, const std::string& name, std::string body) {
    // The body is moved into the handler once and copied into each response, so the same path can
    // be downloaded repeatedly.
    m_server.route("GET", path, [name, body = std::move(body)](const HttpRequest&) {
        return HttpResponse{
            200, "application/octet-stream", body, {{"Content-Disposition", "attachment; filename=\"" + name + "\""}}};
    });
}

void MessengerBackend::set_main_page(std::string page) {
    // The handler owns its copy of the page, so the caller's string need not outlive this call.
    m_server.route("GET", "/", [page = std::move(page)](const HttpRequest&) { return html(page); });
}

// Returns at once if the result has already arrived, so a test may start waiting after the page
// has posted. The result stays in the map: a second wait for the same name gives the stored value
// again instead of waiting for a newer post. A timeout gives nullopt, which is distinct from a
// result whose value is JSON null.
std::optional<nlohmann::json> MessengerBackend::wait_for_result(const std::string& name,
                                                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_results.contains(name); })) return std::nullopt;
    // The lock is still held and the predicate has just found the name, so operator[] reads an
    // existing entry here and inserts nothing. The caller gets a copy, which later posts do not
    // change.
    return m_results[name];
}

// Each button's action runs inside a try, so a refused command shows up in the status line. The
// incoming call is started first and then pulsed with the same id every 500 ms for up to 30 s,
// about 60 pulses at most; an answer ends the loop, and without one the page sends the stop
// itself. After a sign-in the outcome is read from the URL's hash: "#sso_error=cancelled" loses
// its first 11 characters and shows "Sign-in ended: cancelled." The bridge panel catches errors
// per command, so one refusal does not hide the other answers.
std::string standin_main_page() {
    return R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Murmurly (stand-in)</title>
<style>
  body { margin: 0; font: 16px/1.5 sans-serif; background: #1f3b73; color: #f4f6fb; }
  main { padding: 40px 48px; }
  h1 { margin: 0 0 8px; font-size: 36px; }
  h2 { margin: 24px 0 8px; font-size: 20px; }
  pre { background: #10244d; padding: 16px; border-radius: 8px; white-space: pre-wrap; }
  .windows { display: flex; flex-wrap: wrap; gap: 12px; }
  button { font: inherit; padding: 10px 16px; border: 0; border-radius: 8px; background: #f4f6fb; color: #1f3b73; cursor: pointer; }
  #said { min-height: 1.5em; }
</style>
</head>
<body>
<main>
  <h1>Murmurly</h1>
  <p>This page is the local stand-in for the messenger's frontend. Each button opens one of the program's
     windows or asks for what a real page would.</p>
  <div class="windows">
    <button id="call">Open a call window</button>
    <button id="document">Open a document window</button>
    <button id="sign-in">Sign in</button>
    <button id="notification">Show a notification</button>
    <button id="incoming-call">Show an incoming call</button>
    <button id="screen-control">Ask for screen control</button>
  </div>
  <p id="said" role="status"></p>
  <h2>The desktop bridge answers</h2>
  <pre id="bridge">waiting for the bridge…</pre>
</main>
<script>
const said = document.getElementById("said");
const say = text => { said.textContent = text; };
const on = (id, act) => document.getElementById(id).addEventListener("click", async () => {
  try { await act(); } catch (error) { say(id + ": " + error); }
});
const pause = ms => new Promise(done => setTimeout(done, ms));
const shell = window.__murmurlyShell;

// A call opens in a call window of its own; a document (a sheet, a board...) in its entity window, once.
on("call", () => say(window.open("/call?room=stand-in") ? "A call window opened." : "No call window opened."));
on("document", () => {
  window.open("/window?sheet=1");
  say("The document window of sheet 1 opened (or came forward).");
});
// The sign-in window opens on the backend's sign-in page; this stand-in has none to offer, so closing the
// window brings this page back with the sign-in cancelled.
on("sign-in", () => { location.href = "/api/v1/sso/init?next=%2F"; });
on("notification", async () => {
  const permission = await Notification.requestPermission();
  if (permission !== "granted") {
    say("Notifications: " + permission + " (no notification service on this session's bus).");
    return;
  }
  const shown = new Notification("Murmurly stand-in", {body: "A notification from the stand-in page", tag: "stand-in"});
  shown.onclick = () => say("The notification was clicked.");
  say("A notification went to the desktop's notification service.");
});
// The card of an incoming call, with its ring, until it is answered or its time is up. The card is a
// notification: without a notification service the program answers "denied", and nothing can answer.
on("incoming-call", async () => {
  const call = {id: "1", audible: true};
  await shell.invoke("call_notice_start",
                     Object.assign({title: "Stand-in calls", body: "Incoming call", remainingMs: 30000}, call));
  const service = await shell.invoke("notify_permission", {request: false});
  if (service !== "granted") {
    say("An incoming call rings for 30 s, without a card: the program answered \"" + service + "\" for " +
        "notifications (no notification service on this session's bus), so there is no card to answer it on.");
  } else {
    say("An incoming call rings for 30 s: answer it on its card.");
  }
  for (const until = Date.now() + 30000; Date.now() < until; await pause(500)) {
    const answer = await shell.invoke("call_notice_pulse", call);
    if (answer) { say("The call was " + (answer.accept ? "accepted." : "declined.")); return; }
  }
  await shell.invoke("call_notice_stop", {id: "1"});
  say("Nobody answered the call.");
});
// Screen control is asked by a call's page: a call window opens and asks.
on("screen-control", () => {
  say(window.open("/call?room=stand-in&control=ask") ? "A call window asks for screen control." : "No call window opened.");
});

if (location.hash.startsWith("#sso_error=")) say("Sign-in ended: " + location.hash.slice(11) + ".");
else if (location.hash.startsWith("#access_token=")) say("Signed in.");

(async function () {
  const out = document.getElementById("bridge");
  if (!shell) { out.textContent = "no desktop bridge: this page runs in an ordinary browser"; return; }
  const lines = [];
  for (const [command, args] of [["ping", {nonce: "stand-in"}], ["app_info", {}],
                                  ["desktop_runtime_config", {}], ["crypto_status", {}]]) {
    try { lines.push(command + " → " + JSON.stringify(await shell.invoke(command, args))); }
    catch (error) { lines.push(command + " refused: " + error); }
  }
  out.textContent = lines.join("\n");
})();
</script>
</body>
</html>
)HTML";
}

// Static text without a script: it posts nothing to /result, so a test cannot wait for this page
// by name.
std::string standin_sign_in_page() {
    return R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in (stand-in)</title>
<style>body { margin: 0; font: 16px/1.5 sans-serif; background: #f4f6fb; color: #1f3b73; } main { padding: 40px; }</style>
</head><body><main>
<h1>Sign in</h1>
<p>This is the stand-in backend's sign-in page: it has no accounts to sign in to. Close this window
   (Window &gt; Close Window, Ctrl+W) to go back; the page hears that the sign-in was cancelled.</p>
</main></body></html>
)HTML";
}

// The script is pasted behind the helpers in the same classic script element, so it can use shell,
// call and post directly. It must not declare its own shell constant, must not contain a closing
// script tag, and needs an async function around any await. call() turns a refusal into {err: ...}
// instead of throwing. Values pass through JSON on their way out: an Error object becomes {}, and
// an undefined value is dropped, which the backend stores as null.
std::string bridge_page(const std::string& script) {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const shell = window.__murmurlyShell;
async function call(command, args, options) {
  try { return {ok: await shell.invoke(command, args, options)}; } catch (error) { return {err: error}; }
}
async function post(name, value) {
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value})});
}
)" + script +
           "</script></body></html>";
}

// Posts the number of audio tracks on success and the error's text on failure, so the JSON type of
// the "call" result tells the two apart. Keeping the stream on window holds a reference to it, so
// it is not garbage-collected and the capture goes on after the post.
std::string in_a_call_page() {
    return bridge_page(R"(
navigator.mediaDevices.getUserMedia({audio: true}).then(stream => {
  window.keptStream = stream;
  post("call", stream.getAudioTracks().length);
}, error => post("call", String(error)));
)");
}

// Reports under the name in the query, or "frame" if that is missing or empty, so several frames
// can report without overwriting each other. typeof gives "undefined" for a global the frame
// lacks, and the && chain stops at the first missing part instead of throwing. The forged call
// records either the reply or a text starting with "threw: "; that also covers a frame with no
// channel, where the property access itself throws.
std::string frame_probe_page() {
    return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>frame
<script>
(async function () {
  const name = new URLSearchParams(location.search).get("name") || "frame";
  const seen = {
    shell: typeof window.__murmurlyShell,
    entity_windows: typeof window.__murmurlyEntityWindows,
    channel: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmurlyInvoke)
  };
  // A frame that posts to the channel itself must not get through.
  try {
    const reply = await window.webkit.messageHandlers.murmurlyInvoke.postMessage(
        JSON.stringify({key: "guess", cmd: "ping", args: {nonce: "frame"}}));
    seen.forged = reply;
  } catch (error) { seen.forged = "threw: " + error; }
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value: seen})});
})();
</script>
</body></html>
)HTML";
}

namespace {

// What a page opened in a window of its own tells: where it is, whether the page bridge came with it, and
// what the camera said. The camera answers with the error's name, or "granted".
constexpr const char* report_script = R"JS(
async function report(name) {
  const seen = {href: location.href, shell: typeof window.__murmurlyShell,
                entity_windows: window.__murmurlyEntityWindows === true};
  try {
    const stream = await navigator.mediaDevices.getUserMedia({video: true});
    stream.getTracks().forEach(track => track.stop());
    seen.camera = "granted";
  } catch (error) { seen.camera = error.name; }
  // Commands of the main window's own page refuse a page in any other window.
  const notice = {id: "1", title: "t", body: "b", audible: true, remainingMs: 5};
  try { seen.notice = {ok: await window.__murmurlyShell.invoke("call_notice_start", notice)}; }
  catch (error) { seen.notice = {err: String(error)}; }
  await fetch(location.origin + "/result", {method: "POST", body: JSON.stringify({name, value: seen})});
}
)JS";

}  // namespace

// Reports as "call:" plus the room, so /call?room=7 posts "call:7". The post comes after the
// camera request and the notice command have settled, so a pending camera prompt delays it. The
// control request does not wait for the report. Only a "granted" answer leads to the pulses, which
// carry the grant together with the same binding, one second after each reply, until one returns a
// false value.
std::string call_page() {
    // The explicit std::string is needed because a literal and the report_script pointer cannot be
    // added. The script element is left open here so that report() and the code calling it share
    // one script.
    return std::string(R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Call in #general</title>
<style>body { margin: 0; background: #2a6f3b; color: #fff; font: 24px sans-serif; } main { padding: 48px; }</style>
</head><body><main>Call in #general<p id="control"></p></main><script>)HTML") +
           report_script + R"HTML(
const query = new URLSearchParams(location.search);
report("call:" + (query.get("room") || ""));
// Asked to, the call's page asks for control of this screen: the person answers in the consent dialog, and
// while control lasts the page renews it and the stop panel names the controller.
if (query.get("control") === "ask") (async function () {
  const line = document.getElementById("control");
  const control = window.__murmurlyScreenControl;
  const binding = {call: "stand-in", host: "desktop", session: "stand-in", controller: "stand-in", request: "1"};
  let answer;
  try { answer = await control.allow(binding, "The stand-in", "en"); }
  catch (error) { line.textContent = "Screen control: " + error; return; }
  line.textContent = "Screen control: " + answer.result;
  if (answer.result !== "granted") return;
  const grant = Object.assign({grant: answer.grant}, binding);
  while (await control.pulse(grant)) await new Promise(done => setTimeout(done, 1000));
  line.textContent = "Screen control ended.";
})();
</script></body></html>
)HTML";
}

// The query without its question mark names both title and result: /window?sheet=42 gives the
// title "Document sheet=42" and posts "window:sheet=42". The title is set before the report
// starts, so a test that has the result can rely on the title having been set.
std::string document_window_page() {
    return std::string(R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Document</title>
<style>body { background: #fff; }</style></head><body><script>)HTML") +
           report_script + R"HTML(
document.title = "Document " + location.search.slice(1);
document.body.append(document.title);
report("window:" + location.search.slice(1));
</script></body></html>
)HTML";
}

// Tries a series of window.open calls once the page has loaded and posts the outcomes together as
// "opened"; true means that a window object came back. off_site is an origin without a trailing
// slash, since "/elsewhere" is appended to it. waitFor polls /seen every 100 ms without a limit,
// so if a window does not report, "opened" is not posted and the test's own timeout ends the wait.
// The storm field counts how many of 100 opens of one board returned a window. The page's own
// address is read last, to show whether any attempt navigated it away.
std::string windows_page(const std::string& off_site) {
    // The HTML delimiter matters here: the script holds a parenthesis directly followed by a
    // quote, in "javascript:alert(1)", which would end a plain raw string. The blob's closing
    // script tag is written with a backslash so that the HTML parser does not end the outer script
    // there. The blob page posts to an absolute address because a path like "/result" cannot be
    // resolved against a blob URL.
    return std::string(R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Murmurly</title>
<style>body { background: #fff; }</style></head><body>
<a id="off-site" href=")HTML") +
           off_site + R"HTML(/elsewhere">elsewhere</a>
<a id="mail" href="mailto:team@murmurly.example">mail</a>
<script>
async function post(name, value) {
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value})});
}
async function waitFor(name) {
  for (;;) {
    const answer = await fetch("/seen?name=" + encodeURIComponent(name));
    if ((await answer.text()) === "yes") return;
    await new Promise(resolve => setTimeout(resolve, 100));
  }
}
window.addEventListener("load", async () => {
  const r = {};
  r.call = window.open("/call?room=7") !== null;
  await waitFor("call:7");
  r.sheet = window.open("/window?sheet=42") !== null;
  await waitFor("window:sheet=42");
  r.sheet_again = window.open("/window?sheet=42") !== null;
  r.malformed = ["/window?sheet=042", "/window?sheet=", "/window?note=1", "/window?sheet=1&board=2", "/window",
                 "javascript:alert(1)", "data:text/html,hi"].map(url => window.open(url) !== null);
  let storm = 0;
  for (let i = 0; i < 100; ++i) if (window.open("/window?board=5") !== null) ++storm;
  r.storm = storm;
  await waitFor("window:board=5");
  const blob = new Blob(["<!doctype html><title>Blob</title><script>fetch(\"" + location.origin +
      "/result\", {method: \"POST\", body: JSON.stringify({name: \"blob\", value: {href: location.href, " +
      "shell: typeof window.__murmurlyShell}})});<\/script>"], {type: "text/html"});
  r.blob = window.open(URL.createObjectURL(blob)) !== null;
  r.off_site = window.open(document.getElementById("off-site").href) !== null;
  r.mail_window = window.open("mailto:someone@murmurly.example") !== null;
  document.getElementById("mail").click();
  r.home = window.open("/") !== null;
  r.href = location.href;
  await post("opened", r);
});
</script></body></html>
)HTML";
}

}  // namespace test_support
