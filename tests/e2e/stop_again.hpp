#pragma once
// Stop signals in a row, as a person who presses Ctrl+C again, or a session that sends SIGTERM twice, gives
// them: every one after the first hurries the exit, none ends the program outright, and the program still
// ends through its exit with everything it started.

#include "support/program_env.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

// One row of the table: the signals in order, `gap` apart.
struct StopAgain {
    std::chrono::milliseconds gap;
    std::vector<int> signals;
};

inline const std::vector<StopAgain> stop_again_rows = {
    {std::chrono::milliseconds(200), {SIGTERM, SIGTERM, SIGHUP}},
    {std::chrono::milliseconds(1000), {SIGINT, SIGINT}},
    {std::chrono::milliseconds(3000), {SIGTERM, SIGINT}},
};

// A person's Quit (the end-to-end program's quit signal), then the session's stop signal while that exit
// still runs: the signal hurries the exit as a second one does.
inline const std::vector<StopAgain> quit_then_stop_rows = {
    {std::chrono::milliseconds(1000), {test_support::quit_signal, SIGTERM}},
};

inline std::string signal_word(int signal) {
    if (signal == test_support::quit_signal) return "Quit";
    return signal == SIGTERM ? "Sigterm" : signal == SIGINT ? "Sigint" : signal == SIGHUP ? "Sighup" : "Signal";
}

// The row's name in the test's name: "Sigterm200msSigterm200msSighup".
inline std::string stop_again_name(const ::testing::TestParamInfo<StopAgain>& info) {
    std::string name;
    for (size_t i = 0; i < info.param.signals.size(); ++i)
        name += (i > 0 ? std::to_string(info.param.gap.count()) + "ms" : "") + signal_word(info.param.signals[i]);
    return name;
}

inline void PrintTo(const StopAgain& row, std::ostream* out) { *out << stop_again_name({row, 0}); }

// How the signals went: the wait status once the program ended (none: it runs on past the wait limit), how
// many of them met it still running (a quick exit may be over before the later ones), and how long it took
// from the first to the end.
struct Stopped {
    std::optional<int> status;
    size_t sent = 0;
    double seconds = 0;

    std::string what() const {
        return std::to_string(sent) + " signal(s) met the program, which ended " + std::to_string(seconds) +
               " s after the first";
    }
};

// Sends the row's signals to `program`, each only while it still runs; `after_first` (when given) waits
// after the first one until the exit has come where the later ones are to meet it.
inline Stopped stop_again(test_support::Program& program, const StopAgain& row,
                          const std::function<void()>& after_first = {}) {
    Stopped stopped;
    auto first = std::chrono::steady_clock::now();
    for (size_t i = 0; i < row.signals.size(); ++i) {
        if (i == 1 && after_first) after_first();
        if (i > 0) std::this_thread::sleep_for(row.gap);
        if (!program.running() || !program.signal(row.signals[i])) break;
        ++stopped.sent;
    }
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
