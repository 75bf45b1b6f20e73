/*
 * Runs an accept loop on one io_context thread: it takes a connection, reads its request with
 * blocking calls, finds a handler by method and path, writes the reply and then accepts again. An
 * upgrade asked at a passed path leaves this flow for two relay threads, one per direction, so a
 * long-lived socket does not hold up the loop. Callers' threads change and read the routes, the
 * passes and the request log while the server thread uses them, so `mutex` guards them all.
 * Stopping ends the server thread first and the relays after it, because that thread is what
 * creates relays.
 */
#include "support/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, HttpHandler> routes;
    std::vector<HttpRequest> seen;
    bool keep = true;  // whether requests go into `seen`
    std::map<std::string, uint16_t> passes;
    std::vector<std::shared_ptr<tcp::socket>> relayed;  // both ends of every relay, shut at stop
    std::vector<std::thread> relays;
    std::atomic<bool> stopped{false};

    void accept() {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) return;
            serve(std::move(socket));
            // Queued after serve returns, so a further connection waits in the listen backlog
            // until the current one is answered.
            accept();
        });
    }

    // One request per connection keeps the server simple; clients see "Connection: close".
    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // 64 MiB, above Beast's default limit for requests. A larger body makes the read fail, and
        // the connection then ends without a reply.
        parser.body_limit(64 * 1024 * 1024);
        beast::error_code error;
        http::read(socket, buffer, parser, error);
        if (error) return;
        const auto& message = parser.get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // Without a query, find gives npos and substr keeps the whole target; "/a?b=1" becomes
        // "/a".
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : message) {
            std::string name(field.name_string());
            // std::tolower is undefined for negative values, hence the cast to unsigned char
            // first.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A header sent more than once keeps its last value.
            request.headers[name] = std::string(field.value());
        }
        request.body = message.body();

        uint16_t pass_port = 0;
        {
            std::lock_guard lock(mutex);
            if (auto found = passes.find(request.path); found != passes.end()) pass_port = found->second;
        }
        // Both must hold: a plain request to a passed path goes on to the routes. A relayed
        // upgrade returns before the log below, so requests() does not show it.
        if (pass_port != 0 && message.count(http::field::upgrade) != 0) {
            relay(std::move(socket), message, buffer, pass_port);
            return;
        }

        // The handler is copied under the lock and called after its release, so it may itself call
        // route() or requests() without a deadlock, and replacing the route meanwhile does not
        // touch the running copy.
        HttpHandler handler;
        {
            std::lock_guard lock(mutex);
            if (keep) seen.push_back(request);
            auto found = routes.find({request.method, request.path});
            if (found != routes.end()) handler = found->second;
        }
        HttpResponse reply;
        if (handler) {
            try {
                reply = handler(request);
            } catch (const std::exception& failure) {
                reply = {500, "text/plain", failure.what(), {}};
            }
        } else {
            reply = {404, "text/plain", "not found", {}};
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        response.set(http::field::content_type, reply.content_type);
        response.set(http::field::connection, "close");
        // Set after the defaults, so a handler's own Content-Type or Connection replaces the one
        // above.
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        response.body() = std::move(reply.body);
        // Derives Content-Length from the body, so it has to follow the body's assignment.
        response.prepare_payload();
        http::write(socket, response, error);
        socket.shutdown(tcp::socket::shutdown_both, error);
    }

    // Connecting and replaying the request happen on the server thread; from then on the two pipe
    // threads own the traffic and the accept loop moves on.
    void relay(tcp::socket client_socket, const http::request<http::string_body>& message, beast::flat_buffer& buffer,
               uint16_t port) {
        // Shared, because both pipes use both sockets and `relayed` keeps them reachable for
        // stop().
        auto client = std::make_shared<tcp::socket>(std::move(client_socket));
        auto server = std::make_shared<tcp::socket>(io);
        beast::error_code error;
        server->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
        if (!error) http::write(*server, message, error);
        // Bytes the client sent after its request (a first frame) belong to the server too.
        if (!error && buffer.size() != 0) asio::write(*server, buffer.data(), error);
        if (error) {
            client->shutdown(tcp::socket::shutdown_both, error);
            return;
        }
        // Blocks in read_some until bytes come or the socket ends. Whichever direction ends first
        // shuts both sockets, which wakes the other pipe from its read so that it ends too.
        auto pipe = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
            char bytes[16 * 1024];
            beast::error_code failure;
            for (;;) {
                size_t n = from->read_some(asio::buffer(bytes), failure);
                if (failure || !asio::write(*to, asio::buffer(bytes, n), failure) || failure) break;
            }
            beast::error_code ignored;
            to->shutdown(tcp::socket::shutdown_both, ignored);
            from->shutdown(tcp::socket::shutdown_both, ignored);
        };
        // Sockets and threads are recorded under one lock, so stop() can shut down the sockets of
        // each thread it joins.
        std::lock_guard lock(mutex);
        relayed.push_back(client);
        relayed.push_back(server);
        relays.emplace_back(pipe, client, server);
        relays.emplace_back(pipe, server, client);
    }
};

// The port is read back after bind, which is when port 0 has turned into a real one. The first
// accept is queued before the thread starts, since run() would return at once with no work.
HttpServer::HttpServer(uint16_t port) : m_impl(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_port = m_impl->acceptor.local_endpoint().port();
    m_impl->accept();
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void HttpServer::route(const std::string& method, const std::string& path, HttpHandler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[{method, path}] = std::move(handler);
}

void HttpServer::pass_upgrades(const std::string& path, uint16_t port) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->passes[path] = port;
}

void HttpServer::keep_requests(bool keep) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->keep = keep;
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->seen;
}

void HttpServer::stop() {
    // The first call does the work and later ones return here, so the destructor may follow an
    // explicit stop().
    if (m_impl->stopped.exchange(true)) return;
    // Posted so that the acceptor is closed on the thread that uses it, after a request in
    // progress has finished. stop() must not be called from a handler, because it joins that same
    // thread.
    asio::post(m_impl->io, [impl = m_impl.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->io.stop();
    });
    if (m_impl->thread.joinable()) m_impl->thread.join();
    std::vector<std::thread> relays;
    {
        // The server thread has ended by now, so no relay can be added behind this loop. Shutting
        // the sockets down wakes pipes blocked in a read; without that the joins below would wait
        // for the peers to close.
        std::lock_guard lock(m_impl->mutex);
        for (auto& socket : m_impl->relayed) {
            beast::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
        relays.swap(m_impl->relays);
    }
    for (auto& relay : relays) relay.join();
}

HttpResponse html(std::string body) { return {200, "text/html; charset=utf-8", std::move(body), {}}; }

}  // namespace test_support
