#include "claude/cli/claude_install_proc.hpp"

#include "claude/cli/claude_shell.hpp"

#include "support/fake_claude.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using claude_install_proc::LocatedCli;

// A temp HOME with the fake CLI installed nowhere yet, package folders inside HOME and a login shell
// answer the test chooses.
class Locate : public ::testing::Test {
protected:
    Locate() : fake(home.path()) {
        fs::remove(fake.installed());
        setup.clock = &clock;
        setup.package_folders = {home.path() / "brew/bin", home.path() / "usr-local/bin"};
        setup.shell_claude = [this] { return shell_claude; };
    }

    fs::path local_bin() const { return home.path() / ".local/bin/claude"; }
    fs::path brew() const { return home.path() / "brew/bin/claude"; }
    fs::path usr_local() const { return home.path() / "usr-local/bin/claude"; }
    fs::path claude_local() const { return home.path() / ".claude/local/claude"; }
    fs::path desktop(const std::string& version, const std::string& sub = "a") const {
        return home.path() / ".config/Claude/claude-code" / version / sub / "claude";
    }
    std::vector<std::string> probed() const {
        std::vector<std::string> programs;
        for (const auto& call : fake.calls("version")) programs.push_back(call.program);
        return programs;
    }

    test_support::TempHome home;
    test_support::FakeClaude fake;
    test_support::FakeClock clock;
    std::optional<std::string> shell_claude;
    claude_install_proc::CliLocator::Setup setup;
};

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
        fs::remove_all(home.path() / ".fake-claude");
        for (const fs::path& path : c.installed) fake.install_at(path);
        shell_claude = c.from_shell ? std::optional<std::string>(elsewhere.string()) : std::nullopt;

        claude_install_proc::CliLocator locator(setup);
        auto result = locator.locate(false);
        ASSERT_TRUE(result.cli.has_value());
        EXPECT_EQ(result.cli->path, c.installed[c.winner].string());
        EXPECT_EQ(result.cli->version, "2.1.5 (Claude Code)");
        EXPECT_FALSE(result.changed);
        // The search stops at the first that answers.
        EXPECT_EQ(probed(), std::vector<std::string>{c.installed[c.winner].string()});
        for (const fs::path& path : c.installed) fs::remove(path);
    }
}

TEST_F(Locate, ACandidateIsProbedOncePerSearch) {
    fake.install_at(brew());
    fake.script("version", "out claude\n");  // no digit: never accepted
    shell_claude = brew().string();
    claude_install_proc::CliLocator locator(setup);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    EXPECT_EQ(probed(), std::vector<std::string>{brew().string()});
}

TEST_F(Locate, DesktopCopiesNewestVersionFirst) {
    for (const char* version : {"2.1.9", "2.1", "latest", "2.1.0-beta", "2.1.10"}) fake.install_at(desktop(version));
    fake.install_at(desktop("2.1.10", "b"));
    // A plain file named like a version is not a version folder.
    home.write(".config/Claude/claude-code/9.9", "");
    fake.script("version", "out no version here\n");
    claude_install_proc::CliLocator locator(setup);
    EXPECT_FALSE(locator.locate(false).cli.has_value());

    std::vector<std::string> order = probed();
    ASSERT_EQ(order.size(), 4u);
    // The two subfolders of 2.1.10 come in listing order.
    std::vector<std::string> newest(order.begin(), order.begin() + 2);
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(newest, (std::vector<std::string>{desktop("2.1.10").string(), desktop("2.1.10", "b").string()}));
    EXPECT_EQ(order[2], desktop("2.1.9").string());
    EXPECT_EQ(order[3], desktop("2.1").string());
}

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
        std::vector<std::string> seen;
        // Only the ones without a version may meet the deadline; the others have as long as a loaded machine needs.
        auto deadline = c.version ? std::chrono::seconds(test_support::wait_limit) : 2s;
        auto found = claude_install_proc::probe_cli_version(local_bin().string(), seen, deadline);
        EXPECT_EQ(found,
                  c.version ? std::optional<LocatedCli>(LocatedCli{local_bin().string(), *c.version}) : std::nullopt);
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
    auto found = claude_install_proc::probe_cli_version(local_bin().string(), seen);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, line);
}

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

TEST_F(Locate, NothingFoundIsCachedForThirtySeconds) {
    claude_install_proc::CliLocator locator(setup);
    auto first = locator.locate(false);
    EXPECT_FALSE(first.cli.has_value());
    EXPECT_FALSE(first.changed);

    fake.install_at(local_bin());
    clock.advance(29s + 999ms);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    EXPECT_TRUE(probed().empty());

    clock.advance(1ms);
    auto found = locator.locate(false);
    ASSERT_TRUE(found.cli.has_value());
    EXPECT_TRUE(found.changed);
}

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
    clock.advance(900s);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    fake.install_at(local_bin());
    clock.advance(3s);
    EXPECT_FALSE(locator.locate(false).cli.has_value());
    clock.advance(27s);
    EXPECT_TRUE(locator.locate(false).cli.has_value());
}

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
    ASSERT_EQ(::utimensat(AT_FDCWD, local_bin().c_str(), times, 0), 0);
    auto updated = locator.locate(false);
    EXPECT_EQ(updated.cli->version, "1.0.1");
    EXPECT_TRUE(updated.changed);
    EXPECT_EQ(probed().size(), 2u);
}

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
    fs::remove(local_bin());
    fs::create_symlink(v2, local_bin());
    auto moved = locator.locate(false);
    EXPECT_EQ(moved.cli, (LocatedCli{local_bin().string(), "2.0.0"}));
    EXPECT_TRUE(moved.changed);
}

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
