#include "base/thread_group.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, NamesItsThreadsAndJoinsThemOnceToldToStop) {
    thread_group::Group group;
    std::promise<void> stop;
    std::shared_future<void> stopping = stop.get_future().share();
    std::string names[2];
    std::atomic<int> joined_bodies{0};
    const char* given[] = {"run-a", "a-fifteen-chars"};
    for (int i = 0; i < 2; ++i) {
        group.start(given[i], [&, i, stopping] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            names[i] = name;
            stopping.wait();
            joined_bodies.fetch_add(1);
        });
    }
    stop.set_value();
    EXPECT_TRUE(group.join_all(test_support::wait_limit));
    // Joined: each body's effects are there, and none runs.
    EXPECT_EQ(joined_bodies.load(), 2);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(names[0], "run-a");
    EXPECT_EQ(names[1], "a-fifteen-chars");
}

TEST(ThreadGroup, AThrowingBodyEndsOnlyItsThread) {
    thread_group::Group group;
    std::atomic<bool> other_ran{false};
    group.start("throws", [] { throw std::runtime_error("broken"); });
    group.start("other", [&] { other_ran = true; });
    EXPECT_TRUE(group.join_all(test_support::wait_limit));
    EXPECT_TRUE(other_ran.load());
}

TEST(ThreadGroup, LetsGoOfAThreadThatDoesNotEndAndTakesNoMore) {
    auto group = std::make_unique<thread_group::Group>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    group->start("stuck", [released, &ended] {
        released.wait();
        ended.set_value();
    });
    // Never told to stop: the limit is what ends the wait.
    EXPECT_FALSE(group->join_all(10ms));
    EXPECT_EQ(group->running(), 1u);
    EXPECT_THROW(group->start("late", [] {}), std::system_error);
    // The thread let go outlives its group without harm.
    group.reset();
    release.set_value();
    EXPECT_EQ(end.wait_for(test_support::wait_limit), std::future_status::ready);
}

// The body joins at once, most often before its starter has returned from start (on a busy machine the new
// thread runs first): it still finds itself in the group. Many rounds meet that moment. The body's own limit
// is past the test's wait, so a body that waits for itself fails the test instead of being waited out; it
// holds the group, which it may then be the last to let go of.
TEST(ThreadGroup, AThreadThatJoinsItsOwnGroupDoesNotWaitForItself) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto group = std::make_shared<thread_group::Group>();
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> answered = answer->get_future();
        group->start("joins-own",
                     [group, answer] { answer->set_value(group->join_all(2 * test_support::wait_limit)); });
        ASSERT_EQ(answered.wait_for(test_support::wait_limit), std::future_status::ready);
        ASSERT_TRUE(answered.get());
    }
}

}  // namespace
