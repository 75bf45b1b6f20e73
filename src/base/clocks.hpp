#pragma once
// The injectable clock: production code asks a Clock for the time so tests can move it. Any thread.

#include <chrono>
#include <cstdint>

namespace clocks {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time, for stamps that leave the process.
    virtual std::chrono::system_clock::time_point system_now() const = 0;
    // Monotonic time, for timeouts and periods.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The process's real clocks.
const Clock& real();

// Milliseconds since the Unix epoch (negative before it).
int64_t unix_millis(const Clock& clock);

// The real wall clock in milliseconds since the Unix epoch, 0 before it: the stamps the agent service takes.
uint64_t now_ms();

}  // namespace clocks
