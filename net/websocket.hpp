#pragma once
// A WebSocket client of binary messages over TCP ("ws") or TLS ("wss"), on Boost.Beast. It belongs to
// the Asio io_context it was connected on: one reader and one writer at a time, never two of either.

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace net {

using Header = std::pair<std::string, std::string>;

struct ConnectFailure {
    enum class Kind {
        BadUrl,     // the URL cannot become an upgrade request
        BadHeader,  // a header value cannot be carried (line breaks, control characters)
        Refused,    // the server answered the upgrade with another HTTP status (see `status`)
        Timeout,    // connect, TLS and upgrade did not finish in time
        Failed,     // anything else: name resolution, refused connection, TLS, protocol
    };
    Kind kind = Kind::Failed;
    int status = 0;
    std::string text;
};

// True when `value` may stand in an HTTP header: visible ASCII, blanks and tabs, and UTF-8 bytes.
bool is_header_value(std::string_view value);

class WebSocket {
public:
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Resolves, connects, shakes hands over TLS for "wss" (peer and host name verified against the system's
    // roots) and upgrades with the extra headers, all within `timeout`.
    static boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, ConnectFailure>> connect(
        std::string url, std::vector<Header> headers, std::chrono::steady_clock::duration timeout);

    // Sends one binary message, written and flushed within `timeout`; an error leaves the socket unusable.
    boost::asio::awaitable<std::expected<void, std::string>> send(std::string_view bytes,
                                                                  std::chrono::steady_clock::duration timeout);
    // Sends the messages in order, all of them written and flushed within the one `timeout`.
    boost::asio::awaitable<std::expected<void, std::string>> send_all(std::span<const std::string_view> messages,
                                                                      std::chrono::steady_clock::duration timeout);

    // The next whole message (binary or text). "closed" when the peer closed, else the failure's text;
    // a message over `max_bytes` fails the read.
    boost::asio::awaitable<std::expected<std::string, std::string>> receive(size_t max_bytes);

    // Sends a Close message with the code 1000 (normal closure) and waits for it to go out at most `timeout`;
    // the outcome is not reported.
    boost::asio::awaitable<void> close(std::chrono::steady_clock::duration timeout);
    // The same with a Close message that carries no code and no reason (an empty body).
    boost::asio::awaitable<void> close_without_code(std::chrono::steady_clock::duration timeout);

    // Whether the last message `receive` gave was a text message (else binary).
    bool got_text() const;

    // Closes the connection at once, without a Close message: every pending and later call fails.
    void abort();

    // Cancels a pending receive or send from the owning io_context (the awaiting side sees a failure).
    void cancel();

private:
    struct Impl;
    boost::asio::awaitable<void> send_close(bool with_code, std::chrono::steady_clock::duration timeout);
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;  // shared with the send deadline's timer, which may outlive the socket
};

}  // namespace net
