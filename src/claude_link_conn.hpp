#pragma once
// One connection of the agent link (upgrade, hello, welcome, the online loop, closing), the queues and
// contexts it shares with the frame dispatcher, the dispatcher itself, the admission of turns, the ask
// counter and the machine kept awake for sessions' turns. The connection runs on one strand of the
// link's io_context; the queues, the counter and the KeepAwake lock may be used from any thread.

#include "claude_link.hpp"
#include "claude_link_state.hpp"
#include "claude_proto.hpp"
#include "claude_run.hpp"
#include "platform/keep_awake.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
    uint64_t max_frame_bytes = claude_link::default_max_frame_bytes;
    Sender sender() const { return Sender(queue); }
};

// The session watch's queue of at most 8 frames.
inline constexpr size_t watch_queue_frames = 8;
struct WatchContext {
    std::shared_ptr<FrameQueue> queue;
};

// ---- the dispatcher ----

inline constexpr uint8_t go_on = 255;
inline constexpr unsigned max_asks_at_once = 4;
inline constexpr size_t max_running_turns = 3;
inline constexpr int32_t refused_turn_code = 7;
inline constexpr std::string_view refused_turn_text = "this Mac runs this session already, or as many runs as it will";

// Handles one frame from the service completely; `go_on`, or for AgentBye the connection's end code.
uint8_t dispatch_frame(claude_proto::AgentDown frame, SteadyTime& last_heard, LinkContext& link,
                       WatchContext& watch);

// The end code of an AgentBye reason.
uint8_t bye_code(uint32_t reason);

// Admits a turn: none for a turn id that runs already (ignored) and for a refusal (booked with code 7).
std::optional<claude_run::StopNotifier> admit_run(uint64_t turn_id, const std::string& session_id,
                                                  claude_run::FailureTarget target);

// Ask jobs now running (0 to 4).
std::atomic<unsigned>& ask_counter();

// A fresh session id: version-4 form, 8-4-4-4-12 lower-case hex digits.
std::string new_session_id();

// The blocking jobs that answer the service's asks, filled by their owners: each gets the frame and a
// sender, and the connection's frame limit, and puts exactly one answer on the sender. Kinds without a
// job are logged and dropped.
using AskJob = std::function<void(const claude_proto::AgentDown&, Sender, uint64_t max_frame_bytes)>;
void set_ask_job(claude_proto::AgentDown::FrameCase kind, AskJob job);

// Where the jobs run; unset, a pool of the link's own.
using BlockingPost = std::function<void(std::function<void()>)>;
void set_blocking_post(BlockingPost post);
void post_blocking(std::function<void()> job);

// Frames the link carries for other owners (the assistant's asks, the session watch, file asks):
// unset, logged and dropped.
using FrameHandler = std::function<void(const claude_proto::AgentDown&, LinkContext&, WatchContext&)>;
void set_frame_handler(claude_proto::AgentDown::FrameCase kind, FrameHandler handler);

// What a session's metadata answer needs of the transcripts: whether the session has a readable
// transcript, and its row after a change (or the row builder's error text). Unset: unknown session.
struct SessionRows {
    std::function<bool(const std::string& session_id)> known;
    std::function<std::expected<claude_proto::SessionRow, std::string>(const std::string& session_id)> row;
};
void set_session_rows(SessionRows rows);

// ---- keeping the machine awake ----

struct AwakeEntry {
    uint32_t pid = 0;
    std::unique_ptr<platform::keep_awake::Inhibitor> caffeinate;
};
struct KeepAwake {
    std::map<std::string, AwakeEntry> sessions;
};
class KeepAwakeGuard {
public:
    KeepAwakeGuard(std::mutex& mutex, KeepAwake& awake) : m_lock(mutex), m_awake(&awake) {}
    KeepAwake* operator->() const { return m_awake; }
    KeepAwake& operator*() const { return *m_awake; }

private:
    std::unique_lock<std::mutex> m_lock;
    KeepAwake* m_awake;
};
KeepAwakeGuard lock_awake();

// Holds the machine awake while the process `pid` lives; logs either way.
std::expected<std::unique_ptr<platform::keep_awake::Inhibitor>, std::string> start_caffeinate(uint32_t pid);
// The layer that does it; tests give a double (nullptr restores the system's).
void use_keep_awake(std::shared_ptr<platform::keep_awake::KeepAwake> layer);

// ---- one connection ----

// What a connection uses of the rest of the agent host; every member has a default in `default_env`.
struct ConnEnv {
    Timing timing;
    // Runs blocking work and resumes the caller; the default is the link's pool.
    std::function<void(std::function<void()>)> blocking;
    std::function<claude_proto::AgentCliStatus()> cli_status;  // blocking
    std::function<void()> post_status;
    std::function<void()> spawn_usage_probe;
    std::function<void(WatchContext&)> start_watch;  // the session watch task
    std::function<void()> stop_watch;
    std::function<void()> stop_pending_asks;  // the assistant's pending asks
    std::function<uint8_t(claude_proto::AgentDown, SteadyTime&, LinkContext&, WatchContext&)> dispatch;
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

// Runs one connection on the caller's strand and returns its end code.
boost::asio::awaitable<uint8_t> run_connection(const claude_link::LinkPrep& prep, const ConnEnv& env);

}  // namespace claude_link_conn
