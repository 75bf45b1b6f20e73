#pragma once
// A process-wide record reached only under its own mutex: the guard holds the lock for as long as the
// caller holds the guard, so the record cannot be reached without it. Any thread; never hold one across
// an await, a blocking call or a main-thread round trip.

#include <mutex>

namespace locked {

template <typename T>
class Locked {
public:
    Locked(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
    T* operator->() const { return m_value; }
    T& operator*() const { return *m_value; }

private:
    std::unique_lock<std::mutex> m_lock;
    T* m_value;
};

}  // namespace locked
