/*
 * Keeps two tick counts, wall time and steady time, which advance() moves by the same step and the
 * two readers turn back into time points. Wall time begins at the constructor's start, steady time
 * at zero. Each count is its own atomic, so a reader between the two additions sees only wall time
 * moved.
 */
#pragma once
// A clock that moves only when a test moves it. Any thread.

#include "base/clocks.hpp"

#include <atomic>

namespace test_support {

class FakeClock final : public clocks::Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
        : m_system(start.time_since_epoch().count()) {}

    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(m_system.load()));
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_steady.load()));
    }
    // duration_cast drops any part of the step smaller than the clock's tick.
    void advance(std::chrono::nanoseconds step) {
        m_system += std::chrono::duration_cast<std::chrono::system_clock::duration>(step).count();
        m_steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step).count();
    }

private:
    std::atomic<std::chrono::system_clock::rep> m_system;
    std::atomic<std::chrono::steady_clock::rep> m_steady{0};
};

}  // namespace test_support
