/*
 * Throws from a pooled job, a spawned task and a named thread, and checks that each exception
 * reaches the failure sink as one line. The sink stores lines under a mutex and wakes the test,
 * which waits for all three.
 */
#include "base/runtime.hpp"

#include "base/thread_group.hpp"
#include "platform/failures.hpp"
#include "support/waits.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::mutex told_mutex;
std::condition_variable told_changed;
std::vector<std::string> told;

void tell(std::string_view line) {
    {
        std::lock_guard lock(told_mutex);
        told.emplace_back(line);
    }
    told_changed.notify_all();
}

// A job, a task or a thread body that throws ends only itself, and what it threw reaches the failure sink
// that the program's log fills.
TEST(RunTimeFailures, WhatAJobATaskOrAThreadThrowsIsTold) {
    platform::failures::set_sink(&tell);
    runtime::post_blocking([] { throw std::runtime_error("the disk is full"); });
    // An int has no what(), so the line told can only say that the type is not a standard one.
    runtime::spawn([] { throw 42; });
    thread_group::Group group;
    group.start("thrower", [] { throw std::runtime_error("no answer"); });
    // Kept in sorted order, because the three race and the lines seen are sorted before the
    // comparison.
    const std::vector<std::string> expected = {
        "blocking pool: a job failed: the disk is full",
        "run time: a task failed: an exception of no standard type",
        "thread thrower: its body failed: no answer",
    };
    std::vector<std::string> seen;
    {
        std::unique_lock lock(told_mutex);
        // The predicate also counts lines told before the wait began.
        told_changed.wait_for(lock, test_support::wait_limit, [&] { return told.size() >= expected.size(); });
        seen = told;
    }
    EXPECT_TRUE(group.join_all(test_support::wait_limit));
    platform::failures::set_sink(nullptr);
    std::ranges::sort(seen);
    EXPECT_EQ(seen, expected);
}

}  // namespace
