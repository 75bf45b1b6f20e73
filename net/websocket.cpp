/*
 * Implements a WebSocket client as coroutines over a channel that is either TLS or plain, chosen
 * by the URL's scheme. connect parses the URL, checks the headers, races lookup and opening
 * against a deadline, and hands out a WebSocket only on success. Sends share one timer, whose
 * handler closes the socket when a write overruns; receive passes straight to the channel and sets
 * no deadline here. The timer handler and the calls use the same unlocked fields, so they must not
 * run at the same time.
 */
#include "net/websocket.hpp"

#include "net/websocket_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <optional>

namespace net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Duration = std::chrono::steady_clock::duration;
using detail::Target;

// Errors arrive as the first element of a tuple instead of being thrown, so an expired timer
// counts as a normal finish in the races below.
constexpr auto token = asio::as_tuple(asio::use_awaitable);

std::optional<Target> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    Target target;
    std::string scheme(parsed->scheme());
    if (scheme == "wss") target.tls = true;
    else if (scheme != "ws") return std::nullopt;
    if (!parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    // An IPv6 literal loses its brackets here, as the resolver needs, while the authority below
    // keeps them.
    target.host = parsed->host_address();
    target.port = parsed->has_port() ? std::string(parsed->port()) : (target.tls ? "443" : "80");
    target.authority = std::string(parsed->encoded_host_and_port());
    target.resource = std::string(parsed->encoded_path());
    if (target.resource.empty()) target.resource = "/";
    if (parsed->has_query()) target.resource += "?" + std::string(parsed->encoded_query());
    return target;
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
    std::unique_ptr<detail::Channel> channel;
    // The send deadline. Arming a timer and racing it against every write costs a timer update and a
    // cancellation hand-off per send, which is most of a small message's latency. One timer instead
    // stays armed across sends and only moves when it fires or when a send's deadline comes sooner.
    std::optional<asio::steady_timer> send_timer;
    // The deadline of the latest send_all, one for its whole batch.
    std::chrono::steady_clock::time_point send_deadline;
    std::chrono::steady_clock::time_point timer_at;  // when the armed timer fires
    uint64_t timer_generation = 0;                   // a wait that was re-armed since ignores its firing
    bool timer_armed = false;
    // Lets the timer handler tell an overrunning write from a firing between sends.
    bool sending = false;
    // Stays set once the deadline has cut the connection, so later sends fail at once.
    bool send_timed_out = false;

    void close_socket() { channel->close_socket(); }

    // Leaves no timer behind to keep the io_context busy once the socket is closing.
    void disarm_send_timer() {
        if (!timer_armed) return;
        timer_armed = false;
        // Cancelling cannot take back a handler that is already queued; the new generation makes
        // it return without effect.
        ++timer_generation;
        send_timer->cancel();
    }

    // Makes sure the timer fires no later than the current send's deadline.
    void arm_send_timer() {
        // With the timer set for second 10, a send due at 12 leaves it alone, and the handler
        // re-arms it for 12 if that send is still running. A send due at 5 moves it forward.
        if (timer_armed && timer_at <= send_deadline) return;
        timer_armed = true;
        timer_at = send_deadline;
        uint64_t generation = ++timer_generation;
        // Moving the expiry cancels the earlier wait, whose handler still runs; it finds a newer
        // generation and leaves the state alone.
        send_timer->expires_at(timer_at);
        // A weak reference, so a pending wait does not keep a dropped connection alive.
        std::weak_ptr<Impl> weak = weak_from_this();
        send_timer->async_wait([weak, generation](boost::system::error_code) {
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

// Refuses control characters other than tab, among them the CR and LF that would end the header
// line early. An empty value and bytes from 0x80 up pass.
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

    // Captures connect's locals by reference, which holds because connect awaits it to the end.
    // Its failures are returned as values, so they end the race at once instead of leaving it to
    // the timer.
    auto attempt = [&]() -> asio::awaitable<Result> {
        tcp::resolver resolver(executor);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(target->host, target->port, token);
        if (resolve_error)
            co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Failed, 0, resolve_error.message()});
        impl->channel = target->tls ? detail::tls_channel(executor, target->host) : detail::plain_channel(executor);
        if (std::optional<ConnectFailure> failure = co_await impl->channel->open(endpoints, *target, headers))
            co_return std::unexpected(*failure);
        // The null pointer only marks success; the real object is built after the race.
        co_return Result(nullptr);
    };

    asio::steady_timer deadline(executor, timeout);
    // The first to finish cancels the other, and the race returns once both have ended. Index 1
    // means the timer came first.
    auto outcome = co_await (attempt() || deadline.async_wait(token));
    if (outcome.index() == 1) co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Timeout, 0, "timed out"});
    Result result = std::move(std::get<0>(outcome));
    if (!result) co_return result;
    // The WebSocket layer keeps its own timeouts from here on; ours are per call.
    impl->channel->settle();
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<std::expected<void, std::string>> WebSocket::send(std::string_view bytes, Duration timeout) {
    // The one-element span points at this coroutine's own parameter, which lives until send_all is
    // done; the bytes themselves must be kept alive by the caller.
    co_return co_await send_all(std::span<const std::string_view>(&bytes, 1), timeout);
}

// Writes the messages in order and stops at the first error, so earlier ones may already be sent
// when it fails. An empty batch succeeds without touching the timer, unless an earlier send timed
// out.
asio::awaitable<std::expected<void, std::string>> WebSocket::send_all(std::span<const std::string_view> messages,
                                                                      Duration timeout) {
    Impl& impl = *m_impl;
    if (impl.send_timed_out) co_return std::unexpected(std::string("timed out"));
    if (messages.empty()) co_return std::expected<void, std::string>{};
    if (!impl.send_timer) impl.send_timer.emplace(co_await asio::this_coro::executor);
    impl.send_deadline = std::chrono::steady_clock::now() + timeout;
    impl.sending = true;
    impl.arm_send_timer();
    boost::system::error_code error;
    for (std::string_view bytes : messages) {
        error = co_await impl.channel->write(bytes);
        if (error) break;
    }
    // The timer stays armed for the next send to reuse.
    impl.sending = false;
    // Tested before the write error, which in this case is only the result of the handler closing
    // the socket.
    if (impl.send_timed_out) co_return std::unexpected(std::string("timed out"));
    if (error) co_return std::unexpected(error.message());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> WebSocket::receive(size_t max_bytes) {
    co_return co_await m_impl->channel->read(max_bytes);
}

asio::awaitable<void> WebSocket::close(Duration timeout) { co_await send_close(true, timeout); }

asio::awaitable<void> WebSocket::close_without_code(Duration timeout) { co_await send_close(false, timeout); }

asio::awaitable<void> WebSocket::send_close(bool with_code, Duration timeout) {
    // The closing exchange has its own deadline, so a leftover send timer must not fire into it.
    m_impl->disarm_send_timer();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, timeout);
    // Returns when the channel has closed or the time is up, without telling the caller which.
    co_await (m_impl->channel->close(with_code) || deadline.async_wait(token));
}

void WebSocket::abort() {
    m_impl->disarm_send_timer();
    m_impl->close_socket();
}

bool WebSocket::got_text() const { return m_impl->channel->got_text(); }

void WebSocket::cancel() { m_impl->channel->cancel(); }

}  // namespace net
