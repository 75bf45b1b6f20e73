/*
 * Serves the standard library's system and steady clocks through one shared Clock without state,
 * and derives the millisecond stamps from its wall time.
 */
#include "base/clocks.hpp"

namespace clocks {
namespace {

class RealClock final : public Clock {
public:
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& real() {
    static const auto* clock = new RealClock;  // never destroyed: every thread reads the time until the process ends
    return *clock;
}

int64_t unix_millis(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

uint64_t now_ms() {
    const int64_t ms = unix_millis(real());
    // A wall clock set before 1970 counts below zero; cast unchecked, -1 would become
    // 18446744073709551615.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace clocks
