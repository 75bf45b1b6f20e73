#include "claude/link/claude_link_wait.hpp"

// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

namespace claude_link_wait {
Signal::Signal(asio::any_io_executor strand)
    : m_strand(strand), m_event_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_ready(strand), m_timer(strand) {
    if (m_event_fd >= 0) m_ready.assign(m_event_fd);
}

// The descriptor closes with m_ready; pending waits end as cancelled and find no signal to touch.
Signal::~Signal() = default;

void Signal::notify() {
    if (m_event_fd < 0) {
        asio::post(m_strand, [self = shared_from_this()] { self->set(); });
        return;
    }
    if (m_notified.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    // Cannot fail short of a counter near 2^64; the strand empties it when the counter wakes it.
    [[maybe_unused]] ssize_t written = ::write(m_event_fd, &one, sizeof one);
}

void Signal::set() {
    m_set = true;
    interrupt();
}

bool Signal::take() {
    bool notified = m_notified.exchange(false, std::memory_order_acq_rel);
    bool woken = m_set || notified;
    m_set = false;
    return woken;
}

void Signal::interrupt() {
    if (!m_waiting) return;
    if (m_event_fd >= 0) m_ready.cancel();
    else m_timer.cancel();
}

void Signal::arm(claude_link_conn::SteadyTime deadline) {
    if (deadline == claude_link_conn::SteadyTime::max()) return;
    // An earlier firing only wakes the waiter to arm again; a later one would miss the deadline.
    if (m_timer_armed && m_timer_at <= deadline) return;
    m_timer_armed = true;
    m_timer_at = deadline;
    uint64_t generation = ++m_timer_generation;
    m_timer.expires_at(deadline);
    m_timer.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (error || !self || self->m_timer_generation != generation) return;
        self->m_timer_armed = false;
        self->interrupt();
    });
}

void Signal::drain() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(m_event_fd, &count, sizeof count);
}

asio::awaitable<bool> Signal::wait_on_timer(claude_link_conn::SteadyTime deadline) {
    if (!m_set) {
        m_waiting = true;
        m_timer.expires_at(deadline);
        co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        m_waiting = false;
    }
    bool woken = m_set;
    m_set = false;
    co_return woken;
}

asio::awaitable<bool> Signal::wait_until(claude_link_conn::SteadyTime deadline) {
    if (m_event_fd < 0) co_return co_await wait_on_timer(deadline);
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        if (take()) co_return true;
        if (deadline != claude_link_conn::SteadyTime::max() && std::chrono::steady_clock::now() >= deadline)
            co_return false;
        arm(deadline);
        m_waiting = true;
        auto [error] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [this](auto handler) {
                m_ready.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
                // Another thread of the io_context may have taken the readiness of a notification given
                // since the look above before this wait was there to see it; its flag is set all the same.
                if (m_notified.load()) m_ready.cancel();
            },
            token);
        m_waiting = false;
        if (!error) drain();
    }
}

}  // namespace claude_link_wait
