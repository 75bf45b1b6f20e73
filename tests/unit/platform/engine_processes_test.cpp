#include "platform/linux/engine_end.hpp"
#include "platform/linux/engine_processes.hpp"

#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <glib-object.h>
#include <glib.h>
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
    ASSERT_TRUE(running().pages.empty());
    ASSERT_TRUE(running().others.empty());

    pid_t page = start_named(home.path(), "WebKitWebProcess");
    pid_t network = start_named(home.path(), "WebKitNetworkProcess");
    pid_t other = start_named(home.path(), "claude");
    ASSERT_GT(page, 0);
    ASSERT_GT(network, 0);
    ASSERT_GT(other, 0);
    // Counted once they run the copied program: the name is the program's from then on.
    test_support::eventually([] { return running().pages.size() + running().others.size() >= 2; });
    EXPECT_EQ(running().pages, std::vector<pid_t>{page});
    EXPECT_EQ(running().others, std::vector<pid_t>{network});

    end(page);
    EXPECT_TRUE(running().pages.empty());
    EXPECT_EQ(running().others.size(), 1u);
    end(network);
    EXPECT_TRUE(running().others.empty());

    end(other);
    for (pid_t pid : {page, network, other}) ::waitpid(pid, nullptr, 0);
}

// A child under the name of a page's process that waits; stopped at once when asked.
pid_t start_page(bool stopped) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_NAME, "WebKitWebProces");
    if (stopped) ::raise(SIGSTOP);
    for (;;) ::pause();
}

// Waits until the child runs under its new name.
void wait_until_counted(size_t pages) {
    test_support::eventually([pages] { return running().pages.size() >= pages; });
}

// The processor time that the calling thread has taken so far.
std::chrono::nanoseconds thread_work() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool never() { return false; }

// The wait ends as the processes end, whenever that is; a stopped one holds it until its deadline and no
// longer, and all the while the waiting thread sleeps: a wait of seconds takes next to no processor time.
TEST(EngineProcesses, TheWaitEndsWithTheProcessesOrAtItsDeadlineAndTakesNoWorkOfItsOwn) {
    pid_t ending = start_page(false);
    pid_t stopped = start_page(true);
    ASSERT_GT(ending, 0);
    ASSERT_GT(stopped, 0);
    wait_until_counted(2);
    std::thread ender([ending] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        end(ending);
    });
    const auto work_before = thread_work();
    const auto began = std::chrono::steady_clock::now();
    shell::engine_processes::wait_for({ending}, began + test_support::wait_limit, never);
    const auto ended_after = std::chrono::steady_clock::now() - began;
    ender.join();
    EXPECT_LT(ended_after, std::chrono::seconds(30)) << "the wait outlived the process it waited for";

    const auto second = std::chrono::steady_clock::now();
    shell::engine_processes::wait_for({stopped}, second + std::chrono::seconds(3), never);
    const auto held = std::chrono::steady_clock::now() - second;
    EXPECT_GE(held, std::chrono::seconds(3)) << "the wait gave up on a stopped process before its deadline";
    EXPECT_LT(held, std::chrono::seconds(30)) << "a stopped process held the wait past its deadline";
    EXPECT_LT(thread_work() - work_before, std::chrono::milliseconds(200)) << "the wait worked while it waited";
    EXPECT_EQ(running().pages, std::vector<pid_t>{stopped});

    shell::engine_processes::end({stopped}, std::chrono::steady_clock::now() + test_support::wait_limit);
    EXPECT_TRUE(running().pages.empty()) << "a killed process was still there after the end";
    for (pid_t pid : {ending, stopped}) ::waitpid(pid, nullptr, 0);
}

// The person's hurry reaches the wait as soon as it is told: whoever asks wakes the loop.
TEST(EngineProcesses, TheWaitEndsWhenItIsToldTo) {
    pid_t page = start_page(true);
    ASSERT_GT(page, 0);
    wait_until_counted(1);
    std::atomic<bool> hurried{false};
    std::thread hurry([&hurried] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        hurried = true;
        g_main_context_wakeup(nullptr);
    });
    const auto began = std::chrono::steady_clock::now();
    shell::engine_processes::wait_for({page}, began + 2 * test_support::wait_limit, [&] { return hurried.load(); });
    const auto waited = std::chrono::steady_clock::now() - began;
    hurry.join();
    EXPECT_LT(waited, test_support::wait_limit) << "the wait did not hear that it should end";
    shell::engine_processes::end({page}, std::chrono::steady_clock::now() + test_support::wait_limit);
    ::waitpid(page, nullptr, 0);
}

// The engine waits for a launched process's number on a socket that takes its sender's credentials, and
// closes it once the number is read: a launch is under way exactly while such a socket is open here. Sockets
// of other kinds say nothing of it.
TEST(EngineProcesses, ALaunchIsUnderWayWhileASocketForAProcesssNumberIsOpen) {
    int plain[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
    EXPECT_FALSE(shell::engine_processes::launching());

    int number[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, number), 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(number[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    EXPECT_TRUE(shell::engine_processes::launching());
    ::close(number[1]);
    EXPECT_TRUE(shell::engine_processes::launching()) << "the launched process's end is not the engine's read";
    ::close(number[0]);
    EXPECT_FALSE(shell::engine_processes::launching());

    for (int fd : plain) ::close(fd);
}

// Other sockets take their senders' credentials too (a sound server's client socket does): one whose peer is
// another process, or one that listens for peers, is no launch of the engine's.
TEST(EngineProcesses, ASocketThatTakesCredentialsFromAnotherProcessIsNoLaunch) {
    const int on = 1;
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: nothing is left on disk.
    const std::string name = "murmurly-engine-processes-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    ASSERT_EQ(::setsockopt(listening, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    EXPECT_FALSE(shell::engine_processes::launching()) << "a listening socket counted";

    const pid_t peer = ::fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) ::_exit(1);
        for (;;) ::pause();
    }
    const int connected = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listening);
    ASSERT_GE(connected, 0);
    ASSERT_EQ(::setsockopt(connected, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    EXPECT_FALSE(shell::engine_processes::launching()) << "a socket connected to another process counted";

    ::close(connected);
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
}

// Holds the child `pid`, once it is killed, at its exit for `hold` (a helper process traces it), as the disk
// or a loaded machine that gives it no processor to die on holds a killed process; gives the helper.
pid_t hold_at_exit(pid_t pid, std::chrono::seconds hold) {
    int ready[2] = {-1, -1};
    if (::pipe(ready) != 0) return -1;
    pid_t tracer = ::fork();
    if (tracer != 0) {
        ::close(ready[1]);
        char byte = 0;
        const bool seized = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        return seized ? tracer : -1;
    }
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (int status = 0; ::waitpid(pid, &status, __WALL) == pid;) {
        if (!WIFSTOPPED(status)) break;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            ::sleep(static_cast<unsigned>(hold.count()));
            break;
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, WSTOPSIG(status));
    }
    ::_exit(0);
}

// A page's process that never ends by itself and, once killed, is not gone for long after: the engine's end
// is over within its own bound all the same (the kill and the wait for the killed process inside it), and
// leaves the process to the system.
TEST(EngineEnd, AKilledPageThatLingersHoldsTheEndNoLongerThanItsBound) {
    pid_t page = start_page(false);
    ASSERT_GT(page, 0);
    wait_until_counted(1);
    const pid_t tracer = hold_at_exit(page, std::chrono::seconds(60));
    if (tracer < 0) {
        end(page);
        ::waitpid(page, nullptr, 0);
        GTEST_SKIP() << "this machine lets no process trace another";
    }

    const auto began = std::chrono::steady_clock::now();
    shell::engine_end::end(g_object_new(G_TYPE_OBJECT, nullptr), never);
    const auto took = std::chrono::steady_clock::now() - began;
    const bool lingered = !running().pages.empty();
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
    ::waitpid(page, nullptr, 0);
    // A figure, printed: the bound is 10 s, kill and wait included.
    std::printf("the engine's end with a lingering page took %.2f s\n", std::chrono::duration<double>(took).count());
    EXPECT_TRUE(lingered) << "the killed page was not held: the test shows nothing";
    EXPECT_LT(took, std::chrono::seconds(12)) << "the kill and its wait came after the end's bound";
}

}  // namespace
