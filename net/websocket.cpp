#include "net/websocket.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <optional>

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Duration = std::chrono::steady_clock::duration;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

constexpr auto token = asio::as_tuple(asio::use_awaitable);

struct Target {
    bool tls = false;
    std::string host;  // for resolving and TLS name checks, without brackets
    std::string port;
    std::string authority;  // the Host header: host and port as written, no user part
    std::string resource;   // path and query
};

std::optional<Target> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    Target target;
    std::string scheme(parsed->scheme());
    if (scheme == "wss") target.tls = true;
    else if (scheme != "ws") return std::nullopt;
    if (!parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    target.host = parsed->host_address();
    target.port = parsed->has_port() ? std::string(parsed->port()) : (target.tls ? "443" : "80");
    target.authority = std::string(parsed->encoded_host_and_port());
    target.resource = std::string(parsed->encoded_path());
    if (target.resource.empty()) target.resource = "/";
    if (parsed->has_query()) target.resource += "?" + std::string(parsed->encoded_query());
    return target;
}

template <typename Stream>
void add_headers(Stream& ws, const std::vector<Header>& headers) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
}

// Upgrades an open stream; on refusal reports the server's status.
template <typename Stream>
asio::awaitable<std::optional<ConnectFailure>> upgrade(Stream& ws, const Target& target) {
    websocket::response_type response;
    auto [error] = co_await ws.async_handshake(response, target.authority, target.resource, token);
    if (!error) co_return std::nullopt;
    if (error == websocket::error::upgrade_declined)
        co_return ConnectFailure{ConnectFailure::Kind::Refused, static_cast<int>(response.result_int()),
                                 "upgrade refused"};
    co_return ConnectFailure{ConnectFailure::Kind::Failed, 0, error.message()};
}

// Messages go out as soon as they are written. With Nagle's algorithm a message written in more than one
// piece (frame header, then payload) waits for the peer's delayed acknowledgement, some 40 ms a message.
void no_delay(beast::tcp_stream& stream) {
    beast::error_code ignored;  // a socket that refuses still works, only slower
    stream.socket().set_option(tcp::no_delay(true), ignored);
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
    std::unique_ptr<ssl::context> tls_context;  // must outlive the TLS stream
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;

    // The send deadline. Arming a timer and racing it against every write costs a timer update and a
    // cancellation hand-off per send, which is most of a small message's latency. One timer instead
    // stays armed across sends and only moves when it fires or when a send's deadline comes sooner.
    std::optional<asio::steady_timer> send_timer;
    std::chrono::steady_clock::time_point send_deadline;
    std::chrono::steady_clock::time_point timer_at;  // when the armed timer fires
    uint64_t timer_generation = 0;                   // a wait that was re-armed since ignores its firing
    bool timer_armed = false;
    bool sending = false;
    bool send_timed_out = false;

    template <typename Body>
    auto with_stream(Body body) {
        if (plain) return body(*plain);
        return body(*tls);
    }

    void close_socket() {
        beast::error_code ignored;
        with_stream([&](auto& ws) {
            beast::get_lowest_layer(ws).socket().close(ignored);
            return 0;
        });
    }

    // Leaves no timer behind to keep the io_context busy once the socket is closing.
    void disarm_send_timer() {
        if (!timer_armed) return;
        timer_armed = false;
        ++timer_generation;
        send_timer->cancel();
    }

    // Makes sure the timer fires no later than the current send's deadline.
    void arm_send_timer() {
        if (timer_armed && timer_at <= send_deadline) return;
        timer_armed = true;
        timer_at = send_deadline;
        uint64_t generation = ++timer_generation;
        send_timer->expires_at(timer_at);
        std::weak_ptr<Impl> weak = weak_from_this();
        send_timer->async_wait([weak, generation](beast::error_code) {
            auto impl = weak.lock();
            if (!impl || impl->timer_generation != generation) return;
            impl->timer_armed = false;
            if (!impl->sending) return;  // the next send arms it again
            if (std::chrono::steady_clock::now() < impl->send_deadline) {
                impl->arm_send_timer();
                return;
            }
            // Cut the connection under the pending write: it fails at once and the socket is unusable.
            impl->send_timed_out = true;
            impl->close_socket();
        });
    }
};

bool is_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<std::expected<std::unique_ptr<WebSocket>, ConnectFailure>> WebSocket::connect(
    std::string url, std::vector<Header> headers, Duration timeout) {
    using Result = std::expected<std::unique_ptr<WebSocket>, ConnectFailure>;
    std::optional<Target> target = parse_target(url);
    if (!target) co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::BadUrl, 0, "bad url"});
    for (const auto& [name, value] : headers)
        if (!is_header_value(value) || name.empty())
            co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::BadHeader, 0, "bad header value"});

    auto executor = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>();

    auto attempt = [&]() -> asio::awaitable<Result> {
        tcp::resolver resolver(executor);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(target->host, target->port, token);
        if (resolve_error)
            co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Failed, 0, resolve_error.message()});
        std::optional<ConnectFailure> failure;
        if (!target->tls) {
            impl->plain = std::make_unique<PlainStream>(executor);
            auto [error, endpoint] = co_await beast::get_lowest_layer(*impl->plain).async_connect(endpoints, token);
            if (error) co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Failed, 0, error.message()});
            no_delay(beast::get_lowest_layer(*impl->plain));
            add_headers(*impl->plain, headers);
            failure = co_await upgrade(*impl->plain, *target);
        } else {
            impl->tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
            impl->tls_context->set_default_verify_paths();
            impl->tls_context->set_verify_mode(ssl::verify_peer);
            impl->tls = std::make_unique<TlsStream>(executor, *impl->tls_context);
            auto& tls_layer = impl->tls->next_layer();
            tls_layer.set_verify_callback(ssl::host_name_verification(target->host));
            if (!SSL_set_tlsext_host_name(tls_layer.native_handle(), target->host.c_str()))
                co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Failed, 0, "tls name"});
            auto [error, endpoint] = co_await beast::get_lowest_layer(*impl->tls).async_connect(endpoints, token);
            if (error) co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Failed, 0, error.message()});
            no_delay(beast::get_lowest_layer(*impl->tls));
            auto [tls_error] = co_await tls_layer.async_handshake(ssl::stream_base::client, token);
            if (tls_error)
                co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Failed, 0, tls_error.message()});
            add_headers(*impl->tls, headers);
            failure = co_await upgrade(*impl->tls, *target);
        }
        if (failure) co_return std::unexpected(*failure);
        co_return Result(nullptr);
    };

    asio::steady_timer deadline(executor, timeout);
    auto outcome = co_await (attempt() || deadline.async_wait(token));
    if (outcome.index() == 1) co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Timeout, 0, "timed out"});
    Result result = std::move(std::get<0>(outcome));
    if (!result) co_return result;
    impl->with_stream([](auto& ws) {
        // The WebSocket layer keeps its own timeouts from here on; ours are per call.
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws.binary(true);
        return 0;
    });
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<std::expected<void, std::string>> WebSocket::send(std::string_view bytes, Duration timeout) {
    co_return co_await send_all(std::span<const std::string_view>(&bytes, 1), timeout);
}

asio::awaitable<std::expected<void, std::string>> WebSocket::send_all(std::span<const std::string_view> messages,
                                                                      Duration timeout) {
    Impl& impl = *m_impl;
    if (impl.send_timed_out) co_return std::unexpected(std::string("timed out"));
    if (messages.empty()) co_return std::expected<void, std::string>{};
    if (!impl.send_timer) impl.send_timer.emplace(co_await asio::this_coro::executor);
    impl.send_deadline = std::chrono::steady_clock::now() + timeout;
    impl.sending = true;
    impl.arm_send_timer();
    beast::error_code error;
    for (std::string_view bytes : messages) {
        if (impl.plain) {
            auto [e, n] = co_await impl.plain->async_write(asio::buffer(bytes.data(), bytes.size()), token);
            error = e;
        } else {
            auto [e, n] = co_await impl.tls->async_write(asio::buffer(bytes.data(), bytes.size()), token);
            error = e;
        }
        if (error) break;
    }
    impl.sending = false;
    if (impl.send_timed_out) co_return std::unexpected(std::string("timed out"));
    if (error) co_return std::unexpected(error.message());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> WebSocket::receive(size_t max_bytes) {
    beast::flat_buffer buffer;
    beast::error_code error;
    if (m_impl->plain) {
        m_impl->plain->read_message_max(max_bytes);
        auto [e, n] = co_await m_impl->plain->async_read(buffer, token);
        error = e;
    } else {
        m_impl->tls->read_message_max(max_bytes);
        auto [e, n] = co_await m_impl->tls->async_read(buffer, token);
        error = e;
    }
    if (error == websocket::error::closed) co_return std::unexpected(std::string("closed"));
    if (error) co_return std::unexpected(error.message());
    co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> WebSocket::close(Duration timeout) { co_await send_close(true, timeout); }

asio::awaitable<void> WebSocket::close_without_code(Duration timeout) { co_await send_close(false, timeout); }

asio::awaitable<void> WebSocket::send_close(bool with_code, Duration timeout) {
    m_impl->disarm_send_timer();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, timeout);
    // Beast writes a Close of code "none" with an empty body.
    const websocket::close_reason reason = with_code ? websocket::close_code::normal : websocket::close_code::none;
    auto send = [&]() -> asio::awaitable<void> {
        if (m_impl->plain) co_await m_impl->plain->async_close(reason, token);
        else co_await m_impl->tls->async_close(reason, token);
    };
    co_await (send() || deadline.async_wait(token));
}

void WebSocket::abort() {
    m_impl->disarm_send_timer();
    m_impl->close_socket();
}

bool WebSocket::got_text() const { return m_impl->plain ? m_impl->plain->got_text() : m_impl->tls->got_text(); }

void WebSocket::cancel() {
    beast::error_code ignored;
    m_impl->with_stream([&](auto& ws) {
        beast::get_lowest_layer(ws).socket().cancel(ignored);
        return 0;
    });
}

}  // namespace net
