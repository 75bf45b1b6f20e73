/*
 * Keeps one flag under a mutex: notify sets it, try_take and wait_for clear it, so one permit
 * serves one taker.
 */
#include "base/kick.hpp"

namespace kick {

void Kick::notify() {
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
        // Copied here and called after unlocking, so a waker may itself call try_take or set_waker
        // without deadlock.
        waker = m_waker;
    }
    m_changed.notify_all();
    if (waker) waker();
}

bool Kick::try_take() {
    std::lock_guard lock(m_mutex);
    bool had = m_permit;
    m_permit = false;
    return had;
}

bool Kick::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, limit, [this] { return m_permit; })) return false;
    m_permit = false;
    return true;
}

void Kick::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

}  // namespace kick
