#include "claude/link/claude_link_conn.hpp"

// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "claude/link/claude_link_frames.hpp"
#include "claude/link/claude_link_wait.hpp"
#include "claude/link/claude_link_watch.hpp"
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

// The upgrade, the welcome and a send each get this long; the Close only this.
constexpr int64_t upgrade_s = 15;
constexpr int64_t welcome_s = 15;
constexpr int64_t send_s = 20;
constexpr int64_t close_s = 2;

// The link's socket as the frame reader wants it: each message with its kind.
struct LinkSocket {
    net::WebSocket* ws;
    size_t max_bytes;
    asio::awaitable<std::expected<claude_link_frames::Incoming, std::string>> receive() {
        auto message = co_await ws->receive(max_bytes);
        if (!message) co_return std::unexpected(message.error());
        claude_link_frames::Incoming incoming;
        incoming.kind =
            ws->got_text() ? claude_link_frames::MessageKind::Text : claude_link_frames::MessageKind::Binary;
        incoming.bytes = std::move(*message);
        co_return incoming;
    }
};

// What the connection's reader shares with the loop, kept alive by both.
struct Shared {
    std::unique_ptr<net::WebSocket> ws;
    std::shared_ptr<claude_link_wait::Signal> wake;         // wakes the loop
    std::shared_ptr<claude_link_wait::Signal> reader_wake;  // wakes the reader once its frame was taken
    std::deque<ReadOutcome> frames;                         // at most one read ahead
    bool stopping = false;
    bool reader_done = false;
};

// Reads one message ahead of the loop; ends at the socket's end or when the connection closes.
asio::awaitable<void> read_ahead(std::shared_ptr<Shared> shared, size_t max_bytes) {
    LinkSocket socket{shared->ws.get(), max_bytes};
    while (!shared->stopping) {
        ReadOutcome outcome = co_await claude_link_frames::read_frame(socket);
        bool end = outcome.kind == ReadOutcome::Kind::End;
        if (shared->stopping) break;
        if (outcome.kind != ReadOutcome::Kind::Nothing) {
            shared->frames.push_back(std::move(outcome));
            shared->wake->set();
        }
        if (end) break;
        while (!shared->frames.empty() && !shared->stopping)
            co_await shared->reader_wake->wait_until(SteadyTime::max());
    }
    shared->reader_done = true;
    shared->wake->set();
}

// The frame's bytes, or none (logged) when it is over the limit and so not sent.
std::optional<std::string> encode_for_sending(const claude_proto::AgentUp& frame, uint64_t limit) {
    size_t length = claude_proto::up_len(frame);
    if (length > limit) {
        lib::log_line(fmt::format("claude link: a frame of {} bytes over the server's {}: not sent", length, limit));
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(length);
    claude_proto::encode_up(frame, bytes);
    return bytes;
}

asio::awaitable<bool> send_up(net::WebSocket& ws, const claude_proto::AgentUp& frame, uint64_t limit,
                              const Timing& timing) {
    std::optional<std::string> bytes = encode_for_sending(frame, limit);
    if (!bytes) co_return true;
    auto sent = co_await ws.send(*bytes, timing.seconds(send_s));
    co_return sent.has_value();
}

// Frames queued at once go out in one batch under one send deadline, up to this many (each within the
// frame limit).
constexpr size_t batch_frames_max = 64;

asio::awaitable<bool> send_batch(net::WebSocket& ws, std::vector<claude_proto::AgentUp>& frames, uint64_t limit,
                                 const Timing& timing) {
    std::vector<std::string> encoded;
    encoded.reserve(frames.size());
    for (const claude_proto::AgentUp& frame : frames)
        if (std::optional<std::string> bytes = encode_for_sending(frame, limit)) encoded.push_back(std::move(*bytes));
    if (encoded.empty()) co_return true;
    std::vector<std::string_view> messages(encoded.begin(), encoded.end());
    auto sent = co_await ws.send_all(messages, timing.seconds(send_s));
    co_return sent.has_value();
}

End upgrade_failure_end(const net::ConnectFailure& failure) {
    switch (failure.kind) {
        case net::ConnectFailure::Kind::BadHeader: return End::UnknownToken;
        case net::ConnectFailure::Kind::Refused:
            if (failure.status == 401) return End::UnknownToken;
            if (failure.status == 404) return End::ServiceOff;
            return End::Failed;
        default: return End::Failed;
    }
}

// Everything of one welcomed connection the loop steps share.
struct Online {
    std::shared_ptr<Shared> shared;
    LinkContext link;
    WatchContext watch;
    SteadyTime last_heard;
    SteadyTime next_tick;
    int64_t period_s = 15;
};

// The heartbeat step; an end when the service has been silent too long.
std::optional<End> heartbeat(Online& online, const ConnEnv& env) {
    auto now = std::chrono::steady_clock::now();
    if (env.timing.whole_seconds(online.last_heard, now) >= liveness_limit_s(online.period_s)) return End::Lost;
    std::vector<uint64_t> running = env.running_turns();
    {
        auto state = claude_link_state::lock_link();
        if (state->online) {
            state->marks.push_back(state->sent);
            claude_proto::AgentUp frame;
            auto* beat = frame.mutable_heartbeat();
            for (uint64_t id : running) beat->add_running(id);
            state->pending.push_back(std::move(frame));
        }
    }
    return std::nullopt;
}

// The phases of one connection, in order; closing undoes what the phase reached had set up.
enum class Phase { Upgrading, Greeting, Online, Closing };

// One connection's own state, shared by its steps.
struct Connection {
    Connection(const claude_link::LinkPrep& given_prep, const ConnEnv& given_env) : prep(given_prep), env(given_env) {}
    const claude_link::LinkPrep& prep;
    const ConnEnv& env;
    Phase phase = Phase::Upgrading;
    boost::asio::any_io_executor strand;
    std::shared_ptr<Shared> shared;
    Online online;
    bool reading = false;  // the read-ahead task runs and must be waited for
};

// The next frame the reader put aside, handing its slot back to the reader.
std::optional<ReadOutcome> take_read(Shared& shared) {
    if (shared.frames.empty()) return std::nullopt;
    ReadOutcome outcome = std::move(shared.frames.front());
    shared.frames.pop_front();
    shared.reader_wake->set();
    return outcome;
}

// Request and upgrade; an end when the socket could not be had.
asio::awaitable<std::optional<End>> upgrade(Connection& c) {
    auto strand = co_await asio::this_coro::executor;
    std::vector<net::Header> headers;
    headers.emplace_back("Authorization", fmt::format("Bearer {}", c.prep.token));
    auto connected = co_await net::WebSocket::connect(c.prep.url, std::move(headers), c.env.timing.seconds(upgrade_s));
    if (!connected) co_return upgrade_failure_end(connected.error());
    c.strand = strand;
    c.shared = std::make_shared<Shared>();
    c.shared->ws = std::move(*connected);
    c.shared->wake = std::make_shared<claude_link_wait::Signal>(strand);
    c.shared->reader_wake = std::make_shared<claude_link_wait::Signal>(strand);
    c.online.shared = c.shared;
    c.phase = Phase::Greeting;
    co_return std::nullopt;
}

// The hello, then the service's welcome within its time; an AgentBye or silence ends the connection.
asio::awaitable<std::expected<claude_proto::AgentWelcome, End>> greet(Connection& c) {
    auto strand = co_await asio::this_coro::executor;
    claude_proto::AgentUp hello;
    *hello.mutable_hello() = c.prep.hello;
    if (!co_await send_up(*c.shared->ws, hello, std::numeric_limits<uint64_t>::max(), c.env.timing))
        co_return std::unexpected(End::Failed);

    asio::co_spawn(strand, read_ahead(c.shared, c.env.max_incoming_bytes), asio::detached);
    c.reading = true;
    SteadyTime deadline = std::chrono::steady_clock::now() + c.env.timing.seconds(welcome_s);
    for (;;) {
        if (std::optional<ReadOutcome> outcome = take_read(*c.shared)) {
            if (outcome->kind == ReadOutcome::Kind::End) co_return std::unexpected(End::Failed);
            if (outcome->frame.has_bye()) co_return std::unexpected(bye_end(outcome->frame.bye().reason()));
            if (outcome->frame.has_welcome()) co_return outcome->frame.welcome();
            continue;
        }
        if (c.shared->reader_done) co_return std::unexpected(End::Failed);
        bool woken = co_await c.shared->wake->wait_until(deadline);
        if (!woken && std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(End::Failed);
    }
}

// Takes the welcome: the frame limit, the book's replay, the turns the service no longer follows, the
// heartbeat, the queues and the session watch.
void welcome(Connection& c, const claude_proto::AgentWelcome& greeting) {
    Online& online = c.online;
    const ConnEnv& env = c.env;
    online.link.max_frame_bytes = frame_limit(greeting);
    {
        auto state = claude_link_state::lock_link();
        state->max_frame_bytes = online.link.max_frame_bytes;
        state->online = true;
        claude_link_state::replay_book(*state, greeting.resume());
    }
    claude_link_state::primary_flag().store(greeting.primary());
    log_online(true, env);
    std::vector<uint64_t> running = env.running_turns();
    for (uint64_t id : c.prep.hello.running()) {
        bool runs = std::find(running.begin(), running.end(), id) != running.end();
        bool marked = std::any_of(greeting.resume().begin(), greeting.resume().end(),
                                  [&](const claude_proto::AgentTurnMark& mark) { return mark.turn_id() == id; });
        if (runs && !marked) env.stop_turn(id, claude_link_state::TurnStop::not_resumed);
    }
    online.period_s = heartbeat_period_s(greeting);
    auto now = std::chrono::steady_clock::now();
    online.next_tick = now + env.timing.seconds(online.period_s);
    online.last_heard = now;
    online.link.queue = std::make_shared<FrameQueue>();
    online.watch.queue = std::make_shared<FrameQueue>(watch_queue_frames);
    std::weak_ptr<claude_link_wait::Signal> weak_wake = c.shared->wake;
    auto waker = [weak_wake] {
        if (auto wake = weak_wake.lock()) wake->notify();
    };
    online.link.queue->set_waker(waker);
    online.watch.queue->set_waker(waker);
    online.watch.watch =
        std::make_shared<claude_link_watch::Watch>(c.strand, online.watch.queue, online.link.max_frame_bytes);
    online.watch.watch->start();
    {
        // An unpairing drops what this connection still holds to send, answers already queued included;
        // the watch's task then ends too.
        std::weak_ptr<FrameQueue> link_queue = online.link.queue, watch_queue = online.watch.queue;
        std::weak_ptr<claude_link_watch::Watch> weak_watch = online.watch.watch;
        auto state = claude_link_state::lock_link();
        state->close_queues = [link_queue, watch_queue, weak_watch] {
            for (const auto& weak : {link_queue, watch_queue})
                if (auto queue = weak.lock()) queue->close();
            if (auto watch = weak_watch.lock()) watch->wake();
        };
    }
    claude_link_state::state_kick().set_waker(waker);
    claude_link::link_kick().set_waker(waker);
    claude_link_state::state_changed().store(true);
    if (env.usage_probe) claude_link_state::spawn_usage_probe(env.usage_probe);
    c.phase = Phase::Online;
}

// Queues a frame built under the LinkState lock, while the link is online.
template <typename Build>
void queue_if_online(Build build) {
    auto state = claude_link_state::lock_link();
    if (!state->online) return;
    claude_proto::AgentUp frame;
    build(frame);
    state->pending.push_back(std::move(frame));
}

// The six events of the online loop, each looked at when it is there.
enum class OnlineEvent { frame_read, queued_answer, watch_frame, heartbeat, state_kick, link_kick, count };

// What looking at one event gave: handled or not, and the end it gave.
struct Step {
    bool handled = false;
    std::optional<End> end;
};

asio::awaitable<Step> online_event(Connection& c, OnlineEvent event) {
    Online& online = c.online;
    Shared& shared = *c.shared;
    switch (event) {
        case OnlineEvent::frame_read:
            if (std::optional<ReadOutcome> outcome = take_read(shared)) {
                if (outcome->kind == ReadOutcome::Kind::End) co_return Step{true, End::Lost};
                co_return Step{true,
                               c.env.dispatch(std::move(outcome->frame), online.last_heard, online.link, online.watch)};
            }
            if (shared.reader_done) co_return Step{true, End::Lost};
            co_return Step{};
        case OnlineEvent::queued_answer:
        case OnlineEvent::watch_frame: {
            auto& queue = event == OnlineEvent::queued_answer ? online.link.queue : online.watch.queue;
            std::optional<claude_proto::AgentUp> frame = queue->pop();
            if (!frame) co_return Step{};
            bool sent = co_await send_up(*shared.ws, *frame, online.link.max_frame_bytes, c.env.timing);
            co_return Step{true, sent ? std::nullopt : std::optional<End>(End::Lost)};
        }
        case OnlineEvent::heartbeat:
            if (std::chrono::steady_clock::now() < online.next_tick) co_return Step{};
            {
                Step step{true, heartbeat(online, c.env)};
                online.next_tick = std::chrono::steady_clock::now() + c.env.timing.seconds(online.period_s);
                co_return step;
            }
        case OnlineEvent::state_kick: co_return Step{claude_link_state::state_kick().try_take(), std::nullopt};
        case OnlineEvent::link_kick:
            if (claude_link::link_kick().try_take()) co_return Step{true, End::Kicked};
            co_return Step{};
        case OnlineEvent::count: break;
    }
    co_return Step{};
}

// Sends what is pending first, then a fresh CLI status or agent state when one was asked for, then the
// six events from a random first one so that none starves the others; until an end.
asio::awaitable<End> online_loop(Connection& c) {
    Online& online = c.online;
    const ConnEnv& env = c.env;
    std::minstd_rand random(std::random_device{}());
    std::vector<claude_proto::AgentUp> batch;
    for (;;) {
        batch.clear();
        {
            auto state = claude_link_state::lock_link();
            while (!state->pending.empty() && batch.size() < batch_frames_max) {
                batch.push_back(std::move(state->pending.front()));
                state->pending.pop_front();
            }
            state->writing = batch.size();
        }
        if (!batch.empty()) {
            bool sent = co_await send_batch(*c.shared->ws, batch, online.link.max_frame_bytes, env.timing);
            claude_link_state::lock_link()->writing = 0;
            if (!sent) co_return End::Lost;
            continue;
        }
        if (claude_link::cli_status_changed().exchange(false)) {
            auto status = co_await claude_link_wait::blocking_job<claude_proto::AgentCliStatus>(env.cli_status);
            if (status) queue_if_online([&](claude_proto::AgentUp& frame) { *frame.mutable_cli_status() = *status; });
            continue;
        }
        if (claude_link_state::state_changed().exchange(false)) {
            queue_if_online([&](claude_proto::AgentUp& frame) { *frame.mutable_state() = env.agent_state(); });
            continue;
        }
        bool handled = false;
        constexpr unsigned events = static_cast<unsigned>(OnlineEvent::count);
        const unsigned first = static_cast<unsigned>(random() % events);
        for (unsigned step = 0; step < events && !handled; ++step) {
            Step taken = co_await online_event(c, static_cast<OnlineEvent>((first + step) % events));
            if (taken.end) co_return *taken.end;
            handled = taken.handled;
        }
        if (!handled) co_await c.shared->wake->wait_until(online.next_tick);
    }
}

// Leaves the line, then closes the socket: the Close runs beside the reader's pending read; a peer that
// never answers it (or a layer that does not give up in time) must not hold the link, so past its time
// the socket is cut under both.
asio::awaitable<void> close_connection(Connection& c) {
    auto strand = co_await asio::this_coro::executor;
    bool was_online = c.phase == Phase::Online;
    c.phase = Phase::Closing;
    if (was_online) {
        c.online.link.queue->close();
        c.online.watch.queue->close();
        c.online.watch.watch->wake();
        claude_link_state::state_kick().set_waker(nullptr);
        claude_link::link_kick().set_waker(nullptr);
    }
    {
        auto state = claude_link_state::lock_link();
        state->online = false;
        state->pending.clear();
        state->writing = 0;
        state->marks.clear();
        state->sent.clear();
        state->close_queues = nullptr;
    }
    if (c.env.ended) c.env.ended();
    log_online(false, c.env);
    if (!c.shared) co_return;

    std::shared_ptr<Shared> shared = c.shared;
    shared->stopping = true;
    shared->reader_wake->set();
    auto closed = std::make_shared<bool>(false);
    asio::co_spawn(
        strand,
        [shared, closed, limit = c.env.timing.seconds(close_s)]() -> asio::awaitable<void> {
            co_await shared->ws->close(limit);
            *closed = true;
            shared->wake->set();
        },
        asio::detached);
    SteadyTime close_deadline = std::chrono::steady_clock::now() + c.env.timing.seconds(close_s);
    while (!*closed) {
        bool woken = co_await shared->wake->wait_until(close_deadline);
        if (!woken && std::chrono::steady_clock::now() >= close_deadline) break;
    }
    shared->ws->abort();
    while (!*closed || (c.reading && !shared->reader_done)) co_await shared->wake->wait_until(SteadyTime::max());
}

}  // namespace

int64_t Timing::whole_seconds(SteadyTime from, SteadyTime to) const {
    if (to <= from) return 0;
    return (to - from) / second;
}

bool FrameQueue::push(claude_proto::AgentUp frame) {
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || (m_capacity != 0 && m_frames.size() >= m_capacity)) return false;
        m_frames.push_back(std::move(frame));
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

End bye_end(uint32_t reason) {
    switch (static_cast<ByeReason>(reason)) {
        case ByeReason::disconnected: return End::Disconnected;
        case ByeReason::replaced: return End::Replaced;
        case ByeReason::service_off: return End::ServiceOff;
        case ByeReason::restart: return End::Restart;
        case ByeReason::unsaid: break;
    }
    return End::Lost;
}

void log_online(bool online, const ConnEnv& env) {
    if (claude_link_state::on_the_line().exchange(online) == online) return;
    lib::log_line(online ? "claude link: on the line" : "claude link: off the line");
    if (env.post_status) env.post_status();
}

uint64_t frame_limit(const claude_proto::AgentWelcome& welcome) {
    if (welcome.has_limits() && static_cast<int32_t>(welcome.limits().max_frame_bytes()) > 1023)
        return welcome.limits().max_frame_bytes();
    return claude_link_state::default_max_frame_bytes;
}

int64_t heartbeat_period_s(const claude_proto::AgentWelcome& welcome) {
    uint32_t period = welcome.heartbeat_s();
    return period >= 5 && period <= 60 ? period : 15;
}

int64_t liveness_limit_s(int64_t period_s) { return std::max<int64_t>(45, period_s + 15); }

asio::awaitable<End> run_connection(const claude_link::LinkPrep& prep, const ConnEnv& env) {
    Connection c{prep, env};
    if (std::optional<End> failed = co_await upgrade(c)) co_return *failed;
    std::expected<claude_proto::AgentWelcome, End> greeted = co_await greet(c);
    End end = greeted ? End::Lost : greeted.error();
    if (greeted) {
        welcome(c, *greeted);
        end = co_await online_loop(c);
    }
    co_await close_connection(c);
    co_return end;
}

}  // namespace claude_link_conn
