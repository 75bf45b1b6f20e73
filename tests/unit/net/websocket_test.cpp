/*
 * Drives the WebSocket client against a server in the same process. Each test runs one client
 * coroutine to its end on the calling thread while the server works beside it, and carries the
 * outcome out as a value to be checked afterwards. Covered are the upgrade with its headers,
 * messages and batches, the limits on size and time, and the different ways in which a connection
 * ends. Most tests share a server that echoes messages and obeys two trigger texts.
 */
#include "net/websocket.hpp"

#include "support/waits.hpp"
#include "support/ws_server.hpp"

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::WsConnection;
using test_support::WsServer;
using test_support::WsUpgrade;

// Runs one coroutine to its end on a fresh io_context; a watchdog fails the test instead of hanging.
template <typename T>
T run(asio::awaitable<T> body) {
    asio::io_context io;
    std::future<T> result = asio::co_spawn(io, std::move(body), asio::use_future);
    // Returns as soon as the context runs out of work, so the limit costs time only when something
    // hangs.
    io.run_for(test_support::wait_limit);
    // A wait of zero only looks: whatever could run has run by now, and nothing else drives this
    // context.
    EXPECT_EQ(result.wait_for(0s), std::future_status::ready) << "the coroutine did not finish";
    return result.get();
}

// Accepts every upgrade and echoes each message, except for the texts "drop-mid-frame" and
// "close", which end the connection in their own way. A string passed in is written from the
// server's side, so it has to outlive the server.
WsServer echo_server(std::string* seen_authorization = nullptr) {
    return WsServer(
        [seen_authorization](const WsUpgrade& upgrade) {
            // Stored before the 101 goes out, so it is in place once the client's connect has
            // succeeded. A missing header is stored as an empty string.
            if (seen_authorization)
                *seen_authorization = upgrade.headers.count("authorization") ? upgrade.headers.at("authorization") : "";
            return 101;
        },
        [](const WsUpgrade&, WsConnection& connection) {
            while (auto message = connection.read()) {
                if (*message == "drop-mid-frame") {
                    // The start of a final binary frame (82) whose length follows in 16 bits (7E):
                    // 01 00 announces 256 bytes, but only the seven of "partial" are sent. The
                    // count of 11 is needed because the literal holds a zero byte.
                    connection.write_raw(std::string("\x82\x7E\x01\x00partial", 11));
                    connection.drop();
                    return;
                }
                if (*message == "close") {
                    connection.close();
                    return;
                }
                connection.write(*message);
            }
        });
}

TEST(WebSocket, CarriesHeadersAndBinaryMessagesBothWays) {
    std::string authorization;
    WsServer server = echo_server(&authorization);
    // gtest's ASSERT macros use a plain return, which a coroutine may not contain. The steps
    // therefore end early with a text naming what went wrong, and the check on "ok" outside prints
    // it.
    auto outcome = run([&]() -> asio::awaitable<std::string> {
        // g++ 12 cannot keep a braced list alive across co_await: build the headers first.
        std::vector<net::Header> headers;
        headers.emplace_back("Authorization", "Bearer tok");
        auto socket = co_await net::WebSocket::connect(server.url("/api/v1/claude/device/socket?x=1"), headers,
                                                       test_support::wait_limit);
        if (!socket) co_return std::string("connect: ") + socket.error().text;
        // The bytes 00 01 FF hold a zero and are not valid UTF-8, so they come back unchanged only
        // if they travel as binary and with their length.
        std::string binary(3, '\0');
        binary[1] = 1;
        binary[2] = static_cast<char>(0xFF);
        if (!co_await (*socket)->send(binary, test_support::wait_limit)) co_return std::string("send failed");
        auto echoed = co_await (*socket)->receive(1024);
        if (!echoed) co_return std::string("receive: ") + echoed.error();
        // The comparison below uses a copy of the echo, so closing first does no harm to it.
        co_await (*socket)->close(test_support::wait_limit);
        co_return std::string(*echoed == binary ? "ok" : "different bytes");
    }());
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(authorization, "Bearer tok");
}

TEST(WebSocket, ABatchGoesOutWholeAndInOrder) {
    WsServer server = echo_server();
    auto outcome = run([&]() -> asio::awaitable<std::string> {
        std::vector<net::Header> headers;
        auto socket = co_await net::WebSocket::connect(server.url("/"), headers, test_support::wait_limit);
        if (!socket) co_return std::string("connect: ") + socket.error().text;
        // The sizes are chosen for the framing: 70,000 bytes no longer fit a 16-bit length, and an
        // empty message has to arrive as a message of its own.
        std::vector<std::string> texts = {"one", std::string(70'000, 'b'), "", "four"};
        // The views point into texts, which therefore has to stay unchanged until the batch has
        // been sent.
        std::vector<std::string_view> messages(texts.begin(), texts.end());
        if (!co_await (*socket)->send_all(messages, test_support::wait_limit)) co_return std::string("send failed");
        // An empty batch counts as a success, so callers need not check for it.
        if (!co_await (*socket)->send_all({}, test_support::wait_limit)) co_return std::string("empty batch failed");
        // The server answers one message after the other, so the order of the echoes is the order
        // in which the batch arrived. The read limit of 100,000 leaves room for the big one.
        for (const std::string& text : texts) {
            auto echoed = co_await (*socket)->receive(100'000);
            if (!echoed) co_return std::string("receive: ") + echoed.error();
            // Only the start is reported, or a misplaced big message would fill the output.
            if (*echoed != text) co_return "out of order: " + echoed->substr(0, 10);
        }
        co_await (*socket)->close(test_support::wait_limit);
        co_return std::string("ok");
    }());
    EXPECT_EQ(outcome, "ok");
}

// Whether each TCP connection of this process on `port` sends without Nagle's delay, as (end, on) for the
// client's end ("client") and the server's accepted end ("server").
std::vector<std::pair<std::string, bool>> no_delay_ends(uint16_t port) {
    std::vector<std::pair<std::string, bool>> ends;
    // Client and server live in this process, so its own descriptor table holds both ends of the
    // connection. The path exists on Linux only.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        struct stat info {};
        // Passes over files, pipes and the descriptor that this directory walk itself has open.
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        // The listening socket has the right local port too, but no peer, so getpeername fails and
        // it is left out. Only IPv4 is looked at, because port_of reads the address as
        // sockaddr_in.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.ss_family != AF_INET)
            continue;
        auto port_of = [](const sockaddr_storage& address) {
            return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        };
        int on = 0;
        socklen_t size = sizeof on;
        // A socket without this option is not TCP and has no place in the result.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) continue;
        // The client's end has the server's port as its peer; the accepted end has it as its own.
        if (port_of(peer) == port) ends.emplace_back("client", on != 0);
        else if (port_of(local) == port) ends.emplace_back("server", on != 0);
    }
    // Descriptors come in no useful order. Sorting by name puts "client" before "server", so the
    // caller can compare with a fixed list.
    std::sort(ends.begin(), ends.end());
    return ends;
}

TEST(WebSocket, BothEndsSendWithoutWaitingForAcknowledgements) {
    WsServer server = echo_server();
    std::vector<std::pair<std::string, bool>> ends;
    auto outcome = run([&]() -> asio::awaitable<std::string> {
        std::vector<net::Header> headers;
        auto socket = co_await net::WebSocket::connect(server.url("/"), headers, test_support::wait_limit);
        if (!socket) co_return std::string("connect: ") + socket.error().text;
        // Once an echo came back the server's end is surely open.
        if (!co_await (*socket)->send("x", test_support::wait_limit)) co_return std::string("send failed");
        if (!co_await (*socket)->receive(16)) co_return std::string("no echo");
        // Has to happen before the close, while both descriptors are still open.
        ends = no_delay_ends(server.port());
        co_await (*socket)->close(test_support::wait_limit);
        co_return std::string("ok");
    }());
    EXPECT_EQ(outcome, "ok");
    // The whole list is compared, so a missing end or a second connection on the port fails the
    // test as well.
    EXPECT_EQ(ends, (std::vector<std::pair<std::string, bool>>{{"client", true}, {"server", true}}));
}

TEST(WebSocket, ConnectFailuresAreTold) {
    struct Case {
        const char* name;
        // The status with which the server answers the upgrade; the row that expects a timeout
        // uses 0.
        int server_answer;
        // Empty means the address of the server started for the row. The rows that fill it in
        // never get as far as that server.
        std::string url_override;
        std::vector<net::Header> headers;
        net::ConnectFailure::Kind kind;
        // The HTTP status of the refusal, and 0 where no HTTP answer was received.
        int status;
    } cases[] = {
        {"unauthorized", 401, "", {}, net::ConnectFailure::Kind::Refused, 401},
        {"not found", 404, "", {}, net::ConnectFailure::Kind::Refused, 404},
        {"silent server times out", 0, "", {}, net::ConnectFailure::Kind::Timeout, 0},
        {"not a websocket url", 101, "http://127.0.0.1:1/x", {}, net::ConnectFailure::Kind::BadUrl, 0},
        {"token with a line break",
         101,
         "",
         {net::Header{"Authorization", "Bearer a\r\nX: y"}},
         net::ConnectFailure::Kind::BadHeader,
         0},
        {"nobody listening", 101, "ws://127.0.0.1:1/x", {}, net::ConnectFailure::Kind::Failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int answer = c.server_answer;
        WsServer server([answer](const WsUpgrade&) { return answer; }, [](const WsUpgrade&, WsConnection&) {});
        std::string url = c.url_override.empty() ? server.url("/s") : c.url_override;
        auto failure = run([&]() -> asio::awaitable<net::ConnectFailure> {
            // Only the silent server should time out; the others answer well within a loaded machine's minute.
            auto timeout = c.kind == net::ConnectFailure::Kind::Timeout
                               ? std::chrono::milliseconds(300)
                               : std::chrono::milliseconds(test_support::wait_limit);
            auto socket = co_await net::WebSocket::connect(url, c.headers, timeout);
            // An unexpected success is reported as Failed with status -1. The row that expects
            // Failed wants status 0, so even there a connection that came about fails the test.
            co_return socket ? net::ConnectFailure{net::ConnectFailure::Kind::Failed, -1, "connected"} : socket.error();
        }());
        EXPECT_EQ(failure.kind, c.kind) << failure.text;
        EXPECT_EQ(failure.status, c.status);
        server.stop();
    }
}

TEST(WebSocket, BrokenAndOversizedMessagesFailTheRead) {
    struct Case {
        const char* name;
        std::string trigger;
        // The first limit is 1 MiB, far above the announced 256 bytes, so only the broken frame
        // can fail that read. In the second row the echo is twice the limit.
        size_t max_bytes;
    } cases[] = {
        {"server dies mid-frame", "drop-mid-frame", 1 << 20},
        {"message over the limit", std::string(2000, 'x'), 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsServer server = echo_server();
        auto outcome = run([&]() -> asio::awaitable<bool> {
            auto socket =
                co_await net::WebSocket::connect(server.url("/"), std::vector<net::Header>(), test_support::wait_limit);
            // False means that the read did not fail, so a connection that never came about cannot
            // pass for the expected error.
            if (!socket) co_return false;
            // The result is not looked at: if the trigger did not go out, no failure of the
            // server's making follows, and the read below is what the test judges.
            co_await (*socket)->send(c.trigger, test_support::wait_limit);
            auto reply = co_await (*socket)->receive(c.max_bytes);
            co_return !reply.has_value();
        }());
        EXPECT_TRUE(outcome);
    }
}

TEST(WebSocket, PeerCloseReadsAsClosed) {
    WsServer server = echo_server();
    auto outcome = run([&]() -> asio::awaitable<std::string> {
        auto socket =
            co_await net::WebSocket::connect(server.url("/"), std::vector<net::Header>(), test_support::wait_limit);
        if (!socket) co_return std::string("no socket");
        co_await (*socket)->send("close", test_support::wait_limit);
        auto reply = co_await (*socket)->receive(1024);
        // An orderly close by the peer has its own error text, by which callers can tell it from
        // other failed reads.
        co_return reply ? std::string("a message") : reply.error();
    }());
    EXPECT_EQ(outcome, "closed");
}

// The peer gets the Close as the caller chose it: the normal code, or no code and no reason at all.
TEST(WebSocket, TheCloseCarriesTheNormalCodeOrNone) {
    struct Case {
        const char* name;
        bool with_code;
        // Code 0 stands for a Close frame that carried no code.
        test_support::WsClose expected;
    };
    const Case cases[] = {
        {"close", true, {1000, ""}},
        {"close_without_code", false, {0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A promise cannot be copied, so the handler and the test share it through a pointer. It
        // is made anew for each row because it can be set only once.
        auto seen = std::make_shared<std::promise<std::optional<test_support::WsClose>>>();
        WsServer server([](const WsUpgrade&) { return 101; },
                        [seen](const WsUpgrade&, WsConnection& connection) {
                            // Reading on until no message comes is what brings the peer's Close
                            // in; only after that is there something to ask for.
                            while (connection.read()) {
                            }
                            seen->set_value(connection.peer_close());
                        });
        auto outcome = run([&]() -> asio::awaitable<std::string> {
            auto socket =
                co_await net::WebSocket::connect(server.url("/"), std::vector<net::Header>(), test_support::wait_limit);
            if (!socket) co_return std::string("no socket");
            if (c.with_code) co_await (*socket)->close(test_support::wait_limit);
            else co_await (*socket)->close_without_code(test_support::wait_limit);
            co_return std::string("ok");
        }());
        ASSERT_EQ(outcome, "ok");
        auto got = seen->get_future();
        // The client may be done before the server's handler is, so the test waits for the
        // handler's word.
        ASSERT_EQ(got.wait_for(test_support::wait_limit), std::future_status::ready);
        const std::optional<test_support::WsClose> close = got.get();
        // Empty means that the connection ended without any Close frame, which is not the same as
        // a Close without a code.
        ASSERT_TRUE(close.has_value()) << "the server saw no Close";
        EXPECT_EQ(*close, c.expected);
    }
}

// A peer that stops reading: a send that cannot go out within its time fails as timed out, also when an
// earlier send had a much later deadline, and the socket is unusable after.
TEST(WebSocket, ASendThatCannotGoOutInTimeFails) {
    struct Case {
        const char* name;
        bool earlier_long_send;
    } cases[] = {
        {"first send", false},
        {"after a send with a later deadline", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        // A shared future can be copied into the handler, and a plain one cannot.
        std::shared_future<void> released = release.get_future().share();
        // The handler accepts and then never reads, so sent data piles up in the socket buffers
        // until nothing more fits.
        WsServer server([](const WsUpgrade&) { return 101; },
                        [released](const WsUpgrade&, WsConnection&) { released.wait(); });
        auto outcome = run([&]() -> asio::awaitable<std::string> {
            auto socket =
                co_await net::WebSocket::connect(server.url("/"), std::vector<net::Header>(), test_support::wait_limit);
            if (!socket) co_return std::string("no socket");
            // This small message fits the buffers and succeeds at once. Its deadline of ten
            // minutes must not stay in force for the next send.
            if (c.earlier_long_send && !co_await (*socket)->send("x", 10min))
                co_return std::string("small send failed");
            // Far more than the loopback buffers of both ends hold.
            std::string big(64 << 20, 'b');
            // 64 MiB cannot go out while nobody reads, so the 200 ms run out with part of the
            // message possibly sent.
            auto sent = co_await (*socket)->send(big, 200ms);
            if (sent) co_return std::string("sent");
            // This one has plenty of time, so if it fails, that is due to the state the timeout
            // left the socket in. After a partly sent frame the peer could no longer tell where
            // the next one begins.
            auto again = co_await (*socket)->send("x", test_support::wait_limit);
            co_return sent.error() + (again ? ", then usable" : ", then unusable");
        }());
        // Lets the handler return before the server goes out of scope at the end of the row.
        release.set_value();
        EXPECT_EQ(outcome, "timed out, then unusable");
    }
}

}  // namespace
