/*
 * Accepts TCP connections on loopback, reads each one's HTTP head and lets the `decide` callback
 * refuse it, hold it unanswered or upgrade it to a WebSocket for `handler`. One thread accepts,
 * and each connection gets a thread of its own that closes its socket at the end. The thread and
 * socket lists and the change to stopped are guarded by one mutex. Stopping first ends the
 * accepting, then wakes the connections by shutting their sockets down, then joins their threads.
 */
#include "support/ws_server.hpp"

#include "platform/base64.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

// The server speaks the protocol itself on plain sockets: the program's client (Beast) meets a peer that does
// not share its code, and the test build does not compile Beast's WebSocket machinery a second time.

namespace test_support {

namespace {

// Checked before each further read, so a head without its blank line can pass this by up to one 16
// KiB chunk before it is given up.
constexpr size_t max_request_bytes = 64 * 1024;
// 1 GiB for one frame, checked against the announced length before the payload is read.
constexpr uint64_t max_frame_bytes = uint64_t{1} << 30;

enum Opcode : uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close_frame = 0x8, ping = 0x9, pong = 0xA };

std::string lower(std::string text) {
    // `tolower` is undefined for negative values other than EOF, which a plain char above 0x7F may
    // be; hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// The Sec-WebSocket-Accept answer to a client's key.
std::string accept_key(const std::string& key) {
    // The WebSocket standard fixes this GUID. It is appended to the key's text as sent, without
    // decoding its base64; the 20 byte SHA-1 digest becomes 28 characters.
    const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(keyed.data(), keyed.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("sha1");
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// One accepted TCP connection: blocking reads from one thread, writes from any (one at a time).
class Socket {
public:
    // Borrows the descriptor: `serve` closes it, not this class.
    explicit Socket(int fd) : m_fd(fd) {}

    // The next `count` bytes; false when the connection ended first.
    bool read_exact(size_t count, std::string& out) {
        // Bytes beyond `count` stay buffered for the next read. On failure `out` is left as it
        // was.
        while (m_buffer.size() < count)
            if (!fill()) return false;
        out.assign(m_buffer, 0, count);
        m_buffer.erase(0, count);
        return true;
    }

    // The bytes up to and with the blank line that ends an HTTP head; nullopt when none came.
    std::optional<std::string> read_head() {
        for (;;) {
            if (size_t end = m_buffer.find("\r\n\r\n"); end != std::string::npos) {
                // What follows the blank line stays in the buffer, since a client's first frames
                // may have arrived with the head.
                std::string head = m_buffer.substr(0, end + 4);
                m_buffer.erase(0, end + 4);
                return head;
            }
            if (m_buffer.size() > max_request_bytes || !fill()) return std::nullopt;
        }
    }

    bool write(std::string_view bytes) {
        // Held until the whole buffer is sent, because `send` may take only part of it. Otherwise
        // a pong from the reading thread could land inside another thread's frame.
        std::lock_guard lock(m_write_mutex);
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of
            // raising SIGPIPE, which would end the test process.
            ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    void shutdown(int how) { ::shutdown(m_fd, how); }

private:
    bool fill() {
        char chunk[16 * 1024];
        for (;;) {
            ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            m_buffer.append(chunk, static_cast<size_t>(got));
            return true;
        }
    }

    int m_fd;
    std::string m_buffer;  // read but not yet taken
    std::mutex m_write_mutex;
};

struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    std::string payload;
};

// Builds one complete, unmasked frame, as a server must send it. The length takes the shortest
// form: 5 bytes give 05, 300 give 7E 01 2C, and 70000 give 7F 00 00 00 00 00 01 11 70.
std::string frame_bytes(uint8_t opcode, std::string_view payload) {
    std::string out;
    // The top bit marks the final fragment, so a binary message starts with 0x82.
    out.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(126);
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    }
    out.append(payload);
    return out;
}

class Connection final : public WsConnection {
public:
    explicit Connection(Socket& socket) : m_socket(socket) {}

    // Joins fragments into one message and handles control frames between them. Text and binary
    // look the same to the caller. After a Close, a protocol error or a lost connection, this and
    // later calls return nullopt.
    std::optional<std::string> read() override {
        if (m_ended) return std::nullopt;
        std::string message;
        bool in_message = false;
        for (;;) {
            std::optional<Frame> frame = read_frame();
            if (!frame) return end();
            switch (frame->opcode) {
                // `continue` goes on to the next frame and skips the `fin` check below, so a ping
                // between two fragments does not end the unfinished message.
                case ping: m_socket.write(frame_bytes(pong, frame->payload)); continue;
                case pong: continue;
                case close_frame:
                    if (!keep_peer_close(frame->payload)) return end();
                    // Answered with the same code and reason, then this side stops sending.
                    m_socket.write(frame_bytes(close_frame, frame->payload));
                    return end();
                case text:
                case binary:
                    // A new message may not begin before the last one had its final fragment.
                    if (in_message) return end();
                    in_message = true;
                    message = std::move(frame->payload);
                    break;
                case continuation:
                    if (!in_message) return end();
                    message += frame->payload;
                    break;
                default: return end();
            }
            if (frame->fin) return message;
        }
    }

    bool write(std::string_view bytes) override { return !m_ended && m_socket.write(frame_bytes(binary, bytes)); }

    // Reads frames itself until the peer's Close or the end of the stream, so it belongs on the
    // thread that calls `read`: the receive buffer has no lock. Pings that arrive meanwhile get no
    // pong.
    void close() override {
        if (m_ended) return;
        // Code 1000, normal closure; then messages still under way are passed over until the peer's Close.
        if (!m_socket.write(frame_bytes(close_frame, std::string("\x03\xE8", 2)))) {
            end();
            return;
        }
        while (std::optional<Frame> frame = read_frame())
            if (frame->opcode == close_frame) {
                keep_peer_close(frame->payload);
                break;
            }
        end();
    }

    // Ends the connection without a Close frame. Shutting down both directions also wakes a `read`
    // blocked in `recv` on another thread.
    void drop() override {
        m_ended = true;
        m_socket.shutdown(SHUT_RDWR);
    }

    // Adds no framing and does not look at `m_ended`, so the caller can send partial or malformed
    // frames.
    void write_raw(std::string_view bytes) override { m_socket.write(bytes); }

    std::optional<WsClose> peer_close() const override { return m_peer_close; }

private:
    // Returns nullopt both when the stream ends early and when a frame announces more than the
    // limit.
    std::optional<Frame> read_frame() {
        std::string bytes;
        if (!m_socket.read_exact(2, bytes)) return std::nullopt;
        Frame frame;
        frame.fin = (bytes[0] & 0x80) != 0;
        frame.opcode = static_cast<uint8_t>(bytes[0] & 0x0F);
        const bool masked = (bytes[1] & 0x80) != 0;
        // The low seven bits are the length itself up to 125; 126 announces a 2 byte length and
        // 127 an 8 byte one.
        uint64_t size = static_cast<uint8_t>(bytes[1]) & 0x7F;
        if (size >= 126) {
            if (!m_socket.read_exact(size == 126 ? 2 : 8, bytes)) return std::nullopt;
            size = 0;
            // Most significant byte first: 01 2C gives 1, then 1 * 256 + 44 = 300. The cast keeps
            // bytes above 0x7F from being sign-extended.
            for (char c : bytes) size = (size << 8) | static_cast<uint8_t>(c);
        }
        if (size > max_frame_bytes) return std::nullopt;
        std::string mask;
        if (masked && !m_socket.read_exact(4, mask)) return std::nullopt;
        if (!m_socket.read_exact(static_cast<size_t>(size), frame.payload)) return std::nullopt;
        // Clients mask their payload by XOR with a repeating 4 byte key, and the same XOR restores
        // it. Unmasked frames are accepted too.
        if (masked)
            for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
        return frame;
    }

    // A Close's body is empty, or a code and a reason; one byte alone is not a Close.
    bool keep_peer_close(const std::string& body) {
        if (body.size() == 1) return false;
        WsClose close;
        if (body.size() >= 2) {
            close.code = static_cast<uint16_t>((static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]));
            close.reason = body.substr(2);
        }
        // Stored even for an empty body, so `peer_close` can tell a Close without a code from no
        // Close at all.
        m_peer_close = close;
        return true;
    }

    // After a Close or a failure: the peer sees this side's end of the stream; the socket closes with the
    // connection's thread.
    std::nullopt_t end() {
        // Set before the shutdown, so later writes and closes do nothing. Only sending ends here;
        // the nullopt lets callers write `return end();`.
        m_ended = true;
        m_socket.shutdown(SHUT_WR);
        return std::nullopt;
    }

    Socket& m_socket;
    std::atomic<bool> m_ended{false};  // a drop may come from another thread
    // Has no lock: it is set on the thread that runs `read` or `close`.
    std::optional<WsClose> m_peer_close;
};

// The request line's target and the headers of an upgrade request; nullopt when it is not HTTP.
std::optional<WsUpgrade> parse_upgrade(const std::string& head) {
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t first_space = request_line.find(' ');
    const size_t second_space = request_line.rfind(' ');
    // The target lies between the first and the last space: "GET /x HTTP/1.1" gives "/x". A line
    // with fewer than two spaces is rejected; method and version are not checked.
    if (first_space == std::string::npos || second_space <= first_space) return std::nullopt;
    WsUpgrade upgrade;
    upgrade.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    for (size_t start = line_end + 2; start < head.size();) {
        const size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        const std::string line = head.substr(start, end - start);
        start = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return std::nullopt;
        // Names are stored in lower case because their case carries no meaning in HTTP; lookups
        // must use lower case as well.
        upgrade.headers[lower(line.substr(0, colon))] = trimmed(std::string_view(line).substr(colon + 1));
    }
    return upgrade;
}

}  // namespace

struct WsServer::Impl {
    Decide decide;
    Handler handler;
    int listener = -1;
    uint16_t port = 0;
    std::thread accept_thread;
    std::mutex mutex;
    std::condition_variable stopped_signal;
    // Finished threads stay here until `stop` joins them.
    std::list<std::thread> threads;
    std::list<int> sockets;  // open connections, shut down on stop; closed only by their own thread
    std::atomic<bool> running{true};
    std::atomic<int> upgrades{0};

    void accept() {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && errno == EINTR) continue;
            // A stop shuts the listener down, which ends the wait here.
            if (fd < 0) return;
            // `stop` clears `running` under the same mutex, so a connection is either listed with
            // its thread or closed right here.
            std::lock_guard lock(mutex);
            if (!running) {
                ::close(fd);
                return;
            }
            sockets.push_back(fd);
            // Frames go out at once, as the program's own end sends them: no wait on delayed acknowledgements.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        try {
            Socket socket(fd);
            if (std::optional<std::string> head = socket.read_head())
                if (std::optional<WsUpgrade> upgrade = parse_upgrade(*head)) answer(socket, *upgrade);
        } catch (const std::exception&) {
            // The test's handler gave up on the connection: it simply ends.
        }
        {
            std::lock_guard lock(mutex);
            // Taken off the list before the close. Otherwise `stop` could shut down a descriptor
            // number that the system has already given to something else.
            sockets.remove(fd);
        }
        ::close(fd);
    }

    void answer(Socket& socket, const WsUpgrade& upgrade) {
        // Counts each parsed request before the decision, so refused and held ones are included.
        ++upgrades;
        // Runs on the connection's own thread, so `decide` and `handler` may be called for several
        // connections at once.
        const int status = decide(upgrade);
        // Status 0 leaves the client without an answer until the server stops.
        if (status == 0) {
            std::unique_lock lock(mutex);
            stopped_signal.wait(lock, [this] { return !running; });
        } else if (status != 101) {
            socket.write("HTTP/1.1 " + std::to_string(status) +
                         " Refused\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nrefused");
        } else {
            auto key = upgrade.headers.find("sec-websocket-key");
            // Without a key there is nothing to answer, so the connection ends without a response.
            if (key == upgrade.headers.end()) return;
            const std::string accepted = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                         "Sec-WebSocket-Accept: " + accept_key(key->second) + "\r\n\r\n";
            if (!socket.write(accepted)) return;
            Connection connection(socket);
            // The connection lives as long as this call; when the handler returns, `serve` closes
            // the socket without sending a Close frame.
            handler(upgrade, connection);
        }
    }
};

WsServer::WsServer(Decide decide, Handler handler) : m_impl(std::make_unique<Impl>()) {
    m_impl->decide = std::move(decide);
    m_impl->handler = std::move(handler);
    m_impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; `getsockname` reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_impl->listener < 0 || ::bind(m_impl->listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(m_impl->listener, SOMAXCONN) != 0 ||
        ::getsockname(m_impl->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // The destructor does not run when a constructor throws, so the listener is closed here.
        if (m_impl->listener >= 0) ::close(m_impl->listener);
        throw std::runtime_error("no loopback port for the WebSocket server");
    }
    m_impl->port = ntohs(address.sin_port);
    // Started last, once the callbacks, listener and port it may use are in place.
    m_impl->accept_thread = std::thread([impl = m_impl.get()] { impl->accept(); });
}

WsServer::~WsServer() {
    // The accept thread must have been joined before the listener closes, or it could call
    // `accept4` on a reused descriptor.
    stop();
    ::close(m_impl->listener);
}

uint16_t WsServer::port() const { return m_impl->port; }

std::string WsServer::url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

int WsServer::connections() const { return m_impl->upgrades.load(); }

bool WsServer::running() const { return m_impl->running.load(); }

// Must not be called from `decide` or `handler`, since it joins the threads they run on.
void WsServer::stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        // The first call does the work; later ones, such as the destructor's, return here.
        if (!m_impl->running.exchange(false)) return;
    }
    ::shutdown(m_impl->listener, SHUT_RDWR);
    // After this join no thread or socket can be added, so the lists below are complete.
    if (m_impl->accept_thread.joinable()) m_impl->accept_thread.join();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(m_impl->mutex);
        for (int fd : m_impl->sockets) ::shutdown(fd, SHUT_RDWR);
        // Moved out so that the joins happen without the mutex: each ending `serve` needs it to
        // take its socket off the list, and holding it here would deadlock.
        threads.swap(m_impl->threads);
    }
    // Wakes the connections held with status 0, which wait on this signal and not on their
    // sockets.
    m_impl->stopped_signal.notify_all();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace test_support
