#include "claude/runs/claude_run_host_task.hpp"

#include "claude/runs/claude_run_child.hpp"

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using claude_run_host_task::StderrPipe;

namespace {

// A pipe whose read end a StderrPipe holds; the test writes as the CLI would.
struct CliPipe {
    CliPipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        pipe = StderrPipe(claude_shell::Fd(ends[0]));
        writer = claude_shell::Fd(ends[1]);
    }
    void write(std::string_view bytes) const {
        EXPECT_EQ(::write(writer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    StderrPipe pipe;
    claude_shell::Fd writer;
};

TEST(StderrPipe, ATakeGivesWhatThePipeHoldsAndLeavesNothingForTheNext) {
    CliPipe cli;
    ASSERT_GE(cli.pipe.fd(), 0);
    // Written before the turn's result: nobody read it yet, the take must find it all the same.
    cli.write("api overloaded\n");
    EXPECT_EQ(cli.pipe.take(), "api overloaded\n");
    EXPECT_EQ(cli.pipe.take(), "");

    // Read as it came, then taken: once.
    cli.write("one ");
    cli.pipe.read_ready();
    cli.write("two");
    EXPECT_EQ(cli.pipe.take(), "one two");
    EXPECT_FALSE(cli.pipe.ended());

    // A character split between two reads stays whole; bytes that are no UTF-8 become replacements.
    cli.write("\xC3");
    cli.pipe.read_ready();
    cli.write("\xA9 \xFF");
    EXPECT_EQ(cli.pipe.take(), "\xC3\xA9 \xEF\xBF\xBD");
}

TEST(StderrPipe, KeepsOnlyTheCapAndStillReadsTheRest) {
    CliPipe cli;
    std::string block(8192, 'x');
    // Far more than the pipe holds: each block is read before the next, as the host's loop does.
    for (size_t written = 0; written < 4 * claude_run_child::stderr_cap; written += block.size()) {
        cli.write(block);
        cli.pipe.read_ready();
    }
    EXPECT_EQ(cli.pipe.take().size(), claude_run_child::stderr_cap);
    cli.write("later");
    EXPECT_EQ(cli.pipe.take(), "later");
}

TEST(StderrPipe, ReadsToTheEndOrItsLimit) {
    {
        CliPipe cli;
        cli.write("last words");
        cli.writer.reset();
        cli.pipe.read_to_end(60s);  // ends at once: the writer is gone
        EXPECT_TRUE(cli.pipe.ended());
        EXPECT_EQ(cli.pipe.fd(), -1);
        EXPECT_EQ(cli.pipe.take(), "last words");
    }
    {
        // A child of the CLI still holds the pipe: the read gives up at its limit.
        CliPipe cli;
        cli.write("partial");
        cli.pipe.read_to_end(20ms);
        EXPECT_FALSE(cli.pipe.ended());
        EXPECT_EQ(cli.pipe.take(), "partial");
    }
    {
        StderrPipe none;
        EXPECT_EQ(none.fd(), -1);
        none.read_to_end(60s);
        EXPECT_EQ(none.take(), "");
    }
}

}  // namespace
