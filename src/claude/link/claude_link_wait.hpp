#pragma once
// The link's two small waiting tools on its strand: a wake-up signal with a deadline, and a blocking job
// awaited without blocking the strand.

#include "base/runtime.hpp"
#include "claude/link/claude_link_conn.hpp"
#include "lib/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace claude_link_wait {

namespace asio = boost::asio;

// A wake-up for the strand's one waiter: set from any thread, consumed by the wait. It only says that
// something may have changed; the waiter looks at every source again. Owned by a shared pointer.
//
// A notification from another thread is one write to an event descriptor the strand's io_context
// watches: no hand-off through the io_context's queue and its lock, and notifications given before the
// waiter got to them count as one. The deadline's timer stays armed across waits that share a deadline,
// so a wake-up does not cancel and re-arm it. A process out of descriptors still gets a working signal:
// then notifications go through the io_context's queue and the wait is on the timer alone.
class Signal : public std::enable_shared_from_this<Signal> {
public:
    explicit Signal(asio::any_io_executor strand);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Any thread, by a holder of the shared pointer.
    void notify();
    // On the strand.
    void set();
    // On the strand: true when woken, false when `deadline` passed first.
    asio::awaitable<bool> wait_until(claude_link_conn::SteadyTime deadline);

private:
    // Consumes a wake-up given since the last one.
    bool take();
    // Makes sure the timer fires no later than `deadline`.
    void arm(claude_link_conn::SteadyTime deadline);
    // Ends a pending wait: on the descriptor, or on the timer when there is none.
    void interrupt();
    // Empties the descriptor's counter.
    void drain();
    // The wait when there is no descriptor.
    asio::awaitable<bool> wait_on_timer(claude_link_conn::SteadyTime deadline);

    asio::any_io_executor m_strand;
    const int m_event_fd;                    // written by notify(), -1 when none could be had; owned by m_ready
    asio::posix::stream_descriptor m_ready;  // the strand waits on it
    asio::steady_timer m_timer;
    std::atomic<bool> m_notified{false};  // a notification not yet taken: later ones write nothing
    bool m_set = false;
    bool m_waiting = false;
    bool m_timer_armed = false;
    claude_link_conn::SteadyTime m_timer_at;
    uint64_t m_timer_generation = 0;  // a firing from before the last arming is ignored
};

// Runs blocking work on the blocking pool and resumes on the caller's strand.
template <typename Result>
asio::awaitable<std::optional<Result>> blocking_job(std::function<Result()> job) {
    auto strand = co_await asio::this_coro::executor;
    auto done = std::make_shared<Signal>(strand);
    auto result = std::make_shared<std::optional<Result>>();
    // The job counts as work of the strand's io_context until it has let go of everything that belongs to
    // that io_context: the waiter may resume and return the moment notify() is written, and an io_context
    // that ran out of work could then be gone. So the signal (its timer and descriptor) goes first, and the
    // work is held by one tracked executor of the strand, which lets go of the strand before the count;
    // a work guard would keep a copy of the strand after its reset, to be let go with the job's closure on
    // the pool's thread, perhaps after the io_context and its strand service had gone.
    using Tracked = std::decay_t<decltype(asio::prefer(strand, asio::execution::outstanding_work.tracked))>;
    auto run = [job = std::move(job), result, done,
                work = std::optional<Tracked>(asio::prefer(strand, asio::execution::outstanding_work.tracked))]() mutable {
        try {
            *result = job();
        } catch (...) {
            lib::log_caught("claude link: a blocking job failed");
        }
        done->notify();
        done.reset();
        work.reset();
    };
    runtime::post_blocking(std::move(run));
    for (bool woken = false; !woken;) woken = co_await done->wait_until(claude_link_conn::SteadyTime::max());
    co_return std::move(*result);
}

}  // namespace claude_link_wait
