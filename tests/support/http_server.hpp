#pragma once
// A small HTTP/1.1 server on loopback for tests and the stand-in backend. It runs its own thread;
// handlers run on that thread, one request at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct HttpRequest {
    std::string method;                          // "GET", "POST", ...
    std::string target;                          // path and query as sent
    std::string path;                            // the target without its query
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::map<std::string, std::string> headers;
};

// A page: status 200, HTML.
HttpResponse html(std::string body);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    // Listens on 127.0.0.1:`port`; port 0 picks a free one.
    explicit HttpServer(uint16_t port = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return m_port; }
    std::string origin() const;  // "http://127.0.0.1:<port>"

    // Routes a method and an exact path; a later route for the same pair replaces the earlier one.
    // Unrouted requests get 404.
    void route(const std::string& method, const std::string& path, HttpHandler handler);

    // Relays a WebSocket upgrade asked at `path` (any method) to 127.0.0.1:`port` as it came, then the
    // bytes both ways until either side closes: a WebSocket server of a test appears under this origin.
    void pass_upgrades(const std::string& path, uint16_t port);

    // Every request seen so far, in order.
    std::vector<HttpRequest> requests() const;
    // Whether requests are kept for `requests` from now on (they are by default); a long benchmark keeps
    // none, so that its own memory stays flat.
    void keep_requests(bool keep);

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    uint16_t m_port = 0;
};

}  // namespace test_support
