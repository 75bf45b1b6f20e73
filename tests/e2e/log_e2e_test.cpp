// The program's log as a person reads it: its times go forward line by line, also past the lines that the start
// logged before the log opened, and a start that cannot take its lock says so once, also where the log cannot
// be written.
#include <gtest/gtest.h>

#include "e2e/program_on_xvfb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class LogE2E : public ProgramOnXvfb {
protected:
    fs::path log_file() const { return m_home.path() / ".local/state/app.murmurly.mac/murmurly.log"; }
};

int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The start is held after the plugins' setups, which log a refused grants file, until the clock has passed
// into a later second: the log's lines then still stand in the order of their times.
TEST_F(LogE2E, TheTimesGoForwardPastTheLinesLoggedBeforeTheLogOpened) {
    m_home.write(".local/share/app.murmurly.mac/zephyn.json", R"({"files": true, "grants": [)");
    const fs::path hold = m_home.path() / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    m_backend.set_main_page(test_support::bridge_page(R"(post("ready", true);)"));
    start_program({"MURMURLY_E2E_HOLD_START=" + hold.string()});
    ASSERT_TRUE(test_support::eventually([&] { return output().find("e2e: the start is held") != std::string::npos; }))
        << output();
    // The refused file's line was logged before the hold: the log opens two seconds of the clock later.
    const int64_t held_at = wall_seconds();
    ASSERT_TRUE(test_support::eventually([&] { return wall_seconds() >= held_at + 2; }));
    const int writer = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::close(writer);
    ASSERT_EQ(result("ready"), true) << output();

    const std::string log = test_support::read_file(log_file());
    ASSERT_NE(log.find(" start Murmurly "), std::string::npos) << log;
    ASSERT_NE(log.find("zephyn: zephyn.json broken ("), std::string::npos) << log;
    const std::regex stamped(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) .*$)");
    std::istringstream lines(log);
    std::string before;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, stamped)) continue;  // a line that goes on from the one above
        // The stamps are fixed width: their text sorts as their times do.
        EXPECT_GE(match[1].str(), before) << line << "\n" << log;
        before = match[1].str();
    }
}

// Neither the log nor the lock can be had (a file stands where the log's folder goes, a folder at the lock's
// name): the start ends with its one line on standard error, said once.
TEST_F(LogE2E, AStartThatCannotTakeItsLockWhereNoLogIsWrittenSaysSoOnce) {
    m_home.write(".local/state", "not a folder");
    fs::create_directories(m_home.path() / ".local/share/WebKit/app.murmurly.mac.lock/inside");
    m_env = test_support::program_env(m_home, m_xvfb.display(), m_backend);
    const fs::path said_to = m_home.path() / "refused-output.txt";
    std::optional<int> status = test_support::run_to_end({e2e_paths::program()}, m_env, said_to);
    ASSERT_TRUE(status) << "the program ran on without its lock";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
    const std::string said = test_support::read_file(said_to);
    size_t count = 0;
    for (size_t at = said.find("Murmurly cannot start: "); at != std::string::npos;
         at = said.find("Murmurly cannot start: ", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << said;
}

}  // namespace
