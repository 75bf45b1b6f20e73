#include "support/messenger_backend.hpp"

namespace test_support {
namespace {

HttpResponse html(std::string body) { return {200, "text/html; charset=utf-8", std::move(body), {}}; }

}  // namespace

MessengerBackend::MessengerBackend(uint16_t port) : m_server(port) {
    set_main_page(standin_main_page());
    m_server.route("GET", "/frame", [](const HttpRequest&) { return html(frame_probe_page()); });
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

}  // namespace test_support
