#include "support/ws_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Connection final : public WsConnection {
public:
    explicit Connection(websocket::stream<tcp::socket>& ws) : m_ws(ws) {}

    std::optional<std::string> read() override {
        beast::flat_buffer buffer;
        beast::error_code error;
        m_ws.read(buffer, error);
        if (error == websocket::error::closed) keep_peer_close();
        if (error) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }
    bool write(std::string_view bytes) override {
        beast::error_code error;
        m_ws.binary(true);
        m_ws.write(asio::buffer(bytes.data(), bytes.size()), error);
        return !error;
    }
    void close() override {
        beast::error_code error;
        m_ws.close(websocket::close_code::normal, error);
        // Without an error the close read the peer's Close back.
        if (!error) keep_peer_close();
    }
    void drop() override {
        beast::error_code error;
        m_ws.next_layer().shutdown(tcp::socket::shutdown_both, error);
        m_ws.next_layer().close(error);
    }
    void write_raw(std::string_view bytes) override {
        beast::error_code error;
        asio::write(m_ws.next_layer(), asio::buffer(bytes.data(), bytes.size()), error);
    }

    std::optional<WsClose> peer_close() const override { return m_peer_close; }

private:
    void keep_peer_close() {
        const websocket::close_reason& reason = m_ws.reason();
        m_peer_close = WsClose{static_cast<uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
    }

    websocket::stream<tcp::socket>& m_ws;
    std::optional<WsClose> m_peer_close;
};

}  // namespace

struct WsServer::Impl {
    Decide decide;
    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    std::mutex mutex;
    std::condition_variable stopped_signal;
    std::list<std::thread> threads;
    std::list<int> sockets;  // native handles of open connections, shut down on stop
    std::atomic<bool> running{true};
    std::atomic<int> upgrades{0};

    void accept() {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error || !running) return;
            std::lock_guard lock(mutex);
            sockets.push_back(socket.native_handle());
            // Frames go out at once, as the program's own end sends them: no wait on delayed acknowledgements.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
            accept();
        });
    }

    void serve(tcp::socket socket) {
        int handle = socket.native_handle();
        try {
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request);
            WsUpgrade upgrade;
            upgrade.target = std::string(request.target());
            for (const auto& field : request) {
                std::string name(field.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                upgrade.headers[name] = std::string(field.value());
            }
            ++upgrades;
            int status = decide(upgrade);
            if (status == 0) {
                std::unique_lock lock(mutex);
                stopped_signal.wait(lock, [this] { return !running; });
            } else if (status != 101) {
                http::response<http::string_body> refusal{static_cast<http::status>(status), request.version()};
                refusal.set(http::field::content_type, "text/plain");
                refusal.body() = "refused";
                refusal.prepare_payload();
                http::write(socket, refusal);
            } else {
                websocket::stream<tcp::socket> ws(std::move(socket));
                ws.accept(request);
                Connection connection(ws);
                handler(upgrade, connection);
            }
        } catch (const std::exception&) {
            // The peer went away or the test stopped the server: the connection simply ends.
        }
        std::lock_guard lock(mutex);
        sockets.remove(handle);
    }
};

WsServer::WsServer(Decide decide, Handler handler) : m_impl(std::make_unique<Impl>()) {
    m_impl->decide = std::move(decide);
    m_impl->handler = std::move(handler);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_impl->accept();
    m_impl->accept_thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
}

WsServer::~WsServer() { stop(); }

uint16_t WsServer::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::string WsServer::url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

int WsServer::connections() const { return m_impl->upgrades.load(); }

bool WsServer::running() const { return m_impl->running.load(); }

void WsServer::stop() {
    if (!m_impl->running.exchange(false)) return;
    asio::post(m_impl->io, [impl = m_impl.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    m_impl->io.stop();
    if (m_impl->accept_thread.joinable()) m_impl->accept_thread.join();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(m_impl->mutex);
        for (int handle : m_impl->sockets) ::shutdown(handle, SHUT_RDWR);
        threads.swap(m_impl->threads);
    }
    m_impl->stopped_signal.notify_all();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace test_support
