/*
 * Runs real child processes through the deadline runner, then checks how a login shell is picked,
 * asked for its PATH and turned into the PATH a child gets. The runner answers with the collected
 * text, or with nothing when the deadline passes or the child cannot start. The probe builds on
 * it: a script prints two marker lines, the parser reads them into a probe value, and the composer
 * merges the probed PATH with fixed folders. The tests that need a recorded call install a fake
 * CLI in a temporary home and read back its pid, group, folder and environment.
 */
#include "claude/cli/claude_shell.hpp"

#include "support/fake_claude.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script travels as one argument after -c, so quoting and redirection are the work of sh and
// not of the runner. The absolute program path keeps these tests independent of PATH.
claude_shell::Command shell_command(const std::string& script) {
    claude_shell::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    return command;
}

// Returning true ends the run, and the text so far becomes the result. The newline is part of the
// match, so a half-received line does not stop the run early.
bool stop_at_ready(std::string_view collected) { return collected.find("ready\n") != std::string_view::npos; }

// An empty string and no value mean different things here: the first is a child that ended without
// writing, the second a run that met its deadline.
TEST(RunWithDeadline, CollectsOutput) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> expected;
    };
    // In the UTF-8 case \377 is byte FF, which is never valid, and \303 is C3, a lead byte whose
    // second byte never comes; each turns into EF BF BD. The expected literal is split because b
    // is a hex digit and would otherwise join the \xBD escape. The cat case ends only because its
    // input is at end of file, and the sleeper shows that text written before the deadline is
    // dropped.
    const Case cases[] = {
        {"nothing written, exits at once", "exit 0", std::string()},
        {"exit status is not part of the result", "printf 'a\\nb\\n'; exit 3", std::string("a\nb\n")},
        {"standard error is not collected", "printf out; printf err >&2", std::string("out")},
        {"standard input is empty", "cat; printf done", std::string("done")},
        {"invalid UTF-8 becomes U+FFFD", "printf 'a\\377b\\303'",
         std::string("a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD")},
        {"sleeps past the deadline", "printf early; sleep 30", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the sleeper is meant to meet its deadline; the others have as long as a loaded machine needs.
        auto deadline = c.expected ? std::chrono::seconds(test_support::wait_limit) : 2s;
        EXPECT_EQ(claude_shell::run_with_deadline(shell_command(c.script), deadline, claude_shell::ignore_output),
                  c.expected);
    }
}

TEST(RunWithDeadline, ChildThatCannotStartGivesNothing) {
    test_support::TempHome home;
    claude_shell::Command missing;
    missing.program = home.path() / "no-such-program";
    EXPECT_EQ(claude_shell::run_with_deadline(missing, 5s, claude_shell::ignore_output), std::nullopt);

    fs::path not_executable = home.write("plain-file", "#!/bin/sh\necho hi\n");
    claude_shell::Command plain;
    plain.program = not_executable;
    EXPECT_EQ(claude_shell::run_with_deadline(plain, 5s, claude_shell::ignore_output), std::nullopt);
}

TEST(RunWithDeadline, RunsInTheGivenFolderWithTheGivenEnvironment) {
    test_support::TempHome home;
    test_support::FakeClaude fake(home.path());
    // The folder has to exist before the run, since the child starts in it.
    fs::create_directories(home.path() / "work");

    claude_shell::Command command;
    // Found by name in the child's own PATH, not this process's.
    command.program = "claude";
    command.args = {"--version"};
    claude_shell::Environment environment = claude_shell::persons_environment();
    // PATH is replaced, not extended: the folder of the fake is its only entry, so the bare name
    // can resolve to nothing else.
    claude_shell::set_variable(environment, "PATH", (home.path() / ".local/bin").string());
    // The space in the value shows that a variable arrives whole, without being split into words.
    claude_shell::set_variable(environment, "MURMURLY_TEST_MARK", "x y");
    command.environment = environment;
    command.cwd = home.path() / "work";
    EXPECT_EQ(claude_shell::run_with_deadline(command, test_support::wait_limit, claude_shell::ignore_output),
              "2.1.5 (Claude Code)\n");

    auto calls = fake.calls("version");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cwd, (home.path() / "work").string());
    EXPECT_EQ(calls[0].env["MURMURLY_TEST_MARK"], "x y");
    // A group of its own.
    EXPECT_EQ(calls[0].pgid, calls[0].pid);
}

// Stubborn children: each must end with its whole group at the deadline or when the watcher stops.
TEST(RunWithDeadline, NeverLeavesTheGroupBehind) {
    struct Case {
        const char* name;
        std::string script;
        claude_shell::OutputWatcher watcher;
        std::chrono::milliseconds timeout;
        std::optional<std::string> expected;
    };
    // The deadlines leave a slow, loaded machine (sanitizer builds) time to start the fake CLI, which must
    // have recorded its call before the group is killed.
    const Case cases[] = {
        {"hangs", "out started\nsleep 600000\n", claude_shell::ignore_output, 3s, std::nullopt},
        {"ignores SIGINT and SIGTERM", "ignore-sigint\nignore-sigterm\nsleep 600000\n", claude_shell::ignore_output, 3s,
         std::nullopt},
        // The child has exited but a grandchild keeps the pipe open: only the deadline ends the wait.
        {"grandchild holds stdout past the deadline", "grandchild forever\nout ready\n", claude_shell::ignore_output,
         3s, std::nullopt},
        // The same, but the watcher stops long before the deadline.
        {"grandchild holds stdout, watcher stops", "grandchild forever\nout ready\nsleep 600000\n", &stop_at_ready,
         test_support::wait_limit, std::string("ready\n")},
    };
    // Each case gets its own home and fake, so exactly one recorded call is expected and its pid
    // belongs to this run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome home;
        test_support::FakeClaude fake(home.path());
        fake.script("print", c.script);
        claude_shell::Command command;
        command.program = fake.installed();
        command.args = {"-p"};
        // The two grandchild cases both print the ready line but end differently: with the watcher
        // that ignores output the deadline discards the text, while the stopping watcher makes it
        // the result.
        EXPECT_EQ(claude_shell::run_with_deadline(command, c.timeout, c.watcher), c.expected);

        auto calls = fake.calls("print");
        // This must be an ASSERT, because the next check indexes the first call.
        ASSERT_EQ(calls.size(), 1u);
        // The group is the child's pid; the grandchildren were in it too.
        EXPECT_TRUE(test_support::process_group_gone_within(calls[0].pid));
    }
}

TEST(RunWithDeadline, FloodStopsAtTheCap) {
    test_support::TempHome home;
    test_support::FakeClaude fake(home.path());
    // Far more than the cap, then it would hang: reading must stop at the cap, not at the end.
    fake.script("print", "flood 3000000\nsleep 600000\n");
    claude_shell::Command command;
    command.program = fake.installed();
    command.args = {"-p"};
    auto output = claude_shell::run_with_deadline(command, test_support::wait_limit, claude_shell::ignore_output);
    // Reaching the cap counts as success: the text is kept, unlike at a deadline.
    ASSERT_TRUE(output.has_value());
    EXPECT_GT(output->size(), claude_shell::output_cap);
    // The result may pass the cap by up to 4096 bytes, so output_cap is not a strict upper bound
    // on its size.
    EXPECT_LE(output->size(), claude_shell::output_cap + 4096);
    EXPECT_EQ(output->find_first_not_of('x'), std::string::npos);
    EXPECT_TRUE(test_support::process_group_gone_within(fake.calls("print").at(0).pid));
}

TEST(RunWithDeadline, ManyCallsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while threads run. Each child
        // prints its own number, so output mixed up between calls would lower the count: the call
        // for 3 must return exactly 3.
        threads.emplace_back([i, &right] {
            auto output = claude_shell::run_with_deadline(shell_command("printf " + std::to_string(i)),
                                                          test_support::wait_limit, claude_shell::ignore_output);
            if (output == std::to_string(i)) ++right;
        });
    }
    // All threads are joined before the count is read and before it goes out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), 8);
}

// A candidate passes when it is an absolute path whose last part is a known shell name, compared
// with case. It is judged as text, so the listed shells need not be installed, and an accepted
// path comes back unchanged.
TEST(LoginShell, AcceptsOnlyAbsoluteKnownShells) {
    struct Case {
        const char* name;
        std::optional<std::string> candidate;
        bool accepted;
    };
    const Case cases[] = {
        {"zsh", "/bin/zsh", true},       {"bash elsewhere", "/usr/local/bin/bash", true},
        {"dash", "/usr/bin/dash", true}, {"ksh", "/bin/ksh", true},
        {"sh", "/bin/sh", true},         {"fish", "/usr/local/bin/fish", false},
        {"not absolute", "zsh", false},  {"upper case", "/bin/ZSH", false},
        {"folder only", "/bin/", false}, {"empty", "", false},
        {"absent", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_shell::login_shell(c.candidate), c.accepted ? c.candidate : std::nullopt);
    }
}

TEST(LoginShell, UnusableShellVariableFallsBackToThePasswordEntry) {
    test_support::TempHome home;
    const passwd* entry = ::getpwuid(::getuid());
    std::optional<std::string> entry_shell =
        entry && entry->pw_shell ? std::optional<std::string>(entry->pw_shell) : std::nullopt;
    // The account's own shell passes through the same filter, so the expectation fits any machine:
    // an entry of /bin/zsh is expected as it is, while one of /usr/bin/fish gives /bin/sh.
    std::string expected = claude_shell::login_shell(entry_shell).value_or("/bin/sh");

    // The first value is absolute but not a known shell, the second is known but not absolute;
    // both must fall through to the password entry.
    home.set_env("SHELL", "/usr/local/bin/fish");
    EXPECT_EQ(claude_shell::chosen_login_shell(), expected);
    home.set_env("SHELL", "zsh");
    EXPECT_EQ(claude_shell::chosen_login_shell(), expected);
    home.set_env("SHELL", "/opt/shells/ksh");
    EXPECT_EQ(claude_shell::chosen_login_shell(), "/opt/shells/ksh");
}

TEST(LoginShell, ReadsTheMarkerLines) {
    struct Case {
        const char* name;
        std::string output;
        claude_shell::LoginShellProbe expected;
    };
    // The last line for a marker wins even when its value is unusable: b has no slash, so it
    // clears the earlier /a instead of leaving it. The final /q counts without a line break after
    // it, and trailing carriage returns are stripped however many there are.
    const Case cases[] = {
        {"plain",
         "\n__murmurly_claude=/home/u/.local/bin/claude\n__murmurly_path=/usr/bin:/bin\n",
         {"/home/u/.local/bin/claude", "/usr/bin:/bin"}},
        {"start-up noise without a line break", "Welcome!\n__murmurly_claude=/c\n__murmurly_path=/p\n", {"/c", "/p"}},
        {"carriage returns", "\r\n__murmurly_claude=/c\r\r\n__murmurly_path=/p\r\n", {"/c", "/p"}},
        {"claude not found", "\n__murmurly_claude=\n__murmurly_path=/p\n", {std::nullopt, "/p"}},
        {"claude without a slash", "\n__murmurly_claude=claude\n__murmurly_path=/p\n", {std::nullopt, "/p"}},
        {"empty path", "\n__murmurly_claude=/c\n__murmurly_path=\n", {"/c", std::nullopt}},
        {"later line replaces",
         "__murmurly_claude=/a\n__murmurly_claude=b\n__murmurly_path=/p\n__murmurly_path=/q",
         {std::nullopt, "/q"}},
        {"marker not at line start", "x__murmurly_claude=/c\n", {}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_shell::parse_probe_output(c.output), c.expected);
    }
}

// A stand-in shell that prints start-up noise, runs the probe script and then never ends, as an
// interactive login shell may.
TEST(LoginShell, ProbeRunsTheShellAndStopsAtThePathLine) {
    test_support::TempHome home;
    test_support::FakeClaude fake(home.path());
    // The file is named bash so that the shell filter accepts it. It exits with 9 before printing
    // a marker unless it is called with -lic from the home folder, so a wrong call shows up as an
    // empty probe. Its noise has no line break, which the script's own leading newline has to make
    // up for.
    fs::path shell = home.write("shells/bash",
                                "#!/bin/sh\nprintf 'motd without line break'\n"
                                "[ \"$1\" = -lic ] && [ \"$PWD\" = \"$HOME\" ] || exit 9\n"
                                "/bin/sh -c \"$2\"\nexec sleep 600\n");
    fs::permissions(shell, fs::perms::owner_all);
    home.set_env("SHELL", shell.string());
    // The fake's folder comes first, so the probe script finds the fake when it looks up claude.
    std::string path = (home.path() / ".local/bin").string() + ":/usr/bin:/bin";
    home.set_env("PATH", path);

    claude_shell::LoginShellProbe probe = claude_shell::login_shell_path();
    EXPECT_EQ(probe.claude, fake.installed().string());
    EXPECT_EQ(probe.path, path);
}

// The shell starts and ends normally but prints no marker, which gives a probe with both fields
// empty.
TEST(LoginShell, ProbeOfABrokenShellGivesNothing) {
    test_support::TempHome home;
    fs::path shell = home.write("shells/zsh", "#!/bin/sh\necho no markers here\n");
    fs::permissions(shell, fs::perms::owner_all);
    home.set_env("SHELL", shell.string());
    EXPECT_EQ(claude_shell::login_shell_path(), claude_shell::LoginShellProbe{});
}

TEST(ChildPath, LoginShellPathThenFixedFolders) {
    const std::string home = "/home/u";
    const std::string brew = "/home/linuxbrew/.linuxbrew/bin";
    struct Case {
        const char* name;
        std::optional<std::string> shell_path;
        std::string expected;
    };
    // In the first case the empty entry between the two colons and relative/bin are dropped,
    // leaving brew and /usr/bin. The fixed folders are then appended in order, skipping those two.
    // Such entries would make the child look programs up relative to its current folder.
    const Case cases[] = {
        {"empty and relative entries dropped, duplicates kept at their first place", brew + "::relative/bin:/usr/bin",
         brew + ":/usr/bin:/usr/local/bin:/home/u/.local/bin:/bin:/usr/sbin:/sbin"},
        {"no probe: the fixed folders alone", std::nullopt,
         brew + ":/usr/local/bin:/home/u/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"shell folders first", "/opt/x/bin:/home/u/.local/bin",
         "/opt/x/bin:/home/u/.local/bin:" + brew + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_shell::compose_child_path(c.shell_path, home), c.expected);
    }
}

TEST(ChildPath, ProbeScriptPrintsBothMarkers) {
    test_support::TempHome home;
    // With no claude in these folders the script must still print its marker, with an empty value,
    // and go on to the path line.
    home.set_env("PATH", "/usr/bin:/bin");
    auto output = claude_shell::run_with_deadline(shell_command(claude_shell::probe_script()), test_support::wait_limit,
                                                  claude_shell::ignore_output);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(*output, "\n__murmurly_claude=\n__murmurly_path=/usr/bin:/bin\n");
}

}  // namespace
