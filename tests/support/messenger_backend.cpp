#include "support/messenger_backend.hpp"

#include <boost/url/parse.hpp>

namespace test_support {
namespace {

HttpResponse html(std::string body) { return {200, "text/html; charset=utf-8", std::move(body), {}}; }

}  // namespace

MessengerBackend::MessengerBackend(uint16_t port) : m_server(port) {
    set_main_page(standin_main_page());
    m_server.route("GET", "/frame", [](const HttpRequest&) { return html(frame_probe_page()); });
    m_server.route("GET", "/seen", [this](const HttpRequest& request) {
        auto target = boost::urls::parse_origin_form(request.target);
        std::string name;
        if (target)
            if (auto found = target->params().find("name"); found != target->params().end()) name = (*found).value;
        std::lock_guard lock(m_mutex);
        return HttpResponse{200, "text/plain", m_results.contains(name) ? "yes" : "no", {}};
    });
    m_server.route("GET", "/call", [](const HttpRequest&) { return html(call_page()); });
    m_server.route("GET", "/window", [](const HttpRequest&) { return html(document_window_page()); });
    m_server.route("POST", "/result", [this](const HttpRequest& request) {
        nlohmann::json posted = nlohmann::json::parse(request.body, nullptr, false);
        if (!posted.is_object() || !posted.contains("name") || !posted["name"].is_string())
            return HttpResponse{400, "text/plain", "want {name, value}", {}};
        {
            std::lock_guard lock(m_mutex);
            m_results[posted["name"].get<std::string>()] = posted.value("value", nlohmann::json());
        }
        m_changed.notify_all();
        return HttpResponse{204, "text/plain", "", {}};
    });
}

void MessengerBackend::route(const std::string& method, const std::string& path, HttpHandler handler) {
    m_server.route(method, path, std::move(handler));
}

void MessengerBackend::set_main_page(std::string page) {
    m_server.route("GET", "/", [page = std::move(page)](const HttpRequest&) { return html(page); });
}

std::optional<nlohmann::json> MessengerBackend::wait_for_result(const std::string& name,
                                                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_results.contains(name); })) return std::nullopt;
    return m_results[name];
}

std::string standin_main_page() {
    return R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Murmurly (stand-in)</title>
<style>
  body { margin: 0; font: 16px/1.5 sans-serif; background: #1f3b73; color: #f4f6fb; }
  main { padding: 48px; }
  h1 { margin: 0 0 8px; font-size: 36px; }
  pre { background: #10244d; padding: 16px; border-radius: 8px; white-space: pre-wrap; }
</style>
</head>
<body>
<main>
  <h1>Murmurly</h1>
  <p>This page is the local stand-in for the messenger's frontend. The desktop bridge answers:</p>
  <pre id="bridge">waiting for the bridge…</pre>
</main>
<script>
(async function () {
  const out = document.getElementById("bridge");
  const shell = window.__murmurlyShell;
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

std::string call_page() {
    return std::string(R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Call in #general</title>
<style>body { margin: 0; background: #2a6f3b; color: #fff; font: 24px sans-serif; } main { padding: 48px; }</style>
</head><body><main>Call in #general</main><script>)HTML") +
           report_script + R"HTML(
report("call:" + (new URLSearchParams(location.search).get("room") || ""));
</script></body></html>
)HTML";
}

std::string document_window_page() {
    return std::string(R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Document</title></head><body><script>)HTML") +
           report_script + R"HTML(
document.title = "Document " + location.search.slice(1);
report("window:" + location.search.slice(1));
</script></body></html>
)HTML";
}

std::string windows_page(const std::string& off_site) {
    return std::string(R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Murmurly</title></head><body>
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
