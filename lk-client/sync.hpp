#pragma once
// The room client's small async primitives, shared by its tasks and the WebRTC stack's threads: an
// unbounded queue that ends when its last sender goes, a watch that several parties await, an async
// mutex, and a one-slot signal channel. Any thread; awaiting resumes on the awaiting task's executor.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/runtime.hpp"

namespace lk_client::sync {

namespace detail {

// A wake-up flag that one party awaits: a pending token means "look again", so no wake-up is lost.
class Notifier {
public:
    Notifier() : m_channel(runtime::io().get_executor(), 1) {}
    void notify() { m_channel.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<void> wait() {
        co_await m_channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

}  // namespace detail

// An unbounded queue of many senders and one receiver. Sending fails once the receiver is gone; the
// receiver sees the end when the queue is empty and every sender is gone.
template <typename T>
class Queue {
    struct State {
        std::mutex mutex;
        std::deque<T> items;
        int senders = 0;
        bool receiver_alive = true;
        detail::Notifier notifier;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) { attach(); }
        Sender(const Sender& other) : m_state(other.m_state) { attach(); }
        Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
        Sender& operator=(Sender other) {
            std::swap(m_state, other.m_state);
            return *this;
        }
        ~Sender() { release(); }

        // Puts `item` at the end without waiting; "channel closed" when the receiver is gone.
        std::expected<void, std::string> send(T item) const {
            if (!m_state) return std::unexpected(std::string("channel closed"));
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->receiver_alive) return std::unexpected(std::string("channel closed"));
                m_state->items.push_back(std::move(item));
            }
            m_state->notifier.notify();
            return {};
        }
        void release() {
            if (!m_state) return;
            {
                std::lock_guard lock(m_state->mutex);
                --m_state->senders;
            }
            m_state->notifier.notify();
            m_state.reset();
        }

    private:
        void attach() {
            if (!m_state) return;
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!m_state) return;
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->items.clear();
        }
        // The next item, or nullopt at the end.
        boost::asio::awaitable<std::optional<T>> receive() {
            for (;;) {
                {
                    std::lock_guard lock(m_state->mutex);
                    if (!m_state->items.empty()) {
                        T item = std::move(m_state->items.front());
                        m_state->items.pop_front();
                        co_return std::optional<T>(std::move(item));
                    }
                    if (m_state->senders == 0) co_return std::nullopt;
                }
                co_await m_state->notifier.wait();
            }
        }
        // Whatever is queued now, without waiting.
        std::optional<T> try_receive() {
            std::lock_guard lock(m_state->mutex);
            if (m_state->items.empty()) return std::nullopt;
            T item = std::move(m_state->items.front());
            m_state->items.pop_front();
            return item;
        }

    private:
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// A value with a change count: one sender writes it, any number of receivers read it and await changes.
template <typename T>
class Watch {
    struct State {
        std::mutex mutex;
        T value;
        uint64_t version = 0;
        bool sender_alive = true;
        std::vector<std::weak_ptr<detail::Notifier>> waiters;

        void wake_all() {
            std::vector<std::shared_ptr<detail::Notifier>> live;
            {
                std::lock_guard lock(mutex);
                std::erase_if(waiters, [](const auto& waiter) { return waiter.expired(); });
                for (auto& waiter : waiters)
                    if (auto notifier = waiter.lock()) live.push_back(std::move(notifier));
            }
            for (auto& notifier : live) notifier->notify();
        }
    };

public:
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {
            std::lock_guard lock(m_state->mutex);
            m_seen = m_state->version;
            m_state->waiters.push_back(m_notifier);
        }
        Receiver(const Receiver& other) : Receiver(other.m_state) {}

        T borrow() const {
            std::lock_guard lock(m_state->mutex);
            return m_state->value;
        }
        bool has_sender() const {
            std::lock_guard lock(m_state->mutex);
            return m_state->sender_alive;
        }
        // True at the next change after the last one seen; false once the sender is gone.
        boost::asio::awaitable<bool> changed() {
            for (;;) {
                {
                    std::lock_guard lock(m_state->mutex);
                    if (m_state->version != m_seen) {
                        m_seen = m_state->version;
                        co_return true;
                    }
                    if (!m_state->sender_alive) co_return false;
                }
                co_await m_notifier->wait();
            }
        }

    private:
        std::shared_ptr<State> m_state;
        std::shared_ptr<detail::Notifier> m_notifier = std::make_shared<detail::Notifier>();
        uint64_t m_seen = 0;
    };

    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        ~Sender() { release(); }

        // One change, whatever `change` does to the value; every receiver wakes once.
        void modify(const std::function<void(T&)>& change) {
            {
                std::lock_guard lock(m_state->mutex);
                change(m_state->value);
                ++m_state->version;
            }
            m_state->wake_all();
        }
        void release() {
            if (!m_state) return;
            {
                std::lock_guard lock(m_state->mutex);
                m_state->sender_alive = false;
            }
            m_state->wake_all();
            m_state.reset();
        }
        Receiver subscribe() const { return Receiver(m_state); }

    private:
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make(T initial) {
        auto state = std::make_shared<State>();
        state->value = std::move(initial);
        Receiver receiver(state);
        return {Sender(state), std::move(receiver)};
    }
};

// A mutex that tasks await instead of blocking their thread; held across awaits by design.
class AsyncMutex {
public:
    AsyncMutex() : m_channel(runtime::io().get_executor(), 1) {}
    boost::asio::awaitable<void> lock() {
        co_await m_channel.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    void unlock() {
        m_channel.try_receive([](boost::system::error_code) {});
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

// A value behind an AsyncMutex.
template <typename T>
struct Slot {
    AsyncMutex mutex;
    T value{};
};

// A channel of one pending signal without data: a send while one is pending is dropped. The receiver sees
// the end once the sender is gone and nothing is pending.
class Signal {
    struct State {
        std::mutex mutex;
        bool pending = false;
        bool sender_alive = true;
        bool receiver_alive = true;
        detail::Notifier notifier;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        ~Sender() {
            if (!m_state) return;
            {
                std::lock_guard lock(m_state->mutex);
                m_state->sender_alive = false;
            }
            m_state->notifier.notify();
        }
        // False when a signal is pending already or the receiver is gone.
        bool try_send() const {
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->pending || !m_state->receiver_alive) return false;
                m_state->pending = true;
            }
            m_state->notifier.notify();
            return true;
        }

    private:
        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!m_state) return;
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
        }
        // True for a signal, false at the end.
        boost::asio::awaitable<bool> receive() {
            for (;;) {
                {
                    std::lock_guard lock(m_state->mutex);
                    if (m_state->pending) {
                        m_state->pending = false;
                        co_return true;
                    }
                    if (!m_state->sender_alive) co_return false;
                }
                co_await m_state->notifier.wait();
            }
        }
        // Takes a pending signal without waiting.
        bool try_receive() {
            std::lock_guard lock(m_state->mutex);
            return std::exchange(m_state->pending, false);
        }
        bool ended() const {
            std::lock_guard lock(m_state->mutex);
            return !m_state->pending && !m_state->sender_alive;
        }

    private:
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace lk_client::sync
