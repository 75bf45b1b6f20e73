#include "platform/linux/engine_processes.hpp"

#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using shell::engine_processes::running;

// A child that waits, under the name of the program it was copied to.
pid_t start_named(const fs::path& folder, const std::string& name) {
    const fs::path program = folder / name;
    fs::copy_file("/bin/sleep", program);
    const std::string path = program.string();
    char* arguments[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, arguments, environ) != 0) return -1;
    return pid;
}

// Ends the child and waits for its end without reaping it: an ended child that nobody has reaped yet has
// gone all the same.
void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// The engine's helpers by the names the system keeps of them; a child of another name is not the engine's,
// and an ended one is not counted, reaped or not.
TEST(EngineProcesses, CountsTheLiveChildrenOfTheEngineByKind) {
    test_support::TempHome home;
    ASSERT_EQ(running().pages, 0);
    ASSERT_EQ(running().others, 0);

    pid_t page = start_named(home.path(), "WebKitWebProcess");
    pid_t network = start_named(home.path(), "WebKitNetworkProcess");
    pid_t other = start_named(home.path(), "claude");
    ASSERT_GT(page, 0);
    ASSERT_GT(network, 0);
    ASSERT_GT(other, 0);
    // Counted once they run the copied program: the name is the program's from then on.
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         running().pages + running().others < 2 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(running().pages, 1);
    EXPECT_EQ(running().others, 1);

    end(page);
    EXPECT_EQ(running().pages, 0);
    EXPECT_EQ(running().others, 1);
    end(network);
    EXPECT_EQ(running().others, 0);

    end(other);
    for (pid_t pid : {page, network, other}) ::waitpid(pid, nullptr, 0);
}

// A child under the name of a page's process that, each tenth of a second, takes `busy_ms` of processor time
// (all of it: 100) and sleeps the rest.
pid_t start_page_that_works(long busy_ms) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_NAME, "WebKitWebProces");
    for (;;) {
        timespec start{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        for (timespec now = start; (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < busy_ms;)
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        if (busy_ms < 100) {
            timespec rest{0, (100 - busy_ms) * 1000000};
            ::nanosleep(&rest, nullptr);
        }
    }
}

// Waits until the child runs under its new name.
void wait_until_counted() {
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         running().pages == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void turn() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

bool pages_ended(const shell::engine_processes::Running& seen) { return seen.pages == 0; }

// A page's process that outlives its view and only wakes for its timers takes a little time every second; the
// end gives up on it after the idle limit, as on one that hangs, rather than holding the program the whole limit.
TEST(EngineProcesses, TheEndGivesUpOnAProcessThatOnlyWakesForItsTimers) {
    pid_t page = start_page_that_works(2);
    ASSERT_GT(page, 0);
    wait_until_counted();
    const auto began = std::chrono::steady_clock::now();
    shell::engine_processes::wait_for(pages_ended, began, {std::chrono::seconds(3), std::chrono::seconds(60)}, turn);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(running().pages, 1) << "the page's process ended by itself";
    ::kill(page, SIGKILL);
    ::waitpid(page, nullptr, 0);
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the end waited the whole limit on a process that does next to nothing";
}

// One that still works is waited for until it ends, past the idle limit.
TEST(EngineProcesses, TheEndWaitsForAProcessThatWorksUntilItEnds) {
    pid_t page = start_page_that_works(100);
    ASSERT_GT(page, 0);
    wait_until_counted();
    std::thread ender([page] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        end(page);
    });
    shell::engine_processes::wait_for(pages_ended, std::chrono::steady_clock::now(),
                                      {std::chrono::seconds(2), std::chrono::seconds(60)}, turn);
    const int pages = running().pages;
    ender.join();
    ::waitpid(page, nullptr, 0);
    EXPECT_EQ(pages, 0) << "the end gave up on a process that works";
}

}  // namespace
