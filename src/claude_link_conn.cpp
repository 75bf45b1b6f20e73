/*
 * Carries one agent link connection from the upgrade to the close, and returns a code that says
 * how it ended. After the hello is sent, a reader coroutine hands over one frame at a time; once
 * the welcome arrives, the online loop sends waiting frames, dispatches incoming ones and keeps
 * the heartbeat. Other threads reach the loop through the locked link state, the two FrameQueues
 * and the kicks, whose wakers end its sleep. The reader and the loop share their state without a
 * lock, so both must run on the same strand.
 */
#include "claude_link_conn.hpp"

// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "claude_link_frames.hpp"
#include "claude_link_wait.hpp"
#include "lib/log.hpp"
#include "net/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <random>

namespace claude_link_conn {
namespace {

namespace asio = boost::asio;
using claude_link_frames::ReadOutcome;

// Ends of a connection (see the life loop for what each does next).
constexpr uint8_t end_plain = 0;
// Used once the connection was welcomed: a failed send, the socket's end or too long a silence.
// Before the welcome, a failed send or the socket's end gives end_plain.
constexpr uint8_t end_lost = 1;
// The upgrade was refused with status 404.
constexpr uint8_t end_service_off = 3;
// The upgrade was refused with status 401, or the request failed as BadHeader.
constexpr uint8_t end_unknown_token = 4;
// The link kick was taken by the online loop.
constexpr uint8_t end_kicked = 7;

// The upgrade, the welcome and a send each get this long; the Close only this.
constexpr int64_t upgrade_s = 15;
constexpr int64_t welcome_s = 15;
constexpr int64_t send_s = 20;
constexpr int64_t close_s = 2;

// The link's socket as the frame reader wants it: each message with its kind.
struct LinkSocket {
    // Not owned; the Shared that the reader holds keeps the socket alive.
    net::WebSocket* ws;
    size_t max_bytes;
    asio::awaitable<std::expected<claude_link_frames::Incoming, std::string>> receive() {
        auto message = co_await ws->receive(max_bytes);
        if (!message) co_return std::unexpected(message.error());
        claude_link_frames::Incoming incoming;
        // The socket reports the kind separately from the bytes, so it has to be asked before the
        // next receive.
        incoming.kind = ws->got_text() ? claude_link_frames::MessageKind::Text : claude_link_frames::MessageKind::Binary;
        incoming.bytes = std::move(*message);
        co_return incoming;
    }
};

// What the connection's reader shares with the loop, kept alive by both.
struct Shared {
    std::unique_ptr<net::WebSocket> ws;
    std::shared_ptr<Signal> wake;         // wakes the loop
    std::shared_ptr<Signal> reader_wake;  // wakes the reader once its frame was taken
    std::deque<ReadOutcome> frames;       // at most one read ahead
    // Set when closing starts; the reader checks it each time it resumes.
    bool stopping = false;
    // The reader's last mark. run_connection waits for it before returning, if a reader was
    // started.
    bool reader_done = false;
};

// Reads one message ahead of the loop; ends at the socket's end or when the connection closes.
asio::awaitable<void> read_ahead(std::shared_ptr<Shared> shared, size_t max_bytes) {
    LinkSocket socket{shared->ws.get(), max_bytes};
    while (!shared->stopping) {
        ReadOutcome outcome = co_await claude_link_frames::read_frame(socket);
        bool end = outcome.kind == ReadOutcome::Kind::End;
        // A frame that arrives once closing has begun is dropped, as the loop no longer takes any.
        if (shared->stopping) break;
        // Messages that yield no frame are skipped without waking the loop.
        if (outcome.kind != ReadOutcome::Kind::Nothing) {
            shared->frames.push_back(std::move(outcome));
            shared->wake->set();
        }
        if (end) break;
        // Holds back the next read until the loop has taken the frame, so a fast sender cannot
        // fill memory. The condition is tested again after each wake, because closing uses the
        // same signal.
        while (!shared->frames.empty() && !shared->stopping)
            co_await shared->reader_wake->wait_until(SteadyTime::max());
    }
    // Set before the wake, so that the woken loop finds it true.
    shared->reader_done = true;
    shared->wake->set();
}

// False means that the send failed and the connection should end. A frame over the limit is logged
// and dropped but still gives true, since the connection itself is fine.
asio::awaitable<bool> send_up(net::WebSocket& ws, const claude_proto::AgentUp& frame, uint64_t limit,
                              const Timing& timing) {
    // The length is known before encoding, so an oversized frame costs no buffer.
    size_t length = claude_proto::up_len(frame);
    if (length > limit) {
        lib::log_line(fmt::format("claude link: a frame of {} bytes over the server's {}: not sent", length, limit));
        co_return true;
    }
    std::string bytes;
    bytes.reserve(length);
    claude_proto::encode_up(frame, bytes);
    auto sent = co_await ws.send(bytes, timing.seconds(send_s));
    co_return sent.has_value();
}

// Separates refusals that the caller may treat differently from passing trouble: 401 gives 4, 404
// gives 3, and a 503 gives 0 like other failures.
uint8_t upgrade_failure_code(const net::ConnectFailure& failure) {
    switch (failure.kind) {
        case net::ConnectFailure::Kind::BadHeader:
            return end_unknown_token;
        case net::ConnectFailure::Kind::Refused:
            if (failure.status == 401) return end_unknown_token;
            if (failure.status == 404) return end_service_off;
            return end_plain;
        default:
            return end_plain;
    }
}

// Everything of one welcomed connection the loop steps share.
struct Online {
    std::shared_ptr<Shared> shared;
    LinkContext link;
    WatchContext watch;
    SteadyTime last_heard;
    SteadyTime next_tick;
    // Replaced by the period from the welcome before the first tick is set.
    int64_t period_s = 15;
};

// The heartbeat step; an end code when the service has been silent too long.
std::optional<uint8_t> heartbeat(Online& online, const Timing& timing) {
    auto now = std::chrono::steady_clock::now();
    if (timing.whole_seconds(online.last_heard, now) >= liveness_limit_s(online.period_s)) return end_lost;
    std::vector<uint64_t> running = claude_run::running_turn_ids();
    {
        auto state = claude_link::lock_link();
        if (state->online) {
            // Files a copy of what was sent so far together with each beat queued, so marks and
            // heartbeats stay in step.
            state->marks.push_back(state->sent);
            claude_proto::AgentUp frame;
            auto* beat = frame.mutable_heartbeat();
            for (uint64_t id : running) beat->add_running(id);
            // Only queued here; the online loop sends it on its next pass.
            state->pending.push_back(std::move(frame));
        }
    }
    return std::nullopt;
}

}  // namespace

// Rounds down and gives 0 when the times are equal or reversed. Dividing by the configurable
// second keeps the limits in step with it: if it were 10 ms, 450 ms would count as 45.
int64_t Timing::whole_seconds(SteadyTime from, SteadyTime to) const {
    if (to <= from) return 0;
    return (to - from) / second;
}

// Returns false when the queue is closed or full, and the frame is then not queued. A capacity of
// 0 means no bound; with 2, the third push fails until a pop makes room.
bool FrameQueue::push(claude_proto::AgentUp frame) {
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || (m_capacity != 0 && m_frames.size() >= m_capacity)) return false;
        m_frames.push_back(std::move(frame));
        // The waker is copied under the lock and called after it is released, so it may use the
        // queue itself without a deadlock.
        waker = m_waker;
    }
    if (waker) waker();
    return true;
}

std::optional<claude_proto::AgentUp> FrameQueue::pop() {
    std::lock_guard lock(m_mutex);
    if (m_frames.empty()) return std::nullopt;
    auto frame = std::move(m_frames.front());
    m_frames.pop_front();
    return frame;
}

// Drops what is still queued and makes later pushes return false, which tells a producer that
// still holds the queue to stop. A push that copied the waker just before may still call it after
// this returns.
void FrameQueue::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_frames.clear();
    m_waker = nullptr;
}

bool FrameQueue::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

size_t FrameQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_frames.size();
}

void FrameQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

void log_online(bool online, const ConnEnv& env) {
    // The exchange sets the flag and reads its old value in one step, so only a real change is
    // logged and posted. Closing a connection that was never welcomed therefore stays quiet if the
    // flag was already false.
    if (claude_link::on_the_line().exchange(online) == online) return;
    lib::log_line(online ? "claude link: on the line" : "claude link: off the line");
    if (env.post_status) env.post_status();
}

uint64_t frame_limit(const claude_proto::AgentWelcome& welcome) {
    // The smallest limit accepted is 1024; 1023 or less falls back to the default. So does
    // 2147483648, which turns negative in the cast.
    if (welcome.has_limits() && static_cast<int32_t>(welcome.limits().max_frame_bytes()) > 1023)
        return welcome.limits().max_frame_bytes();
    return claude_link::default_max_frame_bytes;
}

int64_t heartbeat_period_s(const claude_proto::AgentWelcome& welcome) {
    uint32_t period = welcome.heartbeat_s();
    // Periods from 5 to 60 are taken as sent; 4, 61 or an absent value (0) become 15.
    return period >= 5 && period <= 60 ? period : 15;
}

// At least 45, and otherwise 15 more than the period, so that a long period still leaves room for
// a late beat: 15 and 30 give 45, 60 gives 75.
int64_t liveness_limit_s(int64_t period_s) { return std::max<int64_t>(45, period_s + 15); }

// Goes through the upgrade, hello, greeting, online loop and closing. A failed upgrade returns at
// once, as nothing has been set up; later ends set code and pass through the closing part. Both
// parameters are references, so they must outlive the coroutine.
asio::awaitable<uint8_t> run_connection(const claude_link::LinkPrep& prep, const ConnEnv& env) {
    const Timing& timing = env.timing;
    // The signals and the detached coroutines below use this same executor, which keeps their
    // access to Shared in one place.
    auto strand = co_await asio::this_coro::executor;

    // Request and upgrade.
    std::vector<net::Header> headers;
    headers.emplace_back("Authorization", fmt::format("Bearer {}", prep.token));
    auto connected = co_await net::WebSocket::connect(prep.url, std::move(headers), timing.seconds(upgrade_s));
    if (!connected) co_return upgrade_failure_code(connected.error());

    // Shared ownership, because the reader and the close run as detached coroutines with lifetimes
    // of their own.
    auto shared = std::make_shared<Shared>();
    shared->ws = std::move(*connected);
    shared->wake = std::make_shared<Signal>(strand);
    shared->reader_wake = std::make_shared<Signal>(strand);
    net::WebSocket& ws = *shared->ws;

    Online online;
    online.shared = shared;
    std::vector<uint64_t> hello_running;
    // Empty while the connection goes on. Setting it ends whichever loop is running and leads to
    // the closing part.
    std::optional<uint8_t> code;
    bool reading = false;

    // Hello.
    {
        claude_proto::AgentUp hello;
        *hello.mutable_hello() = prep.hello;
        // Kept to compare with the turns that the welcome lists for resuming.
        hello_running.assign(prep.hello.running().begin(), prep.hello.running().end());
        {
                // The server's limit is only known from the welcome, so the hello is sent without
                // one.
                bool sent = co_await send_up(ws, hello, std::numeric_limits<uint64_t>::max(), timing);
                if (!sent) code = end_plain;
            }
    }

    // Greeting.
    claude_proto::AgentWelcome welcome;
    if (!code) {
        asio::co_spawn(strand, read_ahead(shared, env.max_incoming_bytes), asio::detached);
        // Tells the closing part that there is a reader to wait for; after a failed hello there is
        // none.
        reading = true;
        // One deadline for the whole greeting; frames that arrive meanwhile do not extend it.
        SteadyTime deadline = std::chrono::steady_clock::now() + timing.seconds(welcome_s);
        while (!code) {
            // Frames are looked at before reader_done, so a welcome or bye read just before the
            // socket ended still counts.
            if (!shared->frames.empty()) {
                ReadOutcome outcome = std::move(shared->frames.front());
                shared->frames.pop_front();
                shared->reader_wake->set();
                if (outcome.kind == ReadOutcome::Kind::End) {
                    code = end_plain;
                } else if (outcome.frame.has_bye()) {
                    code = bye_code(outcome.frame.bye().reason());
                } else if (outcome.frame.has_welcome()) {
                    welcome = outcome.frame.welcome();
                    break;
                }
                // Other kinds of frame that come before the welcome are dropped.
                continue;
            }
            if (shared->reader_done) {
                code = end_plain;
                break;
            }
            // A wake may come from the reader, so the loop looks again and gives up only when the
            // deadline has really passed.
            bool woken = co_await shared->wake->wait_until(deadline);
            if (!woken && std::chrono::steady_clock::now() >= deadline) code = end_plain;
        }
    }

    bool welcomed = !code;
    if (welcomed) {
        // Welcome.
        online.link.max_frame_bytes = frame_limit(welcome);
        {
            // Going online and replaying the book happen under one lock, so a thread that queues
            // frames after seeing online cannot slip in ahead of the replay.
            auto state = claude_link::lock_link();
            state->max_frame_bytes = online.link.max_frame_bytes;
            state->online = true;
            claude_link::replay_book(*state, welcome.resume());
        }
        claude_link::primary_flag().store(welcome.primary());
        log_online(true, env);
        std::vector<uint64_t> running = claude_run::running_turn_ids();
        // Stops turns that the hello named and that still run, but that the welcome does not
        // resume. If the hello named 4 and 7 and only 4 is marked, 7 is stopped. Turns started
        // after the hello are not in this list and go on.
        for (uint64_t id : hello_running) {
            bool runs = std::find(running.begin(), running.end(), id) != running.end();
            bool marked = std::any_of(welcome.resume().begin(), welcome.resume().end(),
                                      [&](const claude_proto::AgentTurnMark& mark) { return mark.turn_id() == id; });
            if (runs && !marked) claude_run::stop_turn(id, 3);
        }
        online.period_s = heartbeat_period_s(welcome);
        auto now = std::chrono::steady_clock::now();
        online.next_tick = now + timing.seconds(online.period_s);
        online.last_heard = now;
        online.link.queue = std::make_shared<FrameQueue>();
        online.watch.queue = std::make_shared<FrameQueue>(watch_queue_frames);
        // The wakers hold the signal weakly, because one copied out of a queue may still be called
        // after this connection has ended.
        std::weak_ptr<Signal> weak_wake = shared->wake;
        auto waker = [weak_wake] {
            if (auto wake = weak_wake.lock()) wake->notify();
        };
        online.link.queue->set_waker(waker);
        online.watch.queue->set_waker(waker);
        // The kicks do not belong to this connection, so their wakers are taken off again when it
        // closes.
        claude_link::state_kick().set_waker(waker);
        claude_link::link_kick().set_waker(waker);
        if (env.start_watch) env.start_watch(online.watch);
        // Makes the loop send a full state record soon after the welcome, whether or not anything
        // changed while offline.
        claude_link::state_changed().store(true);
        if (env.spawn_usage_probe) env.spawn_usage_probe();

        // The online loop.
        std::minstd_rand random(std::random_device{}());
        // Each pass does one piece of work and starts over. Pending frames go first, then the CLI
        // status, the state record and finally the six events, so whatever these steps queue is
        // sent before the next event is looked at.
        while (!code) {
            std::optional<claude_proto::AgentUp> next;
            {
                auto state = claude_link::lock_link();
                if (!state->pending.empty()) {
                    // Moved out under the lock and sent after it is released, as the send may
                    // suspend this coroutine for a long time.
                    next = std::move(state->pending.front());
                    state->pending.pop_front();
                }
            }
            if (next) {
                {
                bool sent = co_await send_up(ws, *next, online.link.max_frame_bytes, timing);
                if (!sent) code = end_lost;
            }
                continue;
            }
            // The flag is cleared before the job starts, so a change during the job sets it again
            // and leads to another report.
            if (claude_link::cli_status_changed().exchange(false)) {
                std::function<claude_proto::AgentCliStatus()> job = env.cli_status;
                if (!job) job = [] { return claude_link::cli_status_record(false, ""); };
                auto status = co_await blocking_job<claude_proto::AgentCliStatus>(env, std::move(job));
                if (status) {
                    auto state = claude_link::lock_link();
                    // Checked again under the lock, because the wait for the job gave other code
                    // time to run.
                    if (state->online) {
                        claude_proto::AgentUp frame;
                        *frame.mutable_cli_status() = std::move(*status);
                        state->pending.push_back(std::move(frame));
                    }
                }
                continue;
            }
            // Several changes since the last pass merge into one record, since the flag only says
            // that something changed.
            if (claude_link::state_changed().exchange(false)) {
                auto state = claude_link::lock_link();
                if (state->online) {
                    claude_proto::AgentUp frame;
                    *frame.mutable_state() = claude_run::agent_state_record();
                    state->pending.push_back(std::move(frame));
                }
                continue;
            }

            // The six events, looked at from a random first one so that none starves the others.
            bool handled = false;
            // With a first of 4 the order is 4, 5, 0, 1, 2, 3. The search stops at the first
            // source that had something to do.
            int first = static_cast<int>(random() % 6);
            for (int step = 0; step < 6 && !handled && !code; ++step) {
                switch ((first + step) % 6) {
                    case 0:
                        // A waiting frame is handled before reader_done is considered, so the last
                        // one read is not lost.
                        if (!shared->frames.empty()) {
                            ReadOutcome outcome = std::move(shared->frames.front());
                            shared->frames.pop_front();
                            shared->reader_wake->set();
                            handled = true;
                            if (outcome.kind == ReadOutcome::Kind::End) {
                                code = end_lost;
                            } else {
                                uint8_t answer = env.dispatch
                                                     ? env.dispatch(std::move(outcome.frame), online.last_heard,
                                                                    online.link, online.watch)
                                                     : dispatch_frame(std::move(outcome.frame), online.last_heard,
                                                                      online.link, online.watch);
                                // An answer other than go_on is the end code itself and closes the
                                // connection.
                                if (answer != go_on) code = answer;
                            }
                        } else if (shared->reader_done) {
                            handled = true;
                            code = end_lost;
                        }
                        break;
                    case 1:
                    case 2: {
                        // Case 1 serves the link's queue and case 2 the watch queue, one frame per
                        // pass.
                        auto& queue = ((first + step) % 6 == 1) ? online.link.queue : online.watch.queue;
                        if (auto frame = queue->pop()) {
                            handled = true;
                            {
                bool sent = co_await send_up(ws, *frame, online.link.max_frame_bytes, timing);
                if (!sent) code = end_lost;
            }
                        }
                        break;
                    }
                    case 3:
                        if (std::chrono::steady_clock::now() >= online.next_tick) {
                            handled = true;
                            code = heartbeat(online, timing);
                            // Counted from now and not from the missed tick, so a delay does not
                            // cause a burst of beats.
                            online.next_tick = std::chrono::steady_clock::now() + timing.seconds(online.period_s);
                        }
                        break;
                    case 4:
                        // Has no action of its own: taking the kick starts another pass, which
                        // looks at the pending frames and the changed flags again.
                        if (claude_link::state_kick().try_take()) handled = true;
                        break;
                    case 5:
                        if (claude_link::link_kick().try_take()) {
                            handled = true;
                            code = end_kicked;
                        }
                        break;
                }
            }
            // Sleeps only when no source had work. The next tick bounds the sleep, so the
            // heartbeat and its silence check run even if nothing else happens.
            if (!handled && !code) co_await shared->wake->wait_until(online.next_tick);
        }
    }

    // Closing.
    if (welcomed) {
        // Closed first, so producers are turned away before the rest is taken down.
        online.link.queue->close();
        online.watch.queue->close();
        claude_link::state_kick().set_waker(nullptr);
        claude_link::link_kick().set_waker(nullptr);
        if (env.stop_watch) env.stop_watch();
    }
    {
        auto state = claude_link::lock_link();
        // Going offline and emptying the lists share one lock, so code that checks online under it
        // cannot queue a frame for a dead connection afterwards.
        state->online = false;
        state->pending.clear();
        state->marks.clear();
        state->sent.clear();
    }
    log_online(false, env);
    if (env.stop_pending_asks) env.stop_pending_asks();

    shared->stopping = true;
    // The reader may be parked until its frame is taken; this wakes it to see stopping.
    shared->reader_wake->set();
    // The Close runs beside the reader's pending read; a peer that never answers it (or a layer that
    // does not give up in time) must not hold the link, so past its time the socket is cut under both.
    auto closed = std::make_shared<bool>(false);
    asio::co_spawn(
        strand,
        [shared, closed, limit = timing.seconds(close_s)]() -> asio::awaitable<void> {
            co_await shared->ws->close(limit);
            *closed = true;
            shared->wake->set();
        },
        asio::detached);
    SteadyTime close_deadline = std::chrono::steady_clock::now() + timing.seconds(close_s);
    while (!*closed) {
        // The reader's end sets the same signal, so a wake alone does not mean that the close has
        // finished.
        bool woken = co_await shared->wake->wait_until(close_deadline);
        if (!woken && std::chrono::steady_clock::now() >= close_deadline) break;
    }
    // Cuts the socket so that a pending read or close returns. The wait that follows keeps this
    // function from returning while either is still at work.
    ws.abort();
    while (!*closed || (reading && !shared->reader_done)) co_await shared->wake->wait_until(SteadyTime::max());
    // Set on each path that gets here: without a code the greeting ends only in a welcome, and the
    // online loop then runs until there is one.
    co_return *code;
}

}  // namespace claude_link_conn
