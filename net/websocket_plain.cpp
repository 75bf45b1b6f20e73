// The plain ("ws") WebSocket stream's Beast code, in a unit of its own (see websocket_channel.hpp).
#include "net/websocket_stream.hpp"

namespace net::detail {

std::unique_ptr<Channel> plain_channel(const boost::asio::any_io_executor& executor) {
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    return std::make_unique<StreamChannel<Stream>>(nullptr, std::make_unique<Stream>(executor),
                                                   StreamChannel<Stream>::Secure());
}

}  // namespace net::detail
