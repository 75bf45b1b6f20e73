/*
 * Recorded CLI output is replayed line by line through apply_stream_line, and the entries it
 * returns are compared as one list of texts. The tests then check what the lines left behind: the
 * StreamState's tokens, result, errors and tasks, and the shared rate limits. The first test also
 * checks the change flag, the kick and the saved host file. That shared state outlives a single
 * test, so the fixture resets it on both sides. Time comes from a fake clock that moves a fixed
 * step per line, which makes the durations in the expected texts exact.
 */
#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_stream.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using claude_stream::Entry;
using claude_stream::StreamState;

// The folder comes from the build, not from __FILE__: a compiler cache may rewrite source paths.
std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(CLAUDE_STREAM_FIXTURES) / name;
}

// One line per entry, so a whole turn compares as a list of texts.
std::string describe(const Entry& entry) {
    // The brackets make leading spaces and line breaks in a text visible: a second piece of a
    // message shows as "[ now.]", not as a word that lost its space.
    if (entry.has_text()) return fmt::format("text {} [{}]", entry.text().key(), entry.text().text());
    if (entry.has_thinking()) return fmt::format("thinking {} [{}]", entry.thinking().key(), entry.thinking().text());
    if (entry.has_tool()) {
        const auto& t = entry.tool();
        return fmt::format("tool {} {} {} [{}] parent=[{}] desc=[{}] cmd=[{}] out=[{}] cut={} ms={}", t.id(), t.name(),
                           t.status(), t.summary(), t.parent(), t.description(), t.command(), t.result(),
                           t.result_cut(), t.duration_ms());
    }
    // Items are joined with nothing between them, so their order and number are part of the
    // comparison: "(a|pending|a)(b|completed|b)".
    if (entry.has_todos()) {
        std::string items;
        for (const auto& item : entry.todos().items())
            items += fmt::format("({}|{}|{})", item.content(), item.status(), item.active_form());
        return "todos " + items;
    }
    // An entry of another kind still gives a line, so an unexpected one breaks the comparison
    // instead of going unseen.
    return "other " + entry.ShortDebugString();
}

// Replays a recorded output as the turn runner reads it: line by line, 10 ms apart, no line after the
// result.
std::vector<std::string> replay(StreamState& state, test_support::FakeClock& clock, const std::filesystem::path& path) {
    // A file that cannot be opened gives no lines and so an empty list, which fails against the
    // expected entries.
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        for (const auto& entry : claude_stream::apply_stream_line(state, line)) out.push_back(describe(entry));
        // The clock moves after a line is applied, so entries of the same line share one time. A
        // tool that starts on one line and ends on the next takes 10 ms, and one that ends four
        // lines later takes 40 ms.
        clock.advance(std::chrono::milliseconds(10));
        if (state.result) break;
    }
    return out;
}

class StreamTest : public ::testing::Test {
protected:
    // Starts from empty limits, an empty kept state and no pending signal, whatever ran before in
    // this process. The host's file path leads into the temporary home, where the first test reads
    // back what was saved. The host lock is held in its own block and released before the signals
    // are reset.
    StreamTest() {
        claude_stream::known_limits()->limits = claude_stream::RateLimits{};
        {
            auto host = claude_host_state::host_state_lock();
            host->kept = claude_host_state::Kept{};
            host->file_path = m_home.path() / "claude.json";
        }
        claude_link_state::state_changed().store(false);
        // Takes a kick that may be left over. Without this, the first test's check that a kick
        // came could pass on an old one.
        claude_link_state::state_kick().try_take();
    }
    // This body runs before the members are destroyed, so the host's file path is cleared while
    // the temporary home still exists.
    ~StreamTest() override {
        claude_stream::known_limits()->limits = claude_stream::RateLimits{};
        {
            auto host = claude_host_state::host_state_lock();
            host->kept = claude_host_state::Kept{};
            host->file_path.clear();
        }
        claude_link_state::state_changed().store(false);
    }

    // "/home/ann" is the home that the expected texts shorten: "/home/ann/shop/src/cart.ts" shows
    // as "~/shop/src/cart.ts" in a summary. The state points to the fixture's clock without owning
    // it, so it must not outlive the test.
    StreamState state(bool details) {
        StreamState made("/home/ann", details);
        made.clock = &m_clock;
        return made;
    }

    test_support::TempHome m_home;
    test_support::FakeClock m_clock;
};

TEST_F(StreamTest, ARecordedTurnGivesItsEntriesTokensResultAndLimits) {
    StreamState turn = state(true);
    std::vector<std::string> expected = {
        "thinking msg_01A:0 [The tests should run first.]",
        "text msg_01A:1 [Running the tests]",
        "text msg_01A:1 [ now.]",
        "tool toolu_01Bash Bash 1 [npm test] parent=[] desc=[Run the test suite] cmd=[npm test] out=[] cut=false ms=0",
        "tool toolu_01Bash Bash 2 [npm test] parent=[] desc=[Run the test suite] cmd=[] out=[> shop@1.0.0 test\n12 "
        "passing] cut=false ms=10",
        "text msg_01B:0 [All 12 pass.]",
        // Every call's command is its input as compact JSON when it has no "command" member.
        "tool toolu_02Todo TodoWrite 1 [] parent=[] desc=[] cmd=[{\"todos\":[{\"activeForm\":\"Running "
        "tests\",\"content\":\"Run tests\",\"status\":\"completed\"},{\"activeForm\":\"Fixing lint\",\"content\":\"Fix "
        "  the\\nlint\",\"status\":\"in_progress\"}]}] out=[] cut=false ms=0",
        "todos (Run tests|completed|Running tests)(Fix the lint|in_progress|Fixing lint)",
        "tool toolu_02Todo TodoWrite 2 [] parent=[] desc=[] cmd=[] out=[Todos have been modified successfully.] "
        "cut=false ms=10",
    };
    EXPECT_EQ(replay(turn, m_clock, fixture("stream_turn_basic.jsonl")), expected);

    EXPECT_TRUE(turn.init_seen);
    EXPECT_EQ(turn.session_id, "5f0c1c3e-8d7a-4a2b-9c3d-3e1f0a9b7c21");
    // The count is kept in two parts, and their sum has to agree with the 49 output tokens that
    // the result reports below.
    EXPECT_EQ(turn.output_tokens_done + turn.output_tokens_current, 49);
    // The context is not the turn's total: the usage below counts 31300 tokens read from the
    // cache, while the context stays at 16305.
    EXPECT_EQ(turn.context_tokens, 5 + 16300);
    EXPECT_EQ(turn.error_text, "");
    ASSERT_TRUE(turn.result);
    EXPECT_FALSE(turn.result->is_error);
    EXPECT_EQ(turn.result->result, "All 12 pass.");
    const auto& usage = turn.result->usage;
    EXPECT_EQ(usage.input_tokens(), 8u);
    EXPECT_EQ(usage.output_tokens(), 49u);
    EXPECT_EQ(usage.cache_read_input_tokens(), 31300u);
    EXPECT_EQ(usage.cache_creation_input_tokens(), 1200u);
    EXPECT_EQ(usage.duration_ms(), 8123u);
    EXPECT_EQ(usage.num_turns(), 3);
    EXPECT_DOUBLE_EQ(usage.total_cost_usd(), 0.0421);
    EXPECT_EQ(usage.model(), "claude-sonnet-4-5");  // the init line's, looked up as it is
    EXPECT_EQ(usage.context_window(), 1000000u);
    EXPECT_EQ(usage.context_tokens(), 16305u);

    // In order: the five-hour window's percentage and reset time, then the same for the week, with
    // times in milliseconds.
    claude_stream::RateLimits windows{13, 1765720800000, 40, 1766000000000};
    EXPECT_EQ(claude_stream::known_limits()->limits, windows);
    EXPECT_TRUE(claude_link_state::state_changed().load());
    EXPECT_TRUE(claude_link_state::state_kick().try_take());
    // Reads the file back, so the limits are shown to be saved as well as held in memory.
    auto saved = claude_host_state::read_kept(test_support::read_file(m_home.path() / "claude.json"));
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->limits);
    EXPECT_EQ(saved->limits->five_hour_pct, 13);
    EXPECT_EQ(saved->limits->week_resets_ms, 1766000000000);
}

TEST_F(StreamTest, SubAgentsTaskListsErrorsAndARejectedLimit) {
    StreamState turn = state(true);
    // The list is sent again after the TaskCreate result, which is where the number 7 first shows;
    // TaskUpdate then names its task by it. Until an update gives an active form, the subject
    // stands in for it. The helper's Read carries the Task call's id as its parent. Calls overlap
    // here, so each duration belongs to its own id: toolu_u1 starts before the Read, ends after it
    // and takes 40 ms.
    std::vector<std::string> expected = {
        "thinking msg_02A:m1 [Two things to track.]",
        "text msg_02A:m2 [I'll plan this out.]",
        "tool toolu_c1 TaskCreate 1 [] parent=[] desc=[Look at every step] cmd=[{\"subject\":\"Audit the checkout "
        "flow\"}] out=[] cut=false ms=0",
        "todos (Audit the checkout flow|pending|Audit the checkout flow)",
        "tool toolu_c1 TaskCreate 2 [] parent=[] desc=[Look at every step] cmd=[] out=[Task #7 created successfully: "
        "Audit the checkout flow] cut=false ms=10",
        "todos (Audit the checkout flow|pending|Audit the checkout flow)",
        "text msg_02A:m3 [Starting a helper.]",
        "tool toolu_t1 Task 1 [] parent=[] desc=[Review checkout] cmd=[{\"prompt\":\"Review the checkout code\\nand "
        "report problems.\",\"subagent_type\":\"general-purpose\"}] out=[] cut=false ms=0",
        "tool toolu_u1 TaskUpdate 1 [] parent=[] desc=[] cmd=[{\"activeForm\":\"Auditing the checkout "
        "flow\",\"status\":\"in_progress\",\"taskId\":7}] out=[] cut=false ms=0",
        "todos (Audit the checkout flow|in_progress|Auditing the checkout flow)",
        "tool toolu_r1 Read 1 [~/shop/src/cart.ts] parent=[toolu_t1] desc=[~/shop/src/cart.ts] "
        "cmd=[{\"file_path\":\"/home/ann/shop/src/cart.ts\"}] out=[] cut=false ms=0",
        "tool toolu_r1 Read 2 [~/shop/src/cart.ts] parent=[toolu_t1] desc=[~/shop/src/cart.ts] cmd=[] out=[export "
        "const cart = [];] cut=false ms=10",
        "tool toolu_u1 TaskUpdate 2 [] parent=[] desc=[] cmd=[] out=[Updated task #7 status] cut=false ms=40",
        "tool toolu_t1 Task 2 [] parent=[] desc=[Review checkout] cmd=[] out=[The checkout misses a stock check.] "
        "cut=false ms=40",
    };
    EXPECT_EQ(replay(turn, m_clock, fixture("stream_turn_agents.jsonl")), expected);

    EXPECT_EQ(turn.context_tokens, 12 + 1000);  // the sub-agent's usage never counts
    EXPECT_EQ(turn.error_text, "API Error: 529 Overloaded overloaded\nOverloaded\n\n");
    ASSERT_TRUE(turn.result);
    EXPECT_TRUE(turn.result->is_error);  // by its subtype
    // The largest value a signed 32-bit count can hold.
    EXPECT_EQ(turn.result->usage.num_turns(), 2147483647);
    EXPECT_DOUBLE_EQ(turn.result->usage.total_cost_usd(), 1.0);
    EXPECT_EQ(turn.result->usage.model(), "claude-opus-4-1");
    EXPECT_EQ(turn.result->usage.context_window(), 0u);
    // This time is in seconds, while the limits below hold the same moment in milliseconds:
    // 1765900000 becomes 1765900000000.
    EXPECT_EQ(turn.rejected_until, 1765900000);
    // The five-hour window has no figures here (-1 percent, reset 0), and the week's stands at 100
    // percent.
    claude_stream::RateLimits windows{-1, 0, 100, 1765900000000};
    EXPECT_EQ(claude_stream::known_limits()->limits, windows);

    // The sub-agent finished by its tool result and is reported once, completed.
    ASSERT_EQ(turn.tasks.changed.size(), 2u);
    EXPECT_EQ(turn.tasks.changed[0].status(), 1);
    EXPECT_EQ(turn.tasks.changed[1].id(), "toolu_t1");
    EXPECT_EQ(turn.tasks.changed[1].status(), 2);
    // Just the first line of the prompt, which goes on after a line break with "and report
    // problems."
    EXPECT_EQ(turn.tasks.changed[1].command(), "Review the checkout code");
    EXPECT_EQ(turn.tasks.changed[1].elapsed_ms(), 40u);
}

}  // namespace
