// Booking turn events and sending them over a loopback link to the fake agent service: how many events
// a second, and how long one event takes from its booking to the service.

#include "claude/link/claude_link_book.hpp"
#include "claude/link/claude_link_conn.hpp"
#include "claude/link/claude_link_state.hpp"
#include "lib/log.hpp"
#include "net/websocket.hpp"
#include "support/fake_agent_service.hpp"
#include "support/link_env.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using test_support::FakeAgentService;

// One welcomed connection for the whole run.
class Link {
public:
    Link() : m_service(FakeAgentService::welcoming()), m_work(boost::asio::make_work_guard(m_io)) {
        claude_link_state::reset_link_state();
        m_thread = std::thread([this] { m_io.run(); });
        claude_link::LinkPrep prep;
        prep.origin = m_service.origin();
        prep.url = m_service.url();
        prep.token = "mmd-bench";
        prep.hello.set_device_id(1);
        m_done = boost::asio::co_spawn(
            boost::asio::make_strand(m_io),
            [prep]() -> boost::asio::awaitable<claude_link_conn::End> {
                co_return co_await claude_link_conn::run_connection(prep, test_support::link_conn_env());
            },
            boost::asio::use_future);
        m_service.wait_for_count(claude_proto::AgentUp::kState, 1);
    }
    ~Link() {
        claude_link::link_kick().notify();
        m_done.wait();
        m_work.reset();
        m_thread.join();
    }

    // Books `count` events of one turn and waits until the service holds them all. Unless `keep`, the
    // events then leave the book, as a service's heartbeat answers would make them.
    void book_and_wait(size_t count, bool keep = false) {
        size_t target = m_service.received_count() + count;
        for (size_t i = 0; i < count; ++i) claude_link_book::book_next(m_turn, m_event);
        m_service.wait_for([&](const auto& frames) { return frames.size() >= target; }, std::chrono::seconds(60));
        if (keep) return;
        auto state = claude_link_state::lock_link();
        state->book.clear();
    }

    void set_text(size_t bytes) {
        m_event.mutable_text()->set_key("msg_01:0");
        m_event.mutable_text()->set_text(std::string(bytes, 'x'));
    }

private:
    FakeAgentService m_service;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    std::future<claude_link_conn::End> m_done;
    claude_proto::AgentTurnEvent m_event;
    claude_link_book::TurnSeq m_turn{77};
};

void BM_BookAndSendBatch(benchmark::State& state) {
    Link link;
    link.set_text(static_cast<size_t>(state.range(1)));
    const auto batch = static_cast<size_t>(state.range(0));
    for (auto _ : state) link.book_and_wait(batch);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_BookAndSendBatch)->Args({1000, 64})->Args({1000, 4096})->UseRealTime()->Unit(benchmark::kMillisecond);

// One event at a time: the time from its booking to its arrival at the service.
void BM_BookToServiceLatency(benchmark::State& state) {
    Link link;
    link.set_text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) link.book_and_wait(1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BookToServiceLatency)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor under the case above on the same machine: the same thread hand-offs without the link. The
// benchmark's thread hands one ready frame to a strand of an io_context thread, which sends it on a
// WebSocket of its own to the same fake service; the time until the service holds it.
class BareSocket {
public:
    BareSocket()
        : m_service([](test_support::AgentPeer& peer) { peer.serve(false); }),
          m_work(boost::asio::make_work_guard(m_io)),
          m_strand(boost::asio::make_strand(m_io)) {
        m_thread = std::thread([this] { m_io.run(); });
        auto connected = boost::asio::co_spawn(
            m_strand,
            [url = m_service.url()]() -> boost::asio::awaitable<std::unique_ptr<net::WebSocket>> {
                auto ws = co_await net::WebSocket::connect(url, {}, std::chrono::seconds(15));
                co_return ws ? std::move(*ws) : nullptr;
            },
            boost::asio::use_future);
        m_ws = connected.get();
        if (!m_ws) throw std::runtime_error("no connection to the fake service");
    }
    ~BareSocket() {
        boost::asio::co_spawn(
            m_strand, [this]() -> boost::asio::awaitable<void> { co_await m_ws->close(std::chrono::seconds(2)); },
            boost::asio::use_future)
            .wait();
        m_work.reset();
        m_thread.join();
    }

    void send_and_wait(const std::string& bytes) {
        size_t target = m_service.received_count() + 1;
        auto sent = boost::asio::co_spawn(
            m_strand,
            [this, &bytes]() -> boost::asio::awaitable<void> { co_await m_ws->send(bytes, std::chrono::seconds(20)); },
            boost::asio::use_future);
        m_service.wait_for([&](const auto& frames) { return frames.size() >= target; }, std::chrono::seconds(60));
        sent.wait();  // one writer at a time
    }

private:
    FakeAgentService m_service;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    std::thread m_thread;
    std::unique_ptr<net::WebSocket> m_ws;
};

void BM_BareSocketLatency(benchmark::State& state) {
    BareSocket socket;
    claude_proto::AgentUp frame;
    auto* event = frame.mutable_turn_event();
    event->set_turn_id(77);
    event->set_seq(1);
    event->mutable_text()->set_key("msg_01:0");
    event->mutable_text()->set_text(std::string(static_cast<size_t>(state.range(0)), 'x'));
    std::string bytes = frame.SerializeAsString();
    for (auto _ : state) socket.send_and_wait(bytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareSocketLatency)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One turn whose events are never acknowledged, booked in batches of 1,000 from an empty book: the turn
// passes the book's cap of 20,000 kept entries in the second half (items per second, whole run).
void BM_BookPastTheCap(benchmark::State& state) {
    Link link;
    link.set_text(64);
    for (auto _ : state) link.book_and_wait(1000, true);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_BookPastTheCap)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

// Booking alone, the link offline: the time per entry of one turn below the cap (0) and past it (1).
void BM_BookOffline(benchmark::State& state) {
    claude_link_state::reset_link_state();
    claude_proto::AgentTurnEvent event;
    event.mutable_text()->set_key("msg_01:0");
    event.mutable_text()->set_text(std::string(64, 'x'));
    claude_link_book::TurnSeq turn{78};
    const bool past = state.range(0) == 1;
    if (past)
        for (size_t i = 0; i < claude_link_book::max_kept_per_turn; ++i) claude_link_book::book_next(turn, event);
    size_t booked = 0;
    for (auto _ : state) {
        claude_link_book::book_next(turn, event);
        if (!past && ++booked == claude_link_book::max_kept_per_turn - 1) {
            state.PauseTiming();
            claude_link_state::reset_link_state();
            turn = claude_link_book::TurnSeq{78};
            booked = 0;
            state.ResumeTiming();
        }
    }
    claude_link_state::reset_link_state();
}
BENCHMARK(BM_BookOffline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
