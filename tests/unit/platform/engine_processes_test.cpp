#include "platform/linux/engine_processes.hpp"

#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
