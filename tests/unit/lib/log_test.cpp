#include "lib/log.hpp"

#include "base/runtime.hpp"
#include "platform/failures.hpp"
#include "support/app_log.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using namespace std::chrono_literals;

TEST(AppLog, TimeStampIsProlepticGregorianUtc) {
    struct Case {
        const char* name;
        int64_t seconds;
        const char* expected;
    } cases[] = {
        {"epoch", 0, "1970-01-01 00:00:00"},
        {"before the epoch counts as zero", -86'401, "1970-01-01 00:00:00"},
        {"leap day", 951'782'400, "2000-02-29 00:00:00"},
        {"ordinary", 1'700'000'000, "2023-11-14 22:13:20"},
        {"last second of 9999", 253'402'300'799, "9999-12-31 23:59:59"},
        {"year 10000 widens to five digits", 253'402'300'800, "10000-01-01 00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::format_log_time(c.seconds), c.expected);
    }
}

TEST(AppLog, ALineTheLogFileDoesNotTakeGoesToStandardError) {
    test_support::TempHome home;
    const fs::path log = test_support::open_app_log(home.path());
    struct Case {
        const char* name;
        bool folder_gone;  // a file where the log's folder was
        bool on_stderr;
    } cases[] = {{"a log that can be written", false, false}, {"a log that cannot be opened", true, true}};
    std::string written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder_gone) {
            written = read_file(log);
            fs::remove_all(log.parent_path());
            std::ofstream(log.parent_path()) << "";
        }
        testing::internal::CaptureStderr();
        lib::log_line("claude: claude.json not written: No space left on device");
        std::string stderr_text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stderr_text.find(" claude: claude.json not written: No space left on device\n") != std::string::npos,
                  c.on_stderr)
            << stderr_text;
    }
    EXPECT_NE(written.find("claude: claude.json not written"), std::string::npos) << written;
}

TEST(AppLog, RotatesOnlyAboveOneMebibyte) {
    struct Case {
        const char* name;
        size_t size;
        bool rotated;
    } cases[] = {{"exactly 1 MiB stays", 1'048'576, false}, {"one byte more rotates", 1'048'577, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome home;
        home.write("logs/murmurly.log", std::string(c.size, 'x'));
        home.write("logs/murmurly.1.log", "older generation");
        lib::rotate_log(home.path() / "logs");
        EXPECT_EQ(fs::exists(home.path() / "logs/murmurly.log"), !c.rotated);
        EXPECT_EQ(fs::file_size(home.path() / "logs/murmurly.1.log"), c.rotated ? c.size : 16u);
    }
}

// A log that is also another file's name (a hard link) is no log of its own: at the start it is put aside as
// any such log is, or its name goes when a folder stands at the previous log's name, and a second name made
// while the program runs is seen at the next line. The other file keeps what it held.
TEST(AppLog, ALogWithASecondNameIsNeverWritten) {
    struct Case {
        const char* name;
        bool folder_aside;  // a folder at the previous log's name
        bool while_running;
    } cases[] = {{"linked before the start", false, false},
                 {"linked before the start, a folder aside", true, false},
                 {"linked while running", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome home;
        home.set_env("XDG_STATE_HOME", (home.path() / "state").string());
        const fs::path logs = home.path() / "state/app.murmurly.mac";
        const fs::path log = logs / "murmurly.log";
        const fs::path other = home.write("notes.txt", "mine\n");
        fs::create_directories(logs);
        if (c.folder_aside) fs::create_directories(logs / "murmurly.1.log");
        if (!c.while_running) fs::create_hard_link(other, log);
        testing::internal::CaptureStderr();
        lib::open_log();
        if (c.while_running) {
            fs::remove(log);
            fs::create_hard_link(other, log);
        }
        lib::log_line("claude: linked");
        (void)testing::internal::GetCapturedStderr();
        platform::failures::set_sink(nullptr);
        EXPECT_EQ(read_file(other), "mine\n");
        if (!c.while_running) {
            EXPECT_EQ(fs::hard_link_count(log), 1u);
            EXPECT_NE(read_file(log).find("claude: linked"), std::string::npos);
        }
    }
}

TEST(AppLog, LinesCarryTheStampOnlyOnTheirFirstLine) {
    test_support::TempHome home;
    fs::path file = test_support::open_app_log(home.path());
    lib::log_line("claude: linked");
    lib::log_line("panic: first\nsecond");
    std::regex expected(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d start [^\n]*\n)"
                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d claude: linked\n)"
                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d panic: first\nsecond\n$)");
    EXPECT_TRUE(std::regex_match(read_file(file), expected)) << read_file(file);
}

TEST(AppLog, OpeningMakesTheFolderAndWritesTheStartLine) {
    test_support::TempHome home;
    home.set_env("XDG_STATE_HOME", (home.path() / "state").string());
    lib::open_log();
    fs::path file = home.path() / "state/app.murmurly.mac/murmurly.log";
    ASSERT_TRUE(fs::exists(file));
    std::string text = read_file(file);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\S+ \S+ start Murmurly 1\.0\.46 on \S+ \S*\n$)"))) << text;
}

// What the start logs before the log opens (the plugins' setups run first, some of it on threads of their own)
// follows the start line in the order it came, each line with the time it came; past the first 64 lines one
// line says how many more were dropped. A waiting launch's line goes to the file at once, before the start.
// Each case in a process of its own, as the log opens once in a run.
TEST(AppLogDeathTest, LinesBeforeTheOpeningFollowTheStartLineInOrder) {
    struct Case {
        int lines;
        bool waited;  // a line of a waiting launch among them
        int dropped;
    } cases[] = {{1, false, 0}, {64, false, 0}, {65, false, 1}, {300, true, 236}, {10, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lines << " lines, waited: " << c.waited);
        test_support::TempHome home;
        home.set_env("XDG_STATE_HOME", (home.path() / "state").string());
        EXPECT_EXIT(
            {
                // The first half from another thread, then the rest from this one.
                std::thread other([&] {
                    for (int i = 0; i < c.lines / 2; ++i) lib::log_line(fmt::format("early {}", i));
                });
                other.join();
                if (c.waited) lib::log_line_before_open("waiting");
                for (int i = c.lines / 2; i < c.lines; ++i) lib::log_line(fmt::format("early {}", i));
                lib::open_log();
                lib::log_line("after");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
        std::vector<std::string> expected;
        if (c.waited) expected.push_back("waiting");
        expected.push_back("start Murmurly 1.0.46 on");
        for (int i = 0; i < std::min(c.lines, 64); ++i) expected.push_back(fmt::format("early {}", i));
        if (c.dropped > 0)
            expected.push_back(
                fmt::format("lines of the start dropped before the log opened: {} past the first 64", c.dropped));
        expected.push_back("after");
        const std::string text = read_file(home.path() / "state/app.murmurly.mac/murmurly.log");
        std::vector<std::string> seen;
        std::istringstream lines(text);
        const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
            std::string message = match[1];
            // The start line names the system it runs on.
            if (message.starts_with("start ")) message = message.substr(0, expected[c.waited ? 1 : 0].size());
            seen.push_back(message);
        }
        EXPECT_EQ(seen, expected) << text;
    }
}

// The lines kept before the opening keep their own times, and the start line before them carries the first
// one's: opened in a later second, the log's times still go forward line by line.
TEST(AppLogDeathTest, TheStartLineCarriesTheTimeOfTheFirstLineKeptBeforeIt) {
    test_support::TempHome home;
    home.set_env("XDG_STATE_HOME", (home.path() / "state").string());
    EXPECT_EXIT(
        {
            const auto seconds = [] {
                return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            };
            lib::log_line("early");
            // The clock's next second is the event waited for: it always comes.
            for (const auto logged = seconds(); seconds() == logged;) std::this_thread::sleep_for(10ms);
            lib::open_log();
            lib::log_line("after");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::string text = read_file(home.path() / "state/app.murmurly.mac/murmurly.log");
    std::istringstream lines(text);
    const std::regex stamped(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (\S+).*$)");
    std::vector<std::pair<std::string, std::string>> seen;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
        seen.emplace_back(match[1], match[2]);
    }
    ASSERT_EQ(seen.size(), 3u) << text;
    EXPECT_EQ(seen[0].second, "start");
    EXPECT_EQ(seen[1].second, "early");
    EXPECT_EQ(seen[0].first, seen[1].first) << text;
    EXPECT_LT(seen[1].first, seen[2].first) << text;
}

// A failure dropped where it was caught still shows in the log, with what it said; once the log is open, so
// does one that the platform layer or the run time drops.
TEST(AppLog, DroppedFailuresAreLoggedWithWhatTheySaid) {
    test_support::TempHome home;
    home.set_env("XDG_STATE_HOME", (home.path() / "state").string());
    lib::open_log();
    try {
        throw std::runtime_error("the disk is full");
    } catch (...) {
        lib::log_caught("claude: a background step failed");
    }
    try {
        throw 42;
    } catch (...) {
        platform::failures::report_current("shell: a closure failed");
    }
    // The run time's own: a blocking job's failure ends only the job.
    runtime::post_blocking([] { throw std::runtime_error("no such file"); });
    const fs::path log = home.path() / "state/app.murmurly.mac/murmurly.log";
    const std::string job_line = " blocking pool: a job failed: no such file\n";
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    while (read_file(log).find(job_line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = read_file(log);
    EXPECT_NE(text.find(" claude: a background step failed: the disk is full\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" shell: a closure failed: an exception of no standard type\n"), std::string::npos) << text;
    EXPECT_NE(text.find(job_line), std::string::npos) << text;
    platform::failures::set_sink(nullptr);
}

TEST(AppLog, PanicTextNamesThePlaceAndOnlyATextPayload) {
    lib::PanicInfo with_text{"src/x.cpp", 12, 5, "boom"};
    lib::PanicInfo without{"src/x.cpp", 12, 5, std::nullopt};
    EXPECT_EQ(lib::panic_text(with_text, "stack backtrace:\n 0: f"),
              "panic: panicked at src/x.cpp:12:5:\nboom\nstack backtrace:\n 0: f");
    EXPECT_EQ(lib::panic_text(without, "bt"), "panic: panicked at src/x.cpp:12:5\nbt");
}

TEST(AppLogDeathTest, PanicIsLoggedWithBacktraceAndThePreviousHookStillPrints) {
    test_support::TempHome home;
    fs::path file = test_support::app_log(home.path());
    EXPECT_EXIT(
        {
            lib::open_log();
            lib::panic("the shell could not start");
        },
        testing::ExitedWithCode(101), "panicked at .*log_test.cpp:[0-9]+:[0-9]+:\nthe shell could not start");
    std::string text = read_file(file);
    EXPECT_NE(text.find(" panic: panicked at "), std::string::npos) << text;
    EXPECT_NE(text.find(":\nthe shell could not start\nstack backtrace:"), std::string::npos) << text;
}

// The crash handler opens the log anew, as every line does: a second name made at the log's name since is
// not written through.
TEST(AppLogDeathTest, FatalSignalIsLoggedOnceAndStillKills) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the log's name is another file's too" : "a log of its own");
        test_support::TempHome home;
        fs::path file = test_support::app_log(home.path());
        const fs::path other = home.write("notes.txt", "mine\n");
        EXPECT_DEATH(
            {
                lib::open_log();
                if (linked) {
                    fs::remove(file);
                    fs::create_hard_link(other, file);
                }
                std::raise(SIGSEGV);
            },
            "");
        std::string text = read_file(file);
        if (!linked) {
            EXPECT_NE(text.find("panic: panicked at signal SIGSEGV\nstack backtrace:\n"), std::string::npos) << text;
        }
        EXPECT_EQ(read_file(other), "mine\n");
    }
}

}  // namespace
