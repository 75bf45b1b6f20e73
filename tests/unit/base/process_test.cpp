#include "base/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_claude.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

process::Command shell(const std::string& script) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    return command;
}

bool runs(pid_t pid) { return test_support::process_alive(pid); }

bool stop_at_ready(std::string_view collected) { return collected.find("ready\n") != std::string_view::npos; }

TEST(Process, RunGivesTheOutputAndHowTheChildEnded) {
    struct Case {
        const char* name;
        std::string script;
        size_t output_cap;
        process::OutputWatcher watcher;
        std::string output;
        std::optional<int> exit_code;  // else the signal below ended it
        int signal = 0;
    };
    const Case cases[] = {
        {"nothing written", "exit 0", 1000, {}, "", 0},
        {"output and exit status", "printf 'a\\nb\\n'; exit 3", 1000, {}, "a\nb\n", 3},
        {"standard error is not collected", "printf out; printf err >&2", 1000, {}, "out", 0},
        {"standard input is empty", "cat; printf done", 1000, {}, "done", 0},
        {"bytes are kept as they are", "printf 'a\\377'", 1000, {}, "a\xff", 0},
        {"ended by a signal", "printf bye; kill -TERM $$", 1000, {}, "bye", std::nullopt, SIGTERM},
        {"the watcher stops reading and the group is killed", "printf 'ready\\n'; exec sleep 600", 1000, &stop_at_ready,
         "ready\n", std::nullopt, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto finished = process::run(shell(c.script), test_support::wait_limit, c.output_cap, c.watcher);
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ(finished->output, c.output);
        if (c.exit_code) {
            ASSERT_TRUE(WIFEXITED(finished->status)) << finished->status;
            EXPECT_EQ(WEXITSTATUS(finished->status), *c.exit_code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(finished->status)) << finished->status;
            EXPECT_EQ(WTERMSIG(finished->status), c.signal);
        }
    }
}

// The program holds its stop signals blocked in its threads (and may have ignored SIGPIPE): a child of any
// thread starts with no signal blocked and SIGPIPE's default action, so a SIGTERM ends it.
TEST(Process, AChildOfAThreadThatBlocksTheStopSignalsTakesThem) {
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &before), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    // What the child's /proc/self/status says of its blocked and ignored signals, then it waits for its end.
    auto finished = process::run(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status; printf 'ready\\n'; exec sleep 600"),
                                 test_support::wait_limit, 4096, &stop_at_ready);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_NE(finished->output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << finished->output;
    // SIGPIPE is signal 13: bit 12 of the ignored set.
    size_t ignored = finished->output.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << finished->output;
    uint64_t mask = std::stoull(finished->output.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << finished->output;
    EXPECT_EQ(mask & ((1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1))), 0u) << finished->output;

    // A SIGTERM ends a spawned child whose parent thread blocks it.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &before), 0);
    auto child = process::spawn(shell("exec sleep 600"));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(child) << child.error();
    child->signal(SIGTERM);
    auto status = child->wait_for(test_support::wait_limit);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(Process, ReadingStopsAtTheCap) {
    // Endless output: only the cap ends the reading.
    auto finished = process::run(shell("while :; do printf xxxxxxxxxxxxxxxx; done"), test_support::wait_limit, 10'000);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_GT(finished->output.size(), 10'000u);
    EXPECT_LE(finished->output.size(), 10'000u + 4096u);
    // Killed, or ended by writing into the pipe that reading left.
    EXPECT_TRUE(WIFSIGNALED(finished->status)) << finished->status;
}

TEST(Process, AProgramThatCannotStartIsAnError) {
    test_support::TempHome home;
    const fs::path plain = home.write("plain", "#!/bin/sh\necho hi\n");
    const struct {
        const char* name;
        fs::path program;
        std::string error;
    } cases[] = {
        {"missing by name", "murmurly-no-such-program", "murmurly-no-such-program not found"},
        {"missing by path", home.path() / "missing", "No such file or directory"},
        {"not executable", plain, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process::Command command;
        command.program = c.program;
        auto started = process::spawn(command);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        auto finished = process::run(command, test_support::wait_limit, 1000);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), c.error);
    }
}

TEST(Process, TheDeadlineKillsTheWholeGroup) {
    test_support::TempHome home;
    const fs::path leader = home.path() / "leader", grandchild = home.path() / "grandchild";
    // The grandchild holds the output open, so only the deadline ends the run.
    auto finished = process::run(
        shell("echo $$ > '" + leader.string() + "'; sleep 600 & echo $! > '" + grandchild.string() + "'; wait"), 2s,
        1000);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), process::deadline_passed);
    const std::string leader_pid = test_support::read_file(leader),
                      grandchild_pid = test_support::read_file(grandchild);
    ASSERT_FALSE(leader_pid.empty()) << "the script did not start within the deadline";
    ASSERT_FALSE(grandchild_pid.empty());
    EXPECT_TRUE(test_support::process_group_gone_within(std::stoi(leader_pid), test_support::wait_limit));
    EXPECT_FALSE(runs(std::stoi(grandchild_pid)));
}

TEST(Process, SpawnRunsInTheGivenFolderWithTheGivenEnvironmentAndGroup) {
    test_support::TempHome home;
    fs::create_directories(home.path() / "work");
    // Found by name in the child's own PATH, not this process's.
    const fs::path program =
        home.write("bin/murmurly-probe",
                   "#!/bin/sh\n"
                   "read -r pid name state parent group rest < /proc/$$/stat\n"
                   "printf '%s|%s|%s' \"$(pwd)\" \"$MURMURLY_TEST_MARK\" \"$([ \"$group\" = $$ ] && echo leader)\"\n");
    fs::permissions(program, fs::perms::owner_all);
    process::Environment environment = process::persons_environment();
    process::set_variable(environment, "PATH", (home.path() / "bin").string());
    process::set_variable(environment, "MURMURLY_TEST_MARK", "x y");
    ASSERT_NE(process::find_variable(environment, "MURMURLY_TEST_MARK"), nullptr);

    process::Command command;
    command.program = "murmurly-probe";
    command.environment = environment;
    command.cwd = home.path() / "work";
    command.stdout_stream = process::Stream::Pipe;
    command.new_group = true;
    command.kill_on_drop = true;
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    process::Fd out = child->take_stdout();
    std::string output;
    char chunk[256];
    for (ssize_t n; (n = ::read(out.get(), chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<size_t>(n));
    auto status = child->wait_for(test_support::wait_limit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(output, (home.path() / "work").string() + "|x y|leader");
}

// The folder and files the caller opened are what the child gets, however their names were taken over since:
// the folder by another folder's link, the files by others.
TEST(Process, TheChildStartsInTheOpenedFolderAndGetsThePassedFilesFromThree) {
    test_support::TempHome home;
    fs::create_directories(home.path() / "work");
    fs::create_directories(home.path() / "elsewhere");
    home.write("work/first", "first");
    home.write("work/second", "second");
    auto opened = [&](const char* name, int flags) {
        return process::Fd(::open((home.path() / name).c_str(), flags | O_CLOEXEC));
    };
    process::Fd folder = opened("work", O_RDONLY | O_DIRECTORY);
    process::Fd first = opened("work/first", O_RDONLY);
    process::Fd second = opened("work/second", O_RDONLY);
    // High numbers, as a busy process has them, and one more that is not passed.
    process::Fd high(::fcntl(second.get(), F_DUPFD_CLOEXEC, 60));
    process::Fd not_passed(::fcntl(first.get(), F_DUPFD, 70));
    ASSERT_TRUE(folder && first && high && not_passed);
    fs::rename(home.path() / "work", home.path() / "moved");
    fs::create_directory_symlink(home.path() / "elsewhere", home.path() / "work");
    home.write("elsewhere/first", "theirs");

    process::Command command = shell("pwd -P; cat /dev/fd/3; echo; cat /dev/fd/4; echo; cat first; echo;"
                                     " for n in 5 60 70; do [ -e /proc/$$/fd/$n ] && echo held $n; done; echo end");
    command.cwd = home.path() / "work";
    command.cwd_folder = folder.get();
    command.passed = {high.get(), first.get()};
    auto ran = process::run(command, test_support::wait_limit, 4096);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output, (home.path() / "moved").string() + "\nsecond\nfirst\nfirst\nend\n");
}

TEST(Process, WaitForGivesNothingWhileTheChildRuns) {
    process::Command command = shell("exec sleep 600");
    command.kill_on_drop = true;
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait_for(0ms), std::nullopt);
    child->signal(SIGTERM);
    auto status = child->wait_for(test_support::wait_limit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

TEST(Process, AChildReapedElsewhereDoesNotReadAsASuccess) {
    auto child = process::spawn(shell("exit 0"));
    ASSERT_TRUE(child) << child.error();
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
    int seen = child->wait();
    EXPECT_FALSE(WIFEXITED(seen) && WEXITSTATUS(seen) == 0) << seen;
}

TEST(Process, AGroupLivesWhileAnyMemberRunsEvenAfterItsLeaderEnded) {
    // The leader leaves a member behind and ends; the member is not our child, so only the group shows it.
    process::Command command = shell("sleep 600 & echo $!");
    command.new_group = true;
    command.stdout_stream = process::Stream::Pipe;
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    process::Fd out = child->take_stdout();
    std::string member;
    char byte;
    while (::read(out.get(), &byte, 1) == 1 && byte != '\n') member += byte;
    ASSERT_TRUE(child->wait_for(test_support::wait_limit));
    pid_t group = child->pid();
    EXPECT_TRUE(process::group_alive(group));
    EXPECT_FALSE(process::wait_group_gone(group, std::chrono::steady_clock::now() + 50ms));

    ::kill(std::stoi(member), SIGKILL);
    EXPECT_TRUE(process::wait_group_gone(group, std::chrono::steady_clock::now() + test_support::wait_limit));
    EXPECT_FALSE(process::group_alive(group));
    EXPECT_FALSE(process::group_alive(0));
}

TEST(Process, TheChildGetsOnlyItsStandardStreams) {
    // Descriptors opened without close-on-exec, as libraries open theirs.
    int plain_pipe[2];
    ASSERT_EQ(::pipe(plain_pipe), 0);
    int plain_file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain_file, 0);
    std::string held = fmt::format("{} {} {}", plain_pipe[0], plain_pipe[1], plain_file);
    auto ran = process::run(shell("for n in " + held + "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo end"),
                            test_support::wait_limit, 4096);
    ::close(plain_pipe[0]);
    ::close(plain_pipe[1]);
    ::close(plain_file);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output, "end\n") << "held: " << held;
}

}  // namespace

namespace {

// The pid that a started shell wrote on its first line of output.
pid_t first_line_pid(process::Child& child) {
    process::Fd out = child.take_stdout();
    std::string text;
    char byte;
    while (::read(out.get(), &byte, 1) == 1 && byte != '\n') text += byte;
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Whether the process has ended within the wait limit (checked without the library's own waits).
bool ends_within_limit(pid_t pid) {
    for (auto until = std::chrono::steady_clock::now() + test_support::wait_limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
        if (!runs(pid)) return true;
    return false;
}

// The program's end, in a process of its own (what it changes lasts for the whole process): the hurried
// waits give up on children that run, and the last step ends every group started and every child not
// reaped (one left to a reaper too), but not a child let go, nor what a child in a session of its own
// handed on to; nothing starts after it. Each failed check is an exit status of its own.
int hurried_end() {
    process::Command grouped = shell("sleep 600 & echo $!; exec sleep 600");
    grouped.new_group = true;
    grouped.stdout_stream = process::Stream::Pipe;
    auto leader = process::spawn(grouped);
    if (!leader) return 2;
    pid_t member = first_line_pid(*leader);
    auto alone = process::spawn(shell("exec sleep 600"));
    process::Command let_go_command = shell("echo $$; exec sleep 600");
    let_go_command.stdout_stream = process::Stream::Pipe;
    auto let_go = process::spawn(let_go_command);
    if (!alone || !let_go || member <= 0) return 3;
    pid_t let_go_pid = first_line_pid(*let_go);
    process::release(std::move(*let_go));
    // An opener in a session of its own, which hands on to what it started; and a child left to a reaper.
    process::Command opener_command = shell("sleep 600 & echo $!; exec sleep 600");
    opener_command.new_session = true;
    opener_command.stdout_stream = process::Stream::Pipe;
    auto opener = process::spawn(opener_command);
    auto reaped = process::spawn(shell("exec sleep 600"));
    if (!opener || !reaped) return 11;
    pid_t handed_on = first_line_pid(*opener);
    pid_t reaped_pid = reaped->pid();
    process::reap_in_background(std::move(*reaped));

    // A grace that a waiting thread gives the leader ends when the end is hurried.
    std::optional<int> waited = 0;
    std::thread waiter([&] { waited = leader->wait_for(test_support::wait_limit * 10); });
    std::this_thread::sleep_for(50ms);
    process::hurry_waits();
    waiter.join();
    if (waited) return 4;
    if (!runs(leader->pid()) || !runs(member) || !runs(alone->pid())) return 5;
    if (alone->wait_for(test_support::wait_limit * 10)) return 6;
    if (process::wait_group_gone(leader->pid(), std::chrono::steady_clock::now() + test_support::wait_limit * 10))
        return 7;

    process::end_all_started();
    if (!ends_within_limit(leader->pid()) || !ends_within_limit(member) || !ends_within_limit(alone->pid())) return 8;
    bool let_go_runs = runs(let_go_pid);
    ::kill(let_go_pid, SIGKILL);
    if (!let_go_runs) return 9;
    bool handed_on_runs = runs(handed_on);
    ::kill(handed_on, SIGKILL);
    if (!ends_within_limit(opener->pid()) || !ends_within_limit(reaped_pid)) return 12;
    if (!handed_on_runs) return 13;
    if (process::spawn(shell("exit 0"))) return 10;
    return 0;
}

}  // namespace

TEST(ProcessEndDeathTest, AHurriedEndGivesUpItsGracesAndEndsWhatWasStartedButNotWhatWasLetGo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(hurried_end()), testing::ExitedWithCode(0), "");
}
