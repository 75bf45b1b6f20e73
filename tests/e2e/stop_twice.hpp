#pragma once
// Two stop signals in a row, as a person who presses Ctrl+C again, or a session that sends SIGTERM twice,
// gives them: the second hurries the exit, and the program still ends through it with everything it started.

#include "support/program_env.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

// One row of the table: the first signal, then the second `gap` later.
struct StopTwice {
    std::chrono::milliseconds gap;
    int first;
    int second;
};

inline const std::vector<StopTwice> stop_twice_rows = {
    {std::chrono::milliseconds(200), SIGTERM, SIGTERM},
    {std::chrono::milliseconds(1000), SIGINT, SIGINT},
    {std::chrono::milliseconds(3000), SIGTERM, SIGINT},
};

inline std::string signal_word(int signal) {
    return signal == SIGTERM ? "Sigterm" : signal == SIGINT ? "Sigint" : signal == SIGHUP ? "Sighup" : "Signal";
}

inline void PrintTo(const StopTwice& row, std::ostream* out) {
    *out << signal_word(row.first) << ", " << row.gap.count() << " ms, " << signal_word(row.second);
}

// The row's name in the test's name: "Sigterm200msSigterm".
inline std::string stop_twice_name(const ::testing::TestParamInfo<StopTwice>& info) {
    return signal_word(info.param.first) + std::to_string(info.param.gap.count()) + "ms" +
           signal_word(info.param.second);
}

// How the two signals went: the wait status once the program ended (none: it runs on past the wait limit),
// whether the second met it still running (a quick exit may be over before it), and how long it took from
// the first to the end.
struct StoppedTwice {
    std::optional<int> status;
    bool second_sent = false;
    double seconds = 0;

    std::string what() const {
        return std::string(second_sent ? "the second signal met the exit" : "the exit was over before the second") +
               ", ended " + std::to_string(seconds) + " s after the first";
    }
};

// Sends the row's two signals to `program`, the second only while the program still runs.
inline StoppedTwice stop_twice(test_support::Program& program, const StopTwice& row) {
    StoppedTwice stopped;
    auto first = std::chrono::steady_clock::now();
    if (!program.signal(row.first)) return stopped;
    std::this_thread::sleep_for(row.gap);
    stopped.second_sent = program.running() && program.signal(row.second);
    stopped.status = program.wait_for_end();
    stopped.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    return stopped;
}

// The program ended by itself with status 0, as one stop signal ends it.
inline ::testing::AssertionResult ended_as_usual(const std::optional<int>& status) {
    if (!status) return ::testing::AssertionFailure() << "the program did not end";
    if (WIFSIGNALED(*status)) return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(*status);
    if (WEXITSTATUS(*status) != 0) return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(*status);
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
