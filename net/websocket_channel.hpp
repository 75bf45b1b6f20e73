#pragma once
// The WebSocket stream beneath net::WebSocket, plain or over TLS, behind virtual calls. Each kind of stream is a
// whole Beast WebSocket state machine of its own; each is instantiated once, in a unit of its own
// (websocket_plain.cpp, websocket_tls.cpp), so that the two compile apart and net::WebSocket compiles neither.
// Only net/ includes this.

#include "net/websocket.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace net::detail {

struct Target {
    bool tls = false;
    std::string host;  // for resolving and TLS name checks, without brackets
    std::string port;
    std::string authority;  // the Host header: host and port as written, no user part
    std::string resource;   // path and query
};

class Channel {
public:
    virtual ~Channel() = default;

    // Connects to the first of `endpoints` that answers, shakes hands over TLS for a TLS channel and upgrades
    // with the extra headers. No time limit of its own: the caller races it against its deadline.
    virtual boost::asio::awaitable<std::optional<ConnectFailure>> open(
        const boost::asio::ip::tcp::resolver::results_type& endpoints, const Target& target,
        const std::vector<Header>& headers) = 0;
    // Once open: the WebSocket layer keeps its own timeouts from here on, and messages go out binary.
    virtual void settle() = 0;

    // Writes one binary message.
    virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes) = 0;
    // The next whole message, "closed" when the peer closed, else the failure's text.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> read(size_t max_bytes) = 0;
    // Sends a Close message, with the code 1000 or with no code and no reason.
    virtual boost::asio::awaitable<void> close(bool with_code) = 0;

    virtual bool got_text() const = 0;
    // Closes the socket beneath at once: every pending and later call fails.
    virtual void close_socket() = 0;
    // Cancels what is pending on the socket.
    virtual void cancel() = 0;
};

std::unique_ptr<Channel> plain_channel(const boost::asio::any_io_executor& executor);
// The peer and its host name are verified against the system's roots.
std::unique_ptr<Channel> tls_channel(const boost::asio::any_io_executor& executor, const std::string& host);

}  // namespace net::detail
