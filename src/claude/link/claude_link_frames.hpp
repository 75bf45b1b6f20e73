#pragma once
// Reading the agent link: what each message the socket delivers means for the connection loop. The
// outcome step is pure (any thread); `read_frame` runs on the link's io_context.

#include "claude/proto/claude_proto.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace claude_link_frames {

// One message as the WebSocket layer delivers it.
enum class MessageKind { Binary, Text, Ping, Pong, Close };
struct Incoming {
    MessageKind kind = MessageKind::Binary;
    std::string bytes;
};

struct ReadOutcome {
    enum class Kind { Frame, Nothing, End };
    Kind kind = Kind::Nothing;
    claude_proto::AgentDown frame;  // set for Frame
};

// What one read means: a finished or failed read (an error) and a Close end the connection; a binary
// message that decodes to an envelope with a frame is a Frame; everything else (text, ping, pong, an
// undecodable or empty envelope) is Nothing, dropped without a word.
ReadOutcome outcome_of(const std::expected<Incoming, std::string>& received);

// Waits for the socket's next message and tells what it means. `Socket::receive()` is an awaitable
// that yields std::expected<Incoming, std::string>; the link's socket is the only one reading it.
template <typename Socket>
boost::asio::awaitable<ReadOutcome> read_frame(Socket& socket) {
    auto received = co_await socket.receive();
    co_return outcome_of(received);
}

}  // namespace claude_link_frames
