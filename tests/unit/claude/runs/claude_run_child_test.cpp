/*
 * Runs run_child against a scripted fake CLI and checks how a run is reported: ended with or
 * without an exit status, cancelled, timed out or not started. The fixture builds the command and
 * a sink that collects lines in a shared vector and returns true at the result line. A test sets
 * the fake's script, calls run, then compares the outcome, the lines and the call the fake
 * recorded. The line cap is tested on LineSplitter alone with a small cap and through a whole run
 * with the real one.
 */
#include "claude/runs/claude_run_child.hpp"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_claude.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

using namespace std::chrono_literals;
using claude_run_child::run_child;
using claude_run_end::RunHow;

namespace {

// Members are built in declaration order, so home must stay above fake, whose constructor takes
// home's path. The stop and the lines live as long as one test, not one run: a test that runs
// twice sees the lines of both unless it clears them.
class RunChildTest : public ::testing::Test {
protected:
    test_support::TempHome home;
    test_support::FakeClaude fake{home.path()};
    kick::Kick stop;
    std::vector<std::string> lines;
    // Short graces: the stop sequence's order is what is tested, not its 5 s.
    claude_run_child::Timing timing{300ms};

    claude_shell::Command command() const {
        claude_shell::Command command;
        command.program = fake.installed();
        command.args = {"-p", "--session-id", "s-1"};
        command.environment = claude_shell::persons_environment();
        command.stdin_stream = command.stdout_stream = command.stderr_stream = claude_shell::Stream::Pipe;
        command.new_group = true;
        command.kill_on_drop = true;
        return command;
    }

    // Both limits default to wait_limit, so a test shortens only the one it is about. The deadline
    // becomes a point in time here, before the child starts, while idle stays a duration.
    claude_run_child::ChildRun run(std::chrono::nanoseconds idle = test_support::wait_limit,
                                   std::chrono::nanoseconds deadline = test_support::wait_limit) {
        return run_child(
            command(), "hello\n\nclaude", stop, std::chrono::steady_clock::now() + deadline, idle,
            [this](std::string_view line) {
                lines.emplace_back(line);
                return line.find(R"("type":"result")") != std::string_view::npos;
            },
            timing);
    }
};

}  // namespace

TEST_F(RunChildTest, ReadsLinesUntilTheResultAndGetsThePrompt) {
    // The plain text line between the two JSON ones must reach the sink too, which makes three
    // lines. The exit comes right after the result and so falls within the 300 ms grace, which is
    // why status 3 is still reported.
    fake.script("print",
                "err warming up\nout {\"type\":\"system\",\"subtype\":\"init\"}\nout not json\n"
                "out {\"type\":\"result\",\"session_id\":\"${SESSION_ID}\"}\nexit 3\n");
    auto ran = run();
    EXPECT_EQ(ran.how.kind, RunHow::Kind::Ended);
    EXPECT_EQ(ran.how.exit_code, 3);
    EXPECT_EQ(ran.stderr_text, "warming up\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], R"({"type":"result","session_id":"s-1"})");
    auto calls = fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stdin_text, "hello\n\nclaude");
    EXPECT_EQ(calls[0].pgid, calls[0].pid);
}

TEST_F(RunChildTest, ChildThatKeepsRunningAfterItsResultIsStopped) {
    // Whether the line after the result meets a closed pipe (and the child dies of SIGPIPE) or the grace
    // runs out first depends on scheduling; either way the child ends without an exit status of its own.
    fake.script("print", "out {\"type\":\"result\"}\nout after\nsleep 60000\n");
    auto ran = run();
    EXPECT_EQ(ran.how.kind, RunHow::Kind::Ended);
    EXPECT_EQ(ran.how.exit_code, std::nullopt);
    EXPECT_EQ(lines, std::vector<std::string>{R"({"type":"result"})"});
    EXPECT_TRUE(test_support::process_group_gone_within(fake.calls("print").at(0).pgid));
}

TEST_F(RunChildTest, CancelKillsWhatIgnoresSigintAtTheStopDeadline) {
    // Whether the CLI itself ignores SIGINT or only a background process it started does, the group gets
    // SIGKILL one grace after the SIGINT and nothing of it outlives the stop.
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"the CLI ignores SIGINT", "ignore-sigint\ngrandchild forever\nout {\"type\":\"system\"}\nsleep 60000\n"},
        {"only its background process does",
         "ignore-sigint\ngrandchild forever\ndefault-sigint\nout {\"type\":\"system\"}\nsleep 60000\n"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        fake.script("print", one.script);
        // The fake's record of calls grows over the cases, so the count before the run is the
        // index of this case's own call: 0 for the first, 1 for the second.
        size_t index = fake.calls("print").size();
        // The stop waits until the call has recorded its background process; given sooner, it
        // could end the child before there was anything to outlive it. The thread uses index by
        // reference, so it is joined before the iteration ends.
        std::thread canceller([&] {
            auto calls = fake.calls("print");
            while (calls.size() <= index || calls[index].grandchildren.empty()) {
                std::this_thread::sleep_for(20ms);
                calls = fake.calls("print");
            }
            stop.notify();
        });
        auto started = std::chrono::steady_clock::now();
        auto ran = run();
        canceller.join();
        EXPECT_EQ(ran.how.kind, RunHow::Kind::Cancelled);
        EXPECT_GE(std::chrono::steady_clock::now() - started, timing.grace);  // SIGINT was not enough
        auto call = fake.calls("print").at(index);
        EXPECT_TRUE(test_support::process_group_gone_within(call.pgid));
        for (pid_t grandchild : call.grandchildren) ::kill(grandchild, SIGKILL);  // whatever the outcome
    }
}

TEST_F(RunChildTest, StopGivenBeforeTheRunIsSeenAtOnce) {
    fake.script("print", "sleep 60000\n");
    // Nobody waits on the kick yet, so the notice has to be kept until run_child looks for it.
    stop.notify();
    EXPECT_EQ(run().how.kind, RunHow::Kind::Cancelled);
}

TEST_F(RunChildTest, IdleAndDeadlineLimits) {
    // The one line is no result, so the run goes on and the silence after it reaches the 300 ms
    // idle limit before the deadline.
    fake.script("print", "out {\"type\":\"system\"}\nsleep 60000\n");
    auto idle = run(300ms, test_support::wait_limit);
    EXPECT_EQ(idle.how.kind, RunHow::Kind::TimedOut);
    EXPECT_EQ(idle.how.word, "idle");

    // Lines keep the idle limit away; the deadline still ends the run.
    fake.script("print", "out a\nsleep 150\nout b\nsleep 150\nout c\nsleep 150\nout d\nsleep 60000\n");
    lines.clear();
    // Lines a, b and c come at about 0, 150 and 300 ms, so no pause nears the 1 s idle limit, and
    // the 400 ms deadline falls before d at about 450 ms.
    auto deadline = run(1s, 400ms);
    EXPECT_EQ(deadline.how.kind, RunHow::Kind::TimedOut);
    EXPECT_EQ(deadline.how.word, "deadline");
}

TEST_F(RunChildTest, MissingProgramDoesNotStart) {
    auto gone = command();
    gone.program = home.path() / "nowhere" / "claude";
    auto ran = run_child(
        gone, "", stop, std::chrono::steady_clock::now() + 10s, 10s, [](std::string_view) { return false; }, timing);
    EXPECT_EQ(ran.how.kind, RunHow::Kind::NotStarted);
    EXPECT_TRUE(ran.how.missing) << ran.how.error;
}

TEST(LineSplitter, CutsLinesAcrossReadsAndDropsOverLongOnesWhole) {
    // A cap of 8 bytes stands for the real one; each case's reads are fed in order, then the output ends.
    const struct {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        // Counts the line feeds seen, not the lines handed over: the dropped 123456789 still
        // counts, which gives 2 for one handled line, while a last line without a line feed does
        // not.
        size_t ended;
    } cases[] = {
        {"lines split across reads", {"ab", "c\nde", "f\n"}, {"abc", "def"}, 2},
        {"empty lines are lines", {"\n\n"}, {"", ""}, 2},
        {"a line of the cap is handled", {"12345678\n"}, {"12345678"}, 1},
        {"a line over the cap is dropped, the next one handled", {"123456789\nok\n"}, {"ok"}, 2},
        {"over the cap across reads", {"12345", "6789", "0\nok\n"}, {"ok"}, 2},
        {"over the cap with the read that ends it", {"1234567", "89\nok\n"}, {"ok"}, 2},
        {"the last line without its line feed", {"a\nbc"}, {"a", "bc"}, 1},
        {"an over-long last line without its line feed", {"a\n123456789"}, {"a"}, 1},
        {"nothing after the stop", {"a\nstop\nb\n"}, {"a", "stop"}, 2},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        claude_run_child::LineSplitter splitter(8);
        std::vector<std::string> lines;
        auto sink = [&](std::string_view line) {
            lines.emplace_back(line);
            return line == "stop";
        };
        size_t ended = 0;
        for (const std::string& read : one.reads) {
            auto fed = splitter.feed(read, sink);
            ended += fed.ended;
            if (fed.stopped) break;
        }
        // After a stop nothing more may be handed over, so finish is left out then. The check for
        // empty comes first because back() on an empty vector is undefined.
        if (lines.empty() || lines.back() != "stop") splitter.finish(sink);
        EXPECT_EQ(lines, one.lines);
        EXPECT_EQ(ended, one.ended);
    }
}

TEST_F(RunChildTest, ALineOverTheCapNeverReachesTheParser) {
    // One byte over the cap is dropped whole; a line of the cap itself is handled.
    fake.script("print", fmt::format("flood {}\nout\nflood {}\nout\nout {{\"type\":\"result\"}}\n",
                                     claude_run_child::line_cap + 1, claude_run_child::line_cap));
    auto ran = run();
    EXPECT_EQ(ran.how.kind, RunHow::Kind::Ended);
    // Of the three lines written the first is gone whole, so lines[0] is the one of exactly
    // line_cap bytes.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), claude_run_child::line_cap);
    EXPECT_EQ(lines[1], R"({"type":"result"})");
}
