#pragma once
// A loopback stand-in for the messenger's backend: it serves the frontend page at "/" and grows with the
// features that talk to the backend. Test pages report what they saw with POST /result, which a test
// awaits with a deadline. Handlers run on the server's thread.

#include "support/http_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace test_support {

class MessengerBackend {
public:
    // Listens on 127.0.0.1:`port`; port 0 picks a free one.
    explicit MessengerBackend(uint16_t port = 0);

    HttpServer& server() { return m_server; }
    uint16_t port() const { return m_server.port(); }
    std::string origin() const { return m_server.origin(); }

    // Adds or replaces a route; other features' routes go here.
    void route(const std::string& method, const std::string& path, HttpHandler handler);

    // Serves `body` at `path` as a download that the browser saves under the name `name`.
    void serve_attachment(const std::string& path, const std::string& name, std::string body);

    // Replaces the page at "/".
    void set_main_page(std::string html);

    // The value that a page posted under `name` ({"name": ..., "value": ...} to POST /result), waiting at
    // most `timeout` for it; nullopt when it did not come.
    std::optional<nlohmann::json> wait_for_result(const std::string& name, std::chrono::milliseconds timeout);

private:
    HttpServer m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, nlohmann::json> m_results;
};

// The stand-in frontend page: what a newcomer sees in the window. Its buttons open a call window, a document
// window and the sign-in window, show a notification and an incoming call, and ask for screen control.
std::string standin_main_page();

// The stand-in's sign-in page (the sign-in window's first page): it only says that there is no sign-in here.
std::string standin_sign_in_page();

// A page that runs `script` with the bridge as `shell`, `call(command, args, options)`, which answers a
// command's value as {ok: ...} or its error as {err: ...}, and `post(name, value)`, a result for the test.
std::string bridge_page(const std::string& script);

// A bridge page in a call: it takes the microphone and keeps the stream, and posts "call" with the number of
// its audio tracks (or the error).
std::string in_a_call_page();

// A page for frames: it reports, under the name in its query ("?name=..."), which of the application's
// page objects it can see.
std::string frame_probe_page();

// Pages that open in windows of their own; each reports under "call:<room>" or "window:<query>" where it
// is, whether the bridge came with it and what the camera said. With "control=ask" in its query, the call
// page asks for control of the screen and keeps it until it is stopped.
std::string call_page();
std::string document_window_page();

// A page that opens windows: a call, a document window (twice, then a hundred times another), malformed
// document windows, a blob view, an off-site address and a mailto: address, then follows a mailto: link.
// It waits between steps on GET /seen?name=<result name> (answered by the test); it reports under "opened".
std::string windows_page(const std::string& off_site);

}  // namespace test_support
