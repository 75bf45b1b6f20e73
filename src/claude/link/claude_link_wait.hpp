#pragma once
// The link's two small waiting tools on its strand: a wake-up signal with a deadline, and a blocking job
// awaited without blocking the strand.

#include "base/runtime.hpp"
#include "claude/link/claude_link_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace claude_link_wait {

namespace asio = boost::asio;

// A wake-up for the strand's one waiter: set from any thread, consumed by the wait. It only says that
// something may have changed; the waiter looks at every source again.
class Signal : public std::enable_shared_from_this<Signal> {
public:
    explicit Signal(asio::any_io_executor strand) : m_strand(strand), m_timer(strand) {}

    // Any thread.
    void notify() {
        asio::post(m_strand, [self = shared_from_this()] { self->set(); });
    }
    // On the strand.
    void set() {
        m_set = true;
        m_timer.cancel();
    }
    // On the strand: true when woken, false when `deadline` passed first.
    asio::awaitable<bool> wait_until(claude_link_conn::SteadyTime deadline) {
        if (!m_set) {
            m_timer.expires_at(deadline);
            co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        bool woken = m_set;
        m_set = false;
        co_return woken;
    }

private:
    asio::any_io_executor m_strand;
    asio::steady_timer m_timer;
    bool m_set = false;
};

// Runs blocking work on the blocking pool and resumes on the caller's strand.
template <typename Result>
asio::awaitable<std::optional<Result>> blocking_job(std::function<Result()> job) {
    auto strand = co_await asio::this_coro::executor;
    auto done = std::make_shared<Signal>(strand);
    auto result = std::make_shared<std::optional<Result>>();
    auto run = [job = std::move(job), result, done] {
        try {
            *result = job();
        } catch (...) {
        }
        done->notify();
    };
    runtime::post_blocking(std::move(run));
    for (bool woken = false; !woken;) woken = co_await done->wait_until(claude_link_conn::SteadyTime::max());
    co_return std::move(*result);
}

}  // namespace claude_link_wait
