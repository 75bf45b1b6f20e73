/*
 * Runs the CLI locator, the version probe and the install and sign-in steps against a fake claude
 * program in a temporary home folder. The locator tests choose which files exist, what the login
 * shell answers and what time it is, then compare the result with the programs the fake recorded
 * as started. The Connect tests hand a setup to the process-wide install module, start a task,
 * wait for its background work to end and then read the failure, the sign-in state and the log.
 * Because that module's state outlives a test, the Connect fixture sets it on the way in and
 * clears it on the way out, once the threads are idle.
 */
#include "claude/cli/claude_install_proc.hpp"

#include "claude/cli/claude_shell.hpp"

#include "support/app_log.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"
#include "support/vendor_site.hpp"

#include "base/utf8.hpp"
#include "claude/state/claude_host_state.hpp"
#include "lib/log.hpp"
#include "support/waits.hpp"

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using claude_install_proc::LocatedCli;

// A temp HOME with the fake CLI installed nowhere yet, package folders inside HOME and a login shell
// answer the test chooses.
class Locate : public ::testing::Test {
protected:
    // The fake starts out with a program at its usual place, which is deleted here so that a
    // search finds nothing until a test installs a copy. The setup holds the address of the clock
    // and a lambda over this fixture, so a locator made from it must not outlive the test.
    Locate() : fake(home.path()) {
        fs::remove(fake.installed());
        setup.clock = &clock;
        setup.package_folders = {home.path() / "brew/bin", home.path() / "usr-local/bin"};
        // Reads the member at the moment of the call, so a test may change shell_claude after the
        // setup was built.
        setup.shell_claude = [this] { return shell_claude; };
    }

    // These five helpers name the places a search looks at under the temporary home; brew and
    // usr_local stand in for the package folders given in the setup. A desktop copy lies one level
    // deeper, in a subfolder of its version folder.
    fs::path local_bin() const { return home.path() / ".local/bin/claude"; }
    fs::path brew() const { return home.path() / "brew/bin/claude"; }
    fs::path usr_local() const { return home.path() / "usr-local/bin/claude"; }
    fs::path claude_local() const { return home.path() / ".claude/local/claude"; }
    fs::path desktop(const std::string& version, const std::string& sub = "a") const {
        return home.path() / ".config/Claude/claude-code" / version / sub / "claude";
    }
    // Lists the programs that were really started with the version question, in order of their
    // start. The tests use it to tell an answer from the cache, which adds no entry, from a new
    // search.
    std::vector<std::string> probed() const {
        std::vector<std::string> programs;
        for (const auto& call : fake.calls("version")) programs.push_back(call.program);
        return programs;
    }

    // Declared first because the fake is built from its path, and because members are destroyed in
    // reverse order, so the folder outlives what uses it.
    test_support::TempHome home;
    test_support::FakeClaude fake;
    test_support::FakeClock clock;
    std::optional<std::string> shell_claude;
    claude_install_proc::CliLocator::Setup setup;
};

// The rows pin the search order pair by pair: .local/bin, brew, /usr/local, .claude/local, the
// shell's answer, then the desktop copies. Each row with two programs installs two neighbours of
// that order, so swapping any two neighbours in the locator makes a row fail.
TEST_F(Locate, FirstAnsweringCandidateWins) {
    struct Case {
        const char* name;
        std::vector<fs::path> installed;
        bool from_shell;
        size_t winner;  // index into installed
    };
    fs::path elsewhere = home.path() / "elsewhere/claude";
    const Case cases[] = {
        {"home .local/bin before brew", {local_bin(), brew()}, false, 0},
        {"brew before /usr/local", {usr_local(), brew()}, false, 1},
        {"/usr/local before .claude/local", {claude_local(), usr_local()}, false, 1},
        {".claude/local before the shell's", {elsewhere, claude_local()}, true, 1},
        {"the shell's before the desktop copies", {desktop("2.1"), elsewhere}, true, 1},
        {"desktop copies last", {desktop("2.1")}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the fake's records of the row before, so that probed() below holds this row's
        // starts alone.
        fs::remove_all(home.path() / ".fake-claude");
        for (const fs::path& path : c.installed) fake.install_at(path);
        shell_claude = c.from_shell ? std::optional<std::string>(elsewhere.string()) : std::nullopt;

        // A new locator for each row, since one that has found a program keeps it cached and would
        // not search afresh.
        claude_install_proc::CliLocator locator(setup);
        auto result = locator.locate(false);
        ASSERT_TRUE(result.cli.has_value());
        EXPECT_EQ(result.cli->path, c.installed[c.winner].string());
        EXPECT_EQ(result.cli->version, "2.1.5 (Claude Code)");
        // The first search of a locator has no earlier result to differ from, so even a program
        // found is not reported as a change.
        EXPECT_FALSE(result.changed);
        // The search stops at the first that answers.
        EXPECT_EQ(probed(), std::vector<std::string>{c.installed[c.winner].string()});
        // Without this the program of an earlier row could win a later one, for example .local/bin
        // over everything after it.
        for (const fs::path& path : c.installed) fs::remove(path);
    }
}

// The same path is offered twice, once as a package folder's program and once as the shell's
// answer. Its version is refused, so the search goes on and reaches the path again; one recorded
// start shows that it was remembered.
TEST_F(Locate, ACandidateIsProbedOncePerSearch) {
    fake.install_at(brew());
    fake.script("version", "out claude\n");  // no digit: never accepted
    shell_claude = brew().string();
    claude_install_proc::CliLocator locator(setup);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    EXPECT_EQ(probed(), std::vector<std::string>{brew().string()});
}

// Versions compare as numbers, part by part: 2.1.10 comes before 2.1.9, which text order would
// reverse, and 2.1.9 before the shorter 2.1. The folders "latest" and "2.1.0-beta" do not read as
// versions and are left out, so six installed programs give four probes.
TEST_F(Locate, DesktopCopiesNewestVersionFirst) {
    for (const char* version : {"2.1.9", "2.1", "latest", "2.1.0-beta", "2.1.10"}) fake.install_at(desktop(version));
    fake.install_at(desktop("2.1.10", "b"));
    // A plain file named like a version is not a version folder.
    home.write(".config/Claude/claude-code/9.9", "");
    // An answer without a digit is refused, so the search does not stop early and goes through the
    // desktop copies one after another, which reveals their order.
    fake.script("version", "out no version here\n");
    claude_install_proc::CliLocator locator(setup);
    EXPECT_FALSE(locator.locate(false).cli.has_value());

    std::vector<std::string> order = probed();
    ASSERT_EQ(order.size(), 4u);
    // The two subfolders of 2.1.10 come in listing order.
    std::vector<std::string> newest(order.begin(), order.begin() + 2);
    // Listing order differs between file systems, so the two equal versions are sorted before they
    // are compared.
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(newest, (std::vector<std::string>{desktop("2.1.10").string(), desktop("2.1.10", "b").string()}));
    EXPECT_EQ(order[2], desktop("2.1.9").string());
    EXPECT_EQ(order[3], desktop("2.1").string());
}

// A name is a version when its parts between dots are all ASCII numbers that fit 64 bits. The
// largest such number, 18446744073709551615, is read and the next one is refused instead of
// wrapping to 0. One leading plus is allowed per part, so "+3.+0" gives 3 and 0, while an empty
// part, as in "2..1" or "2.1.", spoils the whole name.
TEST(VersionNumbers, ReadsVersionFolderNames) {
    struct Case {
        const char* name;
        std::optional<std::vector<uint64_t>> expected;
    };
    const Case cases[] = {
        {"2.1.10", std::vector<uint64_t>{2, 1, 10}},
        {"7", std::vector<uint64_t>{7}},
        {"+3.+0", std::vector<uint64_t>{3, 0}},
        {"18446744073709551615", std::vector<uint64_t>{18446744073709551615ull}},
        {"18446744073709551616", std::nullopt},
        {"2.1.0-beta", std::nullopt},
        {"latest", std::nullopt},
        {"2..1", std::nullopt},
        {"2.1.", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_install_proc::version_numbers(c.name), c.expected);
    }
}

// The version is the first line with text, trimmed, and it needs a digit and at most 100
// characters. Blank lines ahead of it are skipped when they arrive together with it; a version
// that comes later than a blank line is not waited for.
TEST_F(Locate, VersionProbeReadsTheFirstLine) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"plain", "out 2.1.5 (Claude Code)\n", "2.1.5 (Claude Code)"},
        {"trimmed", "bytes \\t 1.0.3 \\r\\n\n", "1.0.3"},
        {"empty line first, same read", "bytes \\n  \\n1.0.3\\n\n", "1.0.3"},
        {"empty line first, version later", "bytes \\n\nsleep 5000\nout 1.0.3\n", std::nullopt},
        {"no digit", "out claude\n", std::nullopt},
        {"100 characters", "out 1" + std::string(99, 'v') + "\n", "1" + std::string(99, 'v')},
        {"101 characters", "out 1" + std::string(100, 'v') + "\n", std::nullopt},
        {"nothing printed", "exit 0\n", std::nullopt},
        {"only blank lines", "bytes \\n \\n\n", std::nullopt},
        {"hangs", "sleep 600000\n", std::nullopt},
    };
    fake.install_at(local_bin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("version", c.script);
        // A fresh list per row: the rows share one path, and a probe skips a path that is already
        // listed.
        std::vector<std::string> seen;
        // Only the ones without a version may meet the deadline; the others have as long as a loaded machine needs.
        auto deadline = c.version ? std::chrono::seconds(test_support::wait_limit) : 2s;
        auto found = claude_install_proc::probe_cli_version(local_bin().string(), seen, deadline);
        EXPECT_EQ(found,
                  c.version ? std::optional<LocatedCli>(LocatedCli{local_bin().string(), *c.version}) : std::nullopt);
        // The path is noted even when no version came back, which is what keeps a search from
        // trying a failing program twice.
        EXPECT_EQ(seen, std::vector<std::string>{local_bin().string()});
    }
}

TEST_F(Locate, VersionLineCountsCharacters) {
    fake.install_at(local_bin());
    // 99 two-byte characters after the digit: 100 characters, 199 bytes.
    std::string line = "1";
    for (int i = 0; i < 99; ++i) line += "\xc3\xa9";
    fake.script("version", "out " + line + "\n");
    std::vector<std::string> seen;
    // A limit counted in bytes would refuse this line, as 199 is over 100; counted in characters
    // it just fits.
    auto found = claude_install_proc::probe_cli_version(local_bin().string(), seen);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, line);
}

// Each refused row fails for one reason. The plain file would print a digit if it ran, so its
// missing execute bits rule it out; the folder has the name and the execute bits, so its type
// does. A link is followed to its target.
TEST_F(Locate, ProbeSkipsWhatCannotRun) {
    fs::path plain = home.write("plain/claude", "#!/bin/sh\necho 1.0\n");
    ::chmod(plain.c_str(), 0644);
    fs::create_directories(home.path() / "folder/claude");
    ::chmod((home.path() / "folder/claude").c_str(), 0755);
    fs::path group_only = fake.install_at(home.path() / "group/claude");
    ::chmod(group_only.c_str(), 0610);  // one execute bit is enough to try
    fake.install_at(home.path() / "target/claude");
    fs::create_directories(home.path() / "link");
    fs::create_symlink(home.path() / "target/claude", home.path() / "link/claude");

    struct Case {
        const char* name;
        fs::path candidate;
        bool found;
    };
    const Case cases[] = {
        {"missing", home.path() / "missing/claude", false},           {"not executable", plain, false},
        {"a folder", home.path() / "folder/claude", false},           {"group execute bit", group_only, true},
        {"a link to the program", home.path() / "link/claude", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        EXPECT_EQ(claude_install_proc::probe_cli_version(c.candidate.string(), seen).has_value(), c.found);
        // Probed already in this search: not again.
        EXPECT_FALSE(claude_install_proc::probe_cli_version(c.candidate.string(), seen).has_value());
    }
}

// An empty result is kept for 30 s. The program is installed right after the first search, yet at
// 29.999 s the locator still answers with nothing; one millisecond later, at exactly 30 s, it
// searches again. Going from nothing to a program counts as a change.
TEST_F(Locate, NothingFoundIsCachedForThirtySeconds) {
    claude_install_proc::CliLocator locator(setup);
    auto first = locator.locate(false);
    EXPECT_FALSE(first.cli.has_value());
    EXPECT_FALSE(first.changed);

    fake.install_at(local_bin());
    clock.advance(29s + 999ms);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    // The program is there by now, so a search would have started it; no start means the answer
    // came from the cache.
    EXPECT_TRUE(probed().empty());

    clock.advance(1ms);
    auto found = locator.locate(false);
    ASSERT_TRUE(found.cli.has_value());
    EXPECT_TRUE(found.changed);
}

// After a noted install attempt an empty result is kept for 3 s instead of 30 s, so a program just
// installed shows up soon: still nothing at 2.999 s, found at 3 s.
TEST_F(Locate, AnInstallAttemptShortensTheNegativeCache) {
    claude_install_proc::CliLocator locator(setup);
    locator.note_install_attempt();
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    fake.install_at(local_bin());
    clock.advance(2s + 999ms);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    clock.advance(1ms);
    EXPECT_TRUE(locator.locate(false).changed);

    // Once the attempt is 900 s old the usual 30 s hold again.
    fs::remove(local_bin());
    EXPECT_TRUE(locator.locate(false).changed);  // the file went away: searched at once
    // The clock goes from 3 s to 903 s, so the attempt made at 0 s is too old to count. The empty
    // result stored now holds for the full time: 3 s later nothing is found, and after 27 s more,
    // 30 s in all, the program is.
    clock.advance(900s);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    fake.install_at(local_bin());
    clock.advance(3s);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    clock.advance(27s);
    EXPECT_TRUE(locator.locate(false).cli.has_value());
}

// A found program has no time limit in the cache; a day later it is returned without a new start.
// The two numbered scripts answer the first and the second start differently, so the version shows
// which start a result came from.
TEST_F(Locate, FoundIsCachedWhileTheFileIsUnchanged) {
    fake.install_at(local_bin());
    fake.script("version", "out 1.0.0\n", 1);
    fake.script("version", "out 1.0.1\n", 2);
    claude_install_proc::CliLocator locator(setup);
    EXPECT_EQ(locator.locate(false).cli->version, "1.0.0");
    clock.advance(24h);
    auto cached = locator.locate(false);
    EXPECT_EQ(cached.cli->version, "1.0.0");
    EXPECT_FALSE(cached.changed);
    EXPECT_EQ(probed().size(), 1u);

    // The file's modification time moves: searched again, and the new version is a change.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
    // Setting a fixed modification time changes nothing else about the file, so the new search can
    // be put down to that time alone. UTIME_OMIT leaves the access time as it was.
    ASSERT_EQ(::utimensat(AT_FDCWD, local_bin().c_str(), times, 0), 0);
    auto updated = locator.locate(false);
    EXPECT_EQ(updated.cli->version, "1.0.1");
    EXPECT_TRUE(updated.changed);
    EXPECT_EQ(probed().size(), 2u);
}

// The cached entry is tied to the file the link leads to, not just to the link's own path. The
// result still carries the link's path, so after the move the path is the same and only the
// version differs.
TEST_F(Locate, AMovedLinkIsNoticed) {
    fs::path v1 = fake.install_at(home.path() / "versions/1/claude");
    fs::path v2 = fake.install_at(home.path() / "versions/2/claude");
    // Same modification time for both: only the canonical path tells them apart.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ::utimensat(AT_FDCWD, v1.c_str(), times, 0);
    ::utimensat(AT_FDCWD, v2.c_str(), times, 0);
    fs::create_directories(local_bin().parent_path());
    fs::create_symlink(v1, local_bin());
    fake.script("version", "out 1.0.0\n", 1);
    fake.script("version", "out 2.0.0\n", 2);

    claude_install_proc::CliLocator locator(setup);
    EXPECT_EQ(locator.locate(false).cli, (LocatedCli{local_bin().string(), "1.0.0"}));
    // A symlink cannot be created over an existing name, so the old one has to go first.
    fs::remove(local_bin());
    fs::create_symlink(v2, local_bin());
    auto moved = locator.locate(false);
    EXPECT_EQ(moved.cli, (LocatedCli{local_bin().string(), "2.0.0"}));
    EXPECT_TRUE(moved.changed);
}

// A refresh passes over the cache, hence two starts for two calls, but "changed" still compares
// with the result before: the same program again is no change, its disappearance is one.
TEST_F(Locate, RefreshSearchesAndReportsOnlyRealChanges) {
    fake.install_at(local_bin());
    claude_install_proc::CliLocator locator(setup);
    EXPECT_TRUE(locator.locate(true).cli.has_value());
    auto again = locator.locate(true);
    EXPECT_TRUE(again.cli.has_value());
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(probed().size(), 2u);

    fs::remove(local_bin());
    auto gone = locator.locate(true);
    EXPECT_FALSE(gone.cli.has_value());
    EXPECT_TRUE(gone.changed);
}

// The program is started with exactly one argument, in the home folder and with the PATH made for
// child processes, so its answer does not depend on the folder the application was started from.
TEST_F(Locate, ProbeGetsTheChildPathAndTheHomeFolder) {
    fake.install_at(local_bin());
    claude_install_proc::CliLocator locator(setup);
    ASSERT_TRUE(locator.locate(false).cli.has_value());
    auto calls = fake.calls("version");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, std::vector<std::string>{"--version"});
    EXPECT_EQ(calls[0].cwd, home.path().string());
    EXPECT_EQ(calls[0].env["PATH"], claude_shell::cached_child_path());
}

}  // namespace

// ---- Connect: install and sign-in ----

namespace connect_test {

using claude_install_proc::ConnectFailure;

// The quoted text must come back from a shell as the same single word. Empty text becomes a pair
// of quotes, or the argument would vanish. A single quote cannot stand inside single quotes, so
// it's is written by closing them, adding an escaped quote and opening them again. $HOME is quoted
// so that the shell does not expand it.
TEST(ShellQuote, SafeWordsStayAndTheRestIsSingleQuoted) {
    struct Case {
        const char* text;
        const char* quoted;
    };
    const Case cases[] = {{"", "''"},
                          {"it's", "'it'\\''s'"},
                          {"/usr/bin/claude", "/usr/bin/claude"},
                          {"a-Z_0.9+@%:,=/", "a-Z_0.9+@%:,=/"},
                          {"My Apps/claude", "'My Apps/claude'"},
                          {"$HOME", "'$HOME'"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(claude_install_proc::shell_quote(c.text), c.quoted);
    }
}

// Lines are cleaned before they are judged, so one made only of escape sequences counts as blank
// and the line before it is taken. In the second row the escape pair, the bell, the delete
// character and the two-byte control U+0085 all go, which leaves "done ok".
TEST(OutputTail, TheLastVisibleLineWithoutEscapesOrControls) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<std::string> last;
    };
    const std::vector<Case> cases = {
        {"coloured error", {"Installing...", "\x1b[31merror:\x1b[0m checksum mismatch"}, "error: checksum mismatch"},
        {"other escapes and controls", {"\x1b=done\x07 \x7f\xc2\x85ok\r"}, "done ok"},
        {"blank lines after it", {"real line", "   ", "\x1b[2K"}, "real line"},
        {"nothing visible", {"", "\x1b[0m"}, std::nullopt},
        {"long line cut to 300 characters", {std::string(400, 'a')}, std::string(300, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        claude_install_proc::OutputTail tail;
        for (const auto& line : c.lines) claude_install_proc::append_tail_line(tail, line);
        EXPECT_EQ(claude_install_proc::last_output_line(tail), c.last);
    }
}

TEST(OutputTail, KeepsTheLastBytesOfLongOutputAndStopsAtInvalidText) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    claude_shell::Fd read_end(fds[0]);
    auto tail = std::make_shared<claude_install_proc::OutputTail>();
    // The reader needs its own thread: a pipe holds far less than the megabyte written below, so
    // with nobody reading the write would block for good. The read end is moved in and belongs to
    // the reader from then on.
    std::thread reader([&] { claude_install_proc::collect_output_tail(std::move(read_end), tail); });
    std::string output = std::string(1024 * 1024, 'x') + "\nlast é line\r\n" + "bad \xff line\nnever read\n";
    for (size_t at = 0; at < output.size();) {
        // A pipe may take only part of the data, so the loop goes on from the first byte not yet
        // written.
        ssize_t n = ::write(fds[1], output.data() + at, output.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    reader.join();
    std::lock_guard lock(tail->mutex);
    EXPECT_LE(tail->text.size(), claude_install_proc::output_tail_bytes);
    // The long line has lost its beginning but keeps its end, the carriage return is gone, and
    // neither the line with the invalid byte nor the one after it was taken.
    EXPECT_TRUE(tail->text.ends_with("x\nlast é line\n")) << tail->text.substr(tail->text.size() - 40);
    EXPECT_TRUE(utf8::is_valid(tail->text));
}

// A temp HOME with the process's Connect pieces pointed at a loopback vendor site and fast polls.
class Connect : public ::testing::Test {
protected:
    // TMPDIR is moved into the test's home so that the installer's private folder is created where
    // a test can look for it. The setup is handed over last, by use_timing, when the installer's
    // address is already in it; the polls use the real clock and pause 20 ms.
    Connect() : site(server) {
        home.set_env("TMPDIR", home.path().string());
        (void)test_support::open_app_log(home.path());
        claude_host_state::host_state_lock()->kept = claude_host_state::Kept{};
        connect.installer = {site.url(), true};
        use_timing({&clocks::real(), [](std::chrono::nanoseconds) { std::this_thread::sleep_for(20ms); }});
    }
    // The order matters: threads still at work use the setup and the home folder, so they must
    // have ended before the setup is replaced and the members are destroyed. The failure and the
    // kept host state are cleared because they belong to the process and would reach the next
    // test.
    ~Connect() override {
        wait_idle();
        claude_install_proc::setup({});
        claude_install_proc::log_connect_failure(std::nullopt);
        claude_host_state::host_state_lock()->kept = claude_host_state::Kept{};
    }

    // Upper bound only a hang reaches.
    void wait_idle() {
        auto until = std::chrono::steady_clock::now() + test_support::wait_limit;
        // An install is followed by a sign-in and a refresh runs apart from both, so idle means
        // that none of the three is running.
        while (claude_install_proc::installer_running() || claude_install_proc::sign_in_running() ||
               claude_install_proc::sign_in_refresh_running()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "Connect's threads did not end";
            std::this_thread::sleep_for(10ms);
        }
    }
    std::string log() const { return test_support::read_file(test_support::app_log(home.path())); }

    // Connect's setup as the agent plugin hands it in, with the test's installer and timing.
    void use_timing(claude_install_proc::PollTiming timing) {
        // Replaces the timing alone and hands the whole setup over again, so the installer chosen
        // earlier stays; use_installer does the same the other way round.
        connect.timing = std::move(timing);
        claude_install_proc::setup(connect);
    }
    void use_installer(claude_install_proc::InstallerSource installer) {
        connect.installer = std::move(installer);
        claude_install_proc::setup(connect);
    }

    test_support::TempHome home;
    test_support::HttpServer server;
    test_support::VendorSite site;
    claude_install_proc::ConnectSetup connect;
};

// One Connect on an empty home goes through both steps: it fetches the script, runs it, finds the
// new program and signs it in. State 1 means signed in.
TEST_F(Connect, WithoutACliInstallsItThenSignsItIn) {
    // The work goes on in the background after this returns, and how far it has come is open. The
    // check below therefore accepts the installer running, the sign-in running or everything done.
    claude_install_proc::connect_task();
    EXPECT_TRUE(claude_install_proc::installer_running() || claude_install_proc::sign_in_running() ||
                claude_install_proc::sign_in_state() == 1);
    // A second Connect meanwhile starts no second installer.
    claude_install_proc::connect_task();
    wait_idle();
    // Two Connects but a single fetch: the second joined the work under way.
    EXPECT_EQ(site.fetches(), 1u);
    EXPECT_EQ(claude_install_proc::last_connect_failure(), std::nullopt) << log();
    EXPECT_TRUE(fs::exists(home.path() / ".local/bin/claude"));
    EXPECT_EQ(claude_install_proc::sign_in_state(), 1);
    EXPECT_NE(log().find("claude: Claude Code installed (2.1.5 (Claude Code))"), std::string::npos) << log();
    EXPECT_NE(log().find("claude: Claude Code signed in («Подключить»)"), std::string::npos) << log();
    // The script ran from a private folder, which is gone again.
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("murmurly-claude-install-")) << entry.path();
}

// The detail shown is the last visible line of a script that failed, or a fixed text when it
// printed nothing. Exit code 0 is not enough for success: the last row prints "fine" and exits
// normally, but no claude can be found afterwards, so the install still counts as failed.
TEST_F(Connect, AFailedInstallShowsItsStepAndLastLine) {
    struct Case {
        const char* name;
        std::string script;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"coloured last line", "echo start\nprintf '\\033[31mcurl: (22) 404\\033[0m\\n'\nexit 1\n", "curl: (22) 404"},
        {"silent failure", "exit 2\n", "the installer failed"},
        {"escape-laden megabyte line",
         "head -c 1048576 /dev/zero | tr '\\0' y\nprintf '\\n\\033[1mno space left\\n'\nexit 3\n", "no space left"},
        {"nothing installed", "echo fine\n", "the installer ended, but no claude answers"},
    };
    // Polls without pause: the child's end is seen before its readers have taken in its last line.
    use_timing({&clocks::real(), [](std::chrono::nanoseconds) { std::this_thread::yield(); }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.set_script(c.script);
        claude_install_proc::connect_task();
        wait_idle();
        EXPECT_EQ(claude_install_proc::last_connect_failure(), (ConnectFailure{"install", c.detail}));
        EXPECT_NE(log().find("claude: «Подключить» failed at install: " + c.detail), std::string::npos) << log();
    }
}

// The flag in the source is what lets the plain http test server through; the first row uses the
// very address that works elsewhere, with the flag off. A redirect is followed or refused by where
// it leads, so the two routes differ only in their target.
TEST_F(Connect, TheInstallerIsFetchedOnlyFromASecureAddressOnItsHost) {
    test_support::HttpServer elsewhere;
    test_support::VendorSite other(elsewhere);
    server.route("GET", "/moved.sh", [&](const test_support::HttpRequest&) {
        test_support::HttpResponse response;
        response.status = 302;
        response.headers["Location"] = other.url();
        return response;
    });
    server.route("GET", "/here.sh", [&](const test_support::HttpRequest&) {
        test_support::HttpResponse response;
        response.status = 301;
        // A relative address resolves against the server that sent it, so this redirect stays on
        // the same host.
        response.headers["Location"] = "/install.sh";
        return response;
    });
    struct Case {
        const char* name;
        claude_install_proc::InstallerSource source;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"plain http outside the test build", {site.url(), false}, "the installer did not start: not a secure address"},
        {"redirect to another host",
         {server.origin() + "/moved.sh", true},
         "the installer did not start: redirected away from its host"},
        {"missing script", {server.origin() + "/nothing.sh", true}, "the installer did not start: status 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_installer(c.source);
        claude_install_proc::connect_task();
        wait_idle();
        EXPECT_EQ(claude_install_proc::last_connect_failure(), (ConnectFailure{"install", c.detail}));
        EXPECT_FALSE(fs::exists(home.path() / ".local/bin/claude"));
    }
    // The other server was not even asked, so the redirect was refused before a request went out,
    // not after the script had arrived.
    EXPECT_EQ(other.fetches(), 0u);
    // A redirect within the vendor's own host is followed.
    use_installer(claude_install_proc::InstallerSource{server.origin() + "/here.sh", true});
    claude_install_proc::connect_task();
    wait_idle();
    EXPECT_EQ(claude_install_proc::last_connect_failure(), std::nullopt) << log();
    EXPECT_TRUE(fs::exists(home.path() / ".local/bin/claude"));
}

TEST_F(Connect, AHangingInstallerIsStoppedAfterItsLimit) {
    test_support::FakeClock clock;
    // The fake time passes only once the installer runs: a loaded machine may take longer to start its shell
    // than the polls take to pass the limit, and a shell stopped before it began writes no number.
    fs::path pid_file = home.path() / "installer.pid";
    auto started_by = std::chrono::steady_clock::now() + test_support::wait_limit;
    // Each poll moves the fake time by its own step, so the long limit passes in moments. The
    // trailing newline shows that the number was written completely. The real-time bound lets the
    // fake time run even if the script never starts, so the test ends with a failure instead of
    // hanging.
    use_timing({&clock, [&clock, pid_file, started_by](std::chrono::nanoseconds step) {
                    if (test_support::read_file(pid_file).ends_with('\n') ||
                        std::chrono::steady_clock::now() > started_by)
                        clock.advance(step);
                    std::this_thread::sleep_for(1ms);
                }});
    // The script writes its shell's process number and then waits for a child. That number serves
    // below as the group's number, so the check covers the sleeping child as well as the shell.
    site.set_script("echo $$ > \"$HOME/installer.pid\"\nsleep 600 & wait\n");
    claude_install_proc::connect_task();
    wait_idle();
    EXPECT_EQ(claude_install_proc::last_connect_failure(), (ConnectFailure{"install", "the installer took too long"}));
    EXPECT_GE(clock.steady_now().time_since_epoch(), claude_install_proc::installer_deadline);
    pid_t group = std::stoi(test_support::read_file(home.path() / "installer.pid"));
    EXPECT_TRUE(test_support::process_group_gone_within(group)) << "the installer's group got SIGTERM";
}

// Adds an installed CLI that reports itself signed in unless a test says otherwise. The base is
// built first, so the home folder exists by the time the fake is put into it.
class SignIn : public Connect {
protected:
    SignIn() : cli(home.path()) {}
    test_support::FakeClaude cli;
};

// There is no wait here on purpose: an installed, signed-in CLI is settled within the call itself,
// so no thread may be running once it returns.
TEST_F(SignIn, ASignedInCliStartsNothing) {
    claude_install_proc::connect_task();
    EXPECT_FALSE(claude_install_proc::sign_in_running());
    EXPECT_FALSE(claude_install_proc::installer_running());
    EXPECT_EQ(claude_install_proc::sign_in_state(), 1);
    EXPECT_TRUE(cli.calls("auth-login").empty());
    EXPECT_EQ(site.fetches(), 0u);
}

TEST_F(SignIn, AnAnswerThatArrivesAfterANewerOneIsNotKept) {
    // The first query (a refresh) is slow and saw "signed out"; a later one, as after the sign-in, says yes.
    cli.script("auth-status", "await-file go\nout {\"loggedIn\":false}\n", 1);
    int older = -1;
    std::thread refresh([&] { older = claude_install_proc::auth_status(cli.installed().string()); });
    auto until = std::chrono::steady_clock::now() + test_support::wait_limit;
    // The second query may start only when the first is on record. Otherwise it could become call
    // number one, get the script that waits for the file, and hang before that file is written.
    while (cli.calls("auth-status").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(claude_install_proc::auth_status(cli.installed().string()), 1);
    cli.file("go", "");
    refresh.join();
    EXPECT_EQ(older, 0);  // its caller still gets its own answer
    EXPECT_EQ(claude_install_proc::sign_in_state(), 1);
}

// The signed-in answer must come twice running before the waiting CLI is stopped. Here the first
// query says signed out, the second does so by script, the third and fourth say signed in; hence
// one login and at least four queries.
TEST_F(SignIn, TwoSignedInAnswersInARowEndAWaitingSignIn) {
    cli.sign_out();
    // The person signs in in the browser; the CLI keeps waiting. The first query after that sees signed
    // out once more (as while the CLI writes its files): two answers in a row are needed.
    cli.script("auth-login", "sign-in\nsleep 600000\n");
    cli.script("auth-status", "out {\"loggedIn\":false}\n", 2);
    claude_install_proc::connect_task();
    wait_idle();
    EXPECT_EQ(claude_install_proc::last_connect_failure(), std::nullopt) << log();
    EXPECT_EQ(claude_install_proc::sign_in_state(), 1);
    auto logins = cli.calls("auth-login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].argv, (std::vector<std::string>{"auth", "login"}));
    EXPECT_TRUE(test_support::process_group_gone_within(logins[0].pgid)) << "the waiting CLI got SIGTERM";
    EXPECT_GE(cli.calls("auth-status").size(), 4u);
}

// When the CLI ends by itself, its last line is the detail, or a fixed text if it printed none.
// When the limit ends it, the limit is named and the printed prompt is not used.
TEST_F(SignIn, AnUnfinishedSignInShowsItsLastLine) {
    struct Case {
        const char* name;
        std::string login;
        bool fake_clock;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"ends with a line", "out Opening the browser failed\nexit 0\n", false, "Opening the browser failed"},
        {"ends silently", "exit 0\n", false, "the sign-in ended unfinished"},
        {"waits for a code past its limit", "out Paste code here if prompted >\nsleep 600000\n", true,
         "the sign-in took too long"},
    };
    cli.sign_out();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::FakeClock clock;
        // The pause only moves the fake clock, so the limit is reached without real waiting. The
        // timing stays in force for later rows and refers to this row's clock, which is why the
        // row with the fake clock comes last.
        if (c.fake_clock) use_timing({&clock, [&clock](std::chrono::nanoseconds step) { clock.advance(step); }});
        cli.script("auth-login", c.login);
        claude_install_proc::connect_task();
        wait_idle();
        EXPECT_EQ(claude_install_proc::last_connect_failure(), (ConnectFailure{"signin", c.detail}));
        EXPECT_EQ(claude_install_proc::sign_in_state(), 2);
    }
}

// Answer 1 is yes, 0 is no and 2 is unreadable; the state has just 1 for signed in and 2 for the
// rest. The mark is 1 after a readable answer and 2 after an unreadable one, and it carries over,
// so the order of the rows matters: the silent row follows one that left 2, and the last row
// brings it back to 1.
TEST_F(SignIn, TheSignInQueryIsReadLeniently) {
    struct Case {
        const char* name;
        std::string script;
        int answer;
        uint8_t mark;
        int32_t state;
    };
    const std::vector<Case> cases = {
        {"signed in", "out {\"loggedIn\":true}\n", 1, 1, 1},
        {"banner first", "out Claude Code v2\nout {\"loggedIn\":false,\"x\":[1]}\n", 0, 1, 2},
        {"brace in the banner", "out note {braces}\nout {\"loggedIn\":true}\n", 2, 2, 2},
        {"a text instead of a boolean", "out {\"loggedIn\":\"yes\"}\n", 2, 2, 2},
        {"garbage", "bytes \\x1b[31m\\xff\\xfe}\n", 2, 2, 2},
        {"silence keeps the mark", "exit 1\n", 2, 2, 2},
        {"signed in again", "out {\"loggedIn\":true}\n", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cli.script("auth-status", c.script);
        EXPECT_EQ(claude_install_proc::auth_status(cli.installed().string()), c.answer);
        EXPECT_EQ(claude_install_proc::auth_status_mark(), c.mark);
        EXPECT_EQ(claude_install_proc::sign_in_state(), c.state);
        // A CLI whose query does not answer is signed in with its own "/login".
        EXPECT_TRUE(claude_install_proc::sign_in_command(LocatedCli{"/opt/claude", "1"}, std::nullopt)
                        .ends_with(c.mark == 2 ? " /login" : " auth login"));
    }
}

// An unforced refresh asks again only when 20 s have passed since the last query: seconds 1 to 19
// leave the count at 1, second 20 makes it 2. A forced one ignores the spacing and makes it 3
// without the clock moving.
TEST_F(SignIn, StatusReadsRefreshTheSignInAtMostOncePerSpacing) {
    test_support::FakeClock clock;
    use_timing({&clock, {}});
    claude_install_proc::locate_claude_cli(true);
    // Starts a refresh, waits until it is no longer running and returns the total of status
    // queries so far, so an unchanged number means that the refresh was skipped.
    auto refreshed = [&](bool force) {
        claude_install_proc::refresh_sign_in(force);
        auto until = std::chrono::steady_clock::now() + test_support::wait_limit;
        while (claude_install_proc::sign_in_refresh_running())
            if (std::chrono::steady_clock::now() > until) ADD_FAILURE() << "the refresh did not end";
        return cli.calls("auth-status").size();
    };
    EXPECT_EQ(refreshed(true), 1u);
    EXPECT_EQ(claude_install_proc::sign_in_state(), 1);
    for (int second = 1; second < 20; ++second) {
        clock.advance(1s);
        EXPECT_EQ(refreshed(false), 1u) << second;
    }
    clock.advance(1s);
    EXPECT_EQ(refreshed(false), 2u);
    EXPECT_EQ(refreshed(true), 3u) << "a forced refresh runs at once";
}

// When the status cannot be read, Connect does not start the CLI's login, yet it does not stay
// silent either: it ends with a sign-in failure that the person can see.
TEST_F(SignIn, AnUnknownSignInStateStillAnswersConnect) {
    cli.script("auth-status", "out not json\n");
    claude_install_proc::connect_task();
    wait_idle();
    EXPECT_EQ(claude_install_proc::last_connect_failure(), (ConnectFailure{"signin", "the sign-in ended unfinished"}));
    EXPECT_TRUE(cli.calls("auth-login").empty());
}

// The bare name is used when the login shell's claude is the same file as the located one, or when
// neither path exists. Otherwise the path is spelled out, with ~ for the home folder. A path that
// needs quotes keeps its full form, because a shell does not expand ~ inside them.
TEST_F(SignIn, TheSignInCommandNamesTheCliAsThePersonTypesIt) {
    const std::string home_text = home.path().string();
    const fs::path spaced = cli.install_at(home.path() / "My Tools/claude");
    struct Case {
        const char* name;
        std::optional<LocatedCli> located;
        std::optional<std::string> shell;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"no CLI", std::nullopt, std::nullopt, "claude auth login"},
        {"under the home folder", LocatedCli{cli.installed().string(), "1"}, std::nullopt,
         "~/.local/bin/claude auth login"},
        {"the login shell's own", LocatedCli{cli.installed().string(), "1"}, cli.installed().string(),
         "claude auth login"},
        {"a space in the path", LocatedCli{spaced.string(), "1"}, std::nullopt,
         "'" + home_text + "/My Tools/claude' auth login"},
        {"outside the home folder", LocatedCli{"/opt/claude/bin/claude", "1"}, cli.installed().string(),
         "/opt/claude/bin/claude auth login"},
        {"neither resolves", LocatedCli{"/opt/claude/bin/claude", "1"}, "/usr/none/claude", "claude auth login"},
    };
    // A readable answer first, because the command ends in "/login" instead of "auth login" while
    // the last status was unreadable, and that mark may be left over from another test.
    cli.script("auth-status", "out {\"loggedIn\":true}\n");
    ASSERT_EQ(claude_install_proc::auth_status(cli.installed().string()), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_install_proc::sign_in_command(c.located, c.shell), c.command);
    }
}

}  // namespace connect_test
