#pragma once
// An answer that a test holds back: a server's handler waits in it until the test lets it go (or the wait
// limit passes), and the test learns when the ask came. Shared between the handler and the test, so that a
// handler still waking never outlives what it waits on; a Stall::Guard lets it go when the test ends, however
// it ends, before the server that runs the handler is stopped.

#include "support/waits.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace test_support {

class Stall {
public:
    // In the handler: notes the ask, then waits until the test lets it go.
    void hold() {
        std::unique_lock lock(m_mutex);
        m_asked = true;
        m_changed.notify_all();
        const unsigned round = m_round;
        m_changed.wait_for(lock, wait_limit, [this, round] { return m_released || m_round != round; });
    }
    // Lets go the asks held now; later ones are held again, and the next ask is waited for anew.
    void next_round() {
        std::lock_guard lock(m_mutex);
        ++m_round;
        m_asked = false;
        m_changed.notify_all();
    }
    // Whether the ask came within `limit`.
    bool wait_asked(std::chrono::nanoseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_asked; });
    }
    // Lets go every ask, now and later.
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    // Declared after the server: lets the handler go before the server stops.
    struct Guard {
        std::shared_ptr<Stall> stall;
        ~Guard() { stall->release(); }
    };

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_asked = false;
    bool m_released = false;
    unsigned m_round = 0;
};

}  // namespace test_support
