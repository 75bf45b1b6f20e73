/*
 * Polls a condition until it holds or the time is up.
 */
#include "support/waits.hpp"

#include <thread>

namespace test_support {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (done()) return true;
    // A last look catches what came true during the final sleep.
    return done();
}

}  // namespace test_support
