#pragma once
// A one-permit notifier: a notification given while nobody waits is held and ends the next wait at once;
// several before that wait count as one. Any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kick {

class Kick {
public:
    // Leaves one permit and wakes the waiter (and the waker, for a waiter on an event loop).
    void notify();
    // Takes the permit when there is one.
    bool try_take();
    // Waits for a permit at most `limit`; true when one was taken.
    bool wait_for(std::chrono::milliseconds limit);
    // Called after every notify, outside the lock, so an async waiter can be resumed on its own loop;
    // an empty function removes it.
    void set_waker(std::function<void()> waker);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_permit = false;
    std::function<void()> m_waker;
};

}  // namespace kick
