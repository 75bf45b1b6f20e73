/*
 * Checks a process's start time, in milliseconds since the epoch, for this process and for numbers
 * that no process has.
 */
#include "platform/process_info.hpp"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace {

TEST(ProcessInfo, TheSystemKnowsWhenThisProcessStartedAndNothingOfAnAbsentOne) {
    auto info = platform::process_info::system_process_info();
    auto started = info->start_ms(static_cast<int32_t>(::getpid()));
    ASSERT_TRUE(started);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Boot time is known to the second and ticks to 10 ms.
    EXPECT_LE(*started, now + 2'000);
    // Allows the test binary an hour of running before this check.
    EXPECT_GT(*started, now - 3'600'000);
    EXPECT_FALSE(info->start_ms(0));
    EXPECT_FALSE(info->start_ms(-1));
    EXPECT_FALSE(info->start_ms(INT32_MAX));
}

}  // namespace
