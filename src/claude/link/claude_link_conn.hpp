#pragma once
// One connection of the agent link (upgrade, hello, welcome, the online loop, closing), the queues and
// contexts it shares with the frame dispatcher, and the ends a connection can have. The connection runs
// on one strand of the link's io_context; the queues may be used from any thread.

#include "claude/link/claude_link.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/proto/claude_proto.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace claude_link_watch {
class Watch;
}

namespace claude_link_conn {

using SteadyTime = std::chrono::steady_clock::time_point;

// The link's time rules in units of one second, so tests can run them with a shorter second.
struct Timing {
    std::chrono::nanoseconds second = std::chrono::seconds(1);

    std::chrono::nanoseconds seconds(int64_t count) const { return second * count; }
    // Whole seconds between two instants (0 when `to` is earlier).
    int64_t whole_seconds(SteadyTime from, SteadyTime to) const;
};

// A first-in-first-out queue of frames: any number of senders, one reader (the connection loop).
// Closing it makes later sends fail; `capacity` 0 means no bound.
class FrameQueue {
public:
    explicit FrameQueue(size_t capacity = 0) : m_capacity(capacity) {}
    // False when the queue is closed or full.
    bool push(claude_proto::AgentUp frame);
    std::optional<claude_proto::AgentUp> pop();
    void close();
    bool closed() const;
    size_t size() const;
    // Called after every successful push, outside the lock.
    void set_waker(std::function<void()> waker);

private:
    mutable std::mutex m_mutex;
    std::deque<claude_proto::AgentUp> m_frames;
    size_t m_capacity;
    bool m_closed = false;
    std::function<void()> m_waker;
};

// A clone of a connection's queue; an answer given after the connection ended is dropped.
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<FrameQueue> queue) : m_queue(std::move(queue)) {}
    bool send(claude_proto::AgentUp frame) const { return m_queue && m_queue->push(std::move(frame)); }

private:
    std::shared_ptr<FrameQueue> m_queue;
};

// The current connection's outgoing queue (unbounded) and frame limit.
struct LinkContext {
    std::shared_ptr<FrameQueue> queue;
    uint64_t max_frame_bytes = claude_link_state::default_max_frame_bytes;
    Sender sender() const { return Sender(queue); }
};

// The session watch's queue of at most 8 frames.
inline constexpr size_t watch_queue_frames = 8;
struct WatchContext {
    std::shared_ptr<FrameQueue> queue;
    std::shared_ptr<claude_link_watch::Watch> watch;  // the watch list and its task
};

// How a connection ended; the life loop decides from it what comes next.
enum class End : uint8_t {
    Failed = 0,        // before the welcome: no upgrade, no hello sent, no welcome in time
    Lost = 1,          // after the welcome: the socket ended, silence, a send failed; a bye of reason 0
    Restart = 2,       // a bye of reason 4
    ServiceOff = 3,    // the upgrade answered 404; a bye of reason 3
    UnknownToken = 4,  // the upgrade answered 401, or the token cannot be a header value
    Disconnected = 5,  // a bye of reason 1: this device was disconnected
    Replaced = 6,      // a bye of reason 2: a newer socket of this machine
    Kicked = 7,        // the link kick while online
};

// Why the service ends a connection (AgentBye); 0 and numbers past 4 give no reason.
enum class ByeReason : uint32_t { unsaid = 0, disconnected = 1, replaced = 2, service_off = 3, restart = 4 };

// The end an AgentBye reason asks for.
End bye_end(uint32_t reason);

// ---- one connection ----

// What a connection uses of the rest of the agent host; the agent plugin fills every member.
struct ConnEnv {
    Timing timing;
    std::function<claude_proto::AgentCliStatus()> cli_status;  // blocking
    std::function<void()> post_status;
    std::function<std::vector<uint64_t>()> running_turns;
    std::function<void(uint64_t turn_id, claude_link_state::TurnStop reason)> stop_turn;
    std::function<claude_proto::AgentState()> agent_state;  // never takes the LinkState lock
    std::function<void()> usage_probe;  // asks the CLI for its usage windows once a connection is welcomed
    // Handles one frame from the service completely; an end for AgentBye, else nothing.
    std::function<std::optional<End>(claude_proto::AgentDown, SteadyTime& last_heard, LinkContext&, WatchContext&)>
        dispatch;
    // Called once as each connection closes: what was asked on it must not be answered on the next.
    std::function<void()> ended;
    // The largest message read from the service; a larger one ends the connection.
    size_t max_incoming_bytes = 16 * 1024 * 1024;
};

// Swaps the on-the-line flag; on a change logs and posts the page status.
void log_online(bool online, const ConnEnv& env);

// The frame limit a welcome sets.
uint64_t frame_limit(const claude_proto::AgentWelcome& welcome);
// The heartbeat period in seconds a welcome sets.
int64_t heartbeat_period_s(const claude_proto::AgentWelcome& welcome);
// The whole seconds of silence that end a connection: at least 45, and a period plus 15.
int64_t liveness_limit_s(int64_t period_s);

// Runs one connection on the caller's strand: upgrade, hello and welcome, the online loop, closing.
boost::asio::awaitable<End> run_connection(const claude_link::LinkPrep& prep, const ConnEnv& env);

}  // namespace claude_link_conn
