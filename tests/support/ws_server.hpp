#pragma once
// A WebSocket server on loopback for tests. Each connection runs the test's handler on a thread of its
// own with blocking reads and writes; stopping the server unblocks and joins them all.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

struct WsUpgrade {
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names lower-cased
};

// A Close message as the peer sent it; code 0 when it carried no code (an empty body).
struct WsClose {
    uint16_t code = 0;
    std::string reason;
    bool operator==(const WsClose&) const = default;
};

class WsConnection {
public:
    virtual ~WsConnection() = default;
    // The next message, or nullopt when the peer closed or the connection failed.
    virtual std::optional<std::string> read() = 0;
    // Sends one binary message; false when the connection is gone.
    virtual bool write(std::string_view bytes) = 0;
    // A proper Close handshake.
    virtual void close() = 0;
    // Drops the TCP connection without a Close, as a crashed server would.
    virtual void drop() = 0;
    // Writes raw bytes on the TCP socket, e.g. half a frame before dropping.
    virtual void write_raw(std::string_view bytes) = 0;
    // The peer's Close, once a read ended on it or close() got it back; nullopt until then, or when the
    // connection ended without one.
    virtual std::optional<WsClose> peer_close() const = 0;
};

class WsServer {
public:
    // Answers the upgrade: 101 accepts, another status refuses with that status, 0 never answers.
    using Decide = std::function<int(const WsUpgrade&)>;
    using Handler = std::function<void(const WsUpgrade&, WsConnection&)>;

    WsServer(Decide decide, Handler handler);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    uint16_t port() const;
    std::string url(std::string_view path) const;  // "ws://127.0.0.1:<port><path>"
    int connections() const;                       // upgrades seen so far

    // True while the server is running; handlers that loop should stop when it turns false.
    bool running() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace test_support
