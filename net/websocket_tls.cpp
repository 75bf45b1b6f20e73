// The TLS ("wss") WebSocket stream's Beast code, in a unit of its own (see websocket_channel.hpp).
#include "net/websocket_stream.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace net::detail {

// The context is shared because StreamChannel keeps it alive for as long as the stream built on
// it. Nothing touches the network here: the lambda runs later, when `open` has connected TCP and
// before it upgrades.
std::unique_ptr<Channel> tls_channel(const boost::asio::any_io_executor& executor, const std::string& host) {
    namespace ssl = boost::asio::ssl;
    using Stream = boost::beast::websocket::stream<ssl::stream<boost::beast::tcp_stream>>;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    // A verified chain alone would admit a valid certificate issued for another host, so the
    // callback below also matches the name.
    context->set_verify_mode(ssl::verify_peer);
    auto ws = std::make_unique<Stream>(executor, *context);
    ws->next_layer().set_verify_callback(ssl::host_name_verification(host));
    StreamChannel<Stream>::Secure secure = [host](Stream& stream) -> boost::asio::awaitable<std::optional<ConnectFailure>> {
        auto& tls_layer = stream.next_layer();
        // The name goes into the ClientHello, so it must be set before the handshake; a server
        // with several hosts picks its certificate by it.
        if (!SSL_set_tlsext_host_name(tls_layer.native_handle(), host.c_str()))
            co_return ConnectFailure{ConnectFailure::Kind::Failed, 0, "tls name"};
        auto [error] = co_await tls_layer.async_handshake(ssl::stream_base::client,
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) co_return ConnectFailure{ConnectFailure::Kind::Failed, 0, error.message()};
        co_return std::nullopt;
    };
    return std::make_unique<StreamChannel<Stream>>(std::move(context), std::move(ws), std::move(secure));
}

}  // namespace net::detail
