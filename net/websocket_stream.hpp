#pragma once
// A Channel on one kind of Beast WebSocket stream; only websocket_plain.cpp and websocket_tls.cpp include it, each
// for its own kind.

#include "net/websocket_channel.hpp"

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace net::detail {

template <typename Stream>
class StreamChannel final : public Channel {
public:
    // What comes between the TCP connection and the upgrade: TLS's handshake, or nothing.
    using Secure = std::function<boost::asio::awaitable<std::optional<ConnectFailure>>(Stream&)>;

    // `keep` is what the stream needs to outlive it (the TLS context).
    StreamChannel(std::shared_ptr<void> keep, std::unique_ptr<Stream> ws, Secure secure)
        : m_keep(std::move(keep)), m_ws(std::move(ws)), m_secure(std::move(secure)) {}

    boost::asio::awaitable<std::optional<ConnectFailure>> open(const boost::asio::ip::tcp::resolver::results_type& endpoints,
                                                               const Target& target,
                                                               const std::vector<Header>& headers) override {
        namespace beast = boost::beast;
        auto& lowest = beast::get_lowest_layer(*m_ws);
        auto [error, endpoint] = co_await lowest.async_connect(endpoints, token);
        if (error) co_return ConnectFailure{ConnectFailure::Kind::Failed, 0, error.message()};
        // Messages go out as soon as they are written. With Nagle's algorithm a message written in more than
        // one piece (frame header, then payload) waits for the peer's delayed acknowledgement, some 40 ms a
        // message.
        beast::error_code ignored;  // a socket that refuses still works, only slower
        lowest.socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        if (m_secure)
            if (std::optional<ConnectFailure> failure = co_await m_secure(*m_ws)) co_return failure;
        m_ws->set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        beast::websocket::response_type response;
        auto [upgrade_error] = co_await m_ws->async_handshake(response, target.authority, target.resource, token);
        if (!upgrade_error) co_return std::nullopt;
        if (upgrade_error == beast::websocket::error::upgrade_declined)
            co_return ConnectFailure{ConnectFailure::Kind::Refused, static_cast<int>(response.result_int()),
                                     "upgrade refused"};
        co_return ConnectFailure{ConnectFailure::Kind::Failed, 0, upgrade_error.message()};
    }

    void settle() override {
        namespace beast = boost::beast;
        beast::get_lowest_layer(*m_ws).expires_never();
        m_ws->set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
        m_ws->binary(true);
    }

    boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes) override {
        auto [error, written] = co_await m_ws->async_write(boost::asio::buffer(bytes.data(), bytes.size()), token);
        co_return error;
    }

    boost::asio::awaitable<std::expected<std::string, std::string>> read(size_t max_bytes) override {
        namespace beast = boost::beast;
        beast::flat_buffer buffer;
        m_ws->read_message_max(max_bytes);
        auto [error, read] = co_await m_ws->async_read(buffer, token);
        if (error == beast::websocket::error::closed) co_return std::unexpected(std::string("closed"));
        if (error) co_return std::unexpected(error.message());
        co_return beast::buffers_to_string(buffer.data());
    }

    boost::asio::awaitable<void> close(bool with_code) override {
        namespace websocket = boost::beast::websocket;
        // Beast writes a Close of code "none" with an empty body.
        const websocket::close_reason reason = with_code ? websocket::close_code::normal : websocket::close_code::none;
        co_await m_ws->async_close(reason, token);
    }

    bool got_text() const override { return m_ws->got_text(); }

    void close_socket() override {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(*m_ws).socket().close(ignored);
    }

    void cancel() override {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(*m_ws).socket().cancel(ignored);
    }

private:
    static constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);

    std::shared_ptr<void> m_keep;  // declared first: it outlives the stream
    std::unique_ptr<Stream> m_ws;
    Secure m_secure;
};

}  // namespace net::detail
