/*
 * Replays hand-written JSON lines through claude_stream::apply_stream_line and checks both the
 * entries it returns and what it leaves in StreamState. The state carries message ids, block
 * counts, started tools and token counters from one line to the next, so the order of lines within
 * a test is part of its input. The plain tests need nothing but a fresh StreamState. The tests on
 * StreamResultTest also touch the known limits, the host state and the link's changed flag, which
 * outlive a StreamState and are therefore put back by the fixture.
 */
#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_stream.hpp"
#include "claude/runs/claude_stream_partial.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using claude_stream::StreamState;

// Runs the lines in order against the one state, so a later line sees the message id, counters and
// tools that earlier lines set. The entries come back as one flat list, without a mark of which
// line gave which.
std::vector<claude_stream::Entry> apply_all(StreamState& state, const std::vector<std::string>& lines) {
    std::vector<claude_stream::Entry> entries;
    for (const auto& line : lines)
        for (auto& entry : claude_stream::apply_stream_line(state, line)) entries.push_back(std::move(entry));
    return entries;
}

// The extra members are pasted in raw before "delta", so they must be empty or end with a comma.
// The text is not escaped either and has to be valid inside a JSON string as it stands. Doubled
// braces are fmt's escape for single ones.
std::string delta(std::string_view text, std::string_view extra = R"("index":1,)") {
    return fmt::format(
        R"({{"type":"stream_event","event":{{"type":"content_block_delta",{}"delta":{{"type":"text_delta","text":"{}"}}}}}})",
        extra, text);
}

TEST(StreamLines, LinesThatGiveNothingLeaveTheStateAsItWas) {
    struct Case {
        std::string name;
        std::string line;
    };
    // Several cases are close to lines that do work. The sub-agent event is a message_start that
    // would set message_id to "m9" if it had no parent_tool_use_id, and the tool use has a name
    // and input but lacks the id under which it would be stored.
    const std::vector<Case> cases = {
        {"not JSON", R"({"type":"assistant","message":)"},
        {"not an object", R"(["assistant"])"},
        {"type is a number", R"({"type":7,"message":{"content":[{"type":"text","text":"x"}]}})"},
        {"unknown type", R"({"type":"keep_alive"})"},
        {"sub-agent stream event",
         R"({"type":"stream_event","parent_tool_use_id":"toolu_9","event":{"type":"message_start","message":{"id":"m9"}}})"},
        {"empty delta text", delta("")},
        {"other delta type",
         R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})"},
        {"user content not an array", R"({"type":"user","message":{"content":"hello"}})"},
        {"result of a never started tool",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_x","content":"ok"}]}})"},
        {"tool use without an id",
         R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","name":"Read","input":{}}]}})"},
        {"message without content", R"({"type":"assistant","message":{"id":"m1"}})"},
        {"system line of another subtype", R"({"type":"system","subtype":"compact_boundary","task_id":""})"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        StreamState state("/home/ann", true);
        // Starts above zero so that a line which wrongly resets the counter is noticed as well as
        // one that raises it.
        state.output_tokens_current = 4;
        EXPECT_TRUE(claude_stream::apply_stream_line(state, each.line).empty());
        EXPECT_EQ(state.output_tokens_current, 4);
        EXPECT_EQ(state.message_id, "");
        EXPECT_TRUE(state.tools.empty());
        EXPECT_TRUE(state.block_counts.empty());
        EXPECT_FALSE(state.result);
        EXPECT_FALSE(state.init_seen);
    }
}

// A key is the current message id, a colon and the block index. Before a message_start the id is
// empty, which gives ":1". A missing index and the negative index -2 both become 0, and once
// message_start has set "msg_7", index 3 gives "msg_7:3".
TEST(StreamLines, DeltasTakeTheMessageAndIndexAsKey) {
    StreamState state("/home/ann", false);
    auto entries =
        apply_all(state, {delta("a"), delta("b", ""), delta("c", R"("index":-2,)"),
                          R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_7"}}})",
                          delta("d", R"("index":3,)")});
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry.text().key());
    EXPECT_EQ(keys, (std::vector<std::string>{":1", ":0", ":0", "msg_7:3"}));
}

TEST(StreamLines, LongTextsArePiecesOfAtMost16KiBOnCharacterBoundaries) {
    // Returns the byte sizes of the pieces and checks on the way that they keep the key passed in,
    // so a split text still belongs to one block.
    auto sizes = [](const std::vector<claude_proto::AgentTurnEvent>& pieces) {
        std::vector<size_t> out;
        for (const auto& piece : pieces) {
            EXPECT_EQ(piece.text().key(), "k");
            out.push_back(piece.text().text().size());
        }
        return out;
    };
    // 40000 bytes are two full pieces of 16384, together 32768, and a rest of 7232.
    EXPECT_EQ(sizes(claude_stream_partial::text_pieces("k", std::string(40000, 'a'), false)),
              (std::vector<size_t>{16384, 16384, 7232}));
    // The three-byte euro sign starts at offset 16383, so a cut at 16384 would fall inside it. The
    // first piece therefore stops one byte short, and the second holds the sign and the "z", 3 + 1
    // = 4 bytes.
    std::string euro = std::string(16383, 'a') + "\xE2\x82\xAC" + "z";
    EXPECT_EQ(sizes(claude_stream_partial::text_pieces("k", euro, false)), (std::vector<size_t>{16383, 4}));
    EXPECT_TRUE(claude_stream_partial::text_pieces("k", "", true).empty());

    // A huge delta straight from a line.
    StreamState state("/home/ann", false);
    // 100000 bytes make six full pieces, 98304 bytes, and a seventh with the remaining 1696.
    auto entries = claude_stream::apply_stream_line(state, delta(std::string(100000, 'q')));
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries.back().text().text().size(), 100000u - 6 * 16384);
}

// Keys of whole blocks are the message id, ":m" and a count from 1 that thinking and text share
// and that goes on over lines with the same id, hence m1:m1 to m1:m3. The image gives no entry.
// For m2 a message_start came first, so its text is not given a second time, while its tool call
// still is. The id t1 is then known, and its repeat under m3 gives nothing.
TEST(StreamLines, BlocksOfAssistantLinesCountPerMessageUnlessStreamed) {
    StreamState state("/home/ann", false);
    auto entries = apply_all(
        state,
        {
            R"({"type":"assistant","message":{"id":"m1","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"one"}]}})",
            R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"two"},{"type":"image","source":{}}]}})",
            R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m2"}}})",
            R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"streamed"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/home/ann/a"}}]}})",
            R"({"type":"assistant","message":{"id":"m3","content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]}})",
        });
    std::vector<std::string> seen;
    for (const auto& entry : entries)
        seen.push_back(entry.has_thinking() ? "thinking " + entry.thinking().key()
                       : entry.has_text()   ? "text " + entry.text().key()
                                            : "tool " + entry.tool().id());
    EXPECT_EQ(seen, (std::vector<std::string>{"thinking m1:m1", "text m1:m2", "text m1:m3", "tool t1"}));
}

TEST(StreamLines, ToolResultsStatusDetailsAndParents) {
    // With details off, a tool entry still reports its status, but the command and the result text
    // stay empty. The result is not marked as cut either, since that mark stands for length and
    // not for withheld text.
    StreamState off("/home/ann", false);
    auto entries = apply_all(
        off,
        {
            R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"cat ~/.ssh/config"}}]}})",
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"Host x","is_error":true},{"type":"tool_result","tool_use_id":"b1","content":"again","is_error":"true"}]}})",
        });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].tool().command(), "");  // no details: no command
    EXPECT_EQ(entries[1].tool().status(), 3);
    EXPECT_EQ(entries[1].tool().result(), "");
    EXPECT_FALSE(entries[1].tool().result_cut());
    EXPECT_EQ(entries[2].tool().status(), 2);  // is_error as a string is not true

    StreamState on("/home/ann", true);
    entries = apply_all(
        on,
        {
            R"({"type":"assistant","parent_tool_use_id":"task_1","message":{"id":"m1","content":[{"type":"tool_use","id":"g1","name":"Grep","input":{"pattern":"TODO"}}]}})",
            R"({"type":"user","parent_tool_use_id":"","message":{"content":[{"type":"tool_result","tool_use_id":"g1","content":")" +
                std::string(9000, 'x') + R"("}]}})",
        });
    ASSERT_EQ(entries.size(), 2u);
    // The parent comes from the line that started the tool. The empty parent_tool_use_id on the
    // result line does not clear it.
    EXPECT_EQ(entries[1].tool().parent(), "task_1");
    // 9000 bytes exceed the limit of 8192, so the text is shortened and result_cut is set.
    EXPECT_EQ(entries[1].tool().result().size(), 8192u);
    EXPECT_TRUE(entries[1].tool().result_cut());
    EXPECT_TRUE(on.tasks.task_map.empty());  // sub-agent calls start no task hooks
}

// An error line adds its text, a space, the error name and a newline to error_text, and gives no
// entry. The second line has neither text nor name, which leaves " \n".
TEST(StreamLines, ApiErrorsAndTokenCounters) {
    StreamState state("/home/ann", false);
    auto entries = apply_all(
        state, {
                   R"({"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"T"}]}})",
                   R"({"type":"assistant","is_api_error_message":true,"message":{"content":[]}})",
                   R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"a"}}})",
                   R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":10}}})",
                   R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"b"}}})",
                   R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":7}}})",
                   R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":2.5}}})",
               });
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(state.error_text, "T rate_limit\n \n");
    // The 10 tokens of message "a" must survive the start of "b", which adds 7. The fractional 2.5
    // is ignored; had it replaced the 7, the sum would be lower.
    EXPECT_EQ(state.output_tokens_done + state.output_tokens_current, 17);
}

// Resets the shared state before and after a test, so that neither earlier nor later tests in the
// process see its limits. The temp home is a member, so it exists before the constructor body runs
// and is still there during the destructor's reset.
class StreamResultTest : public ::testing::Test {
protected:
    StreamResultTest() { reset(); }
    ~StreamResultTest() override { reset(); }
    void reset() {
        claude_stream::known_limits()->limits = claude_stream::RateLimits{};
        {
            auto host = claude_host_state::host_state_lock();
            host->kept = claude_host_state::Kept{};
            // Saves of the host state go to this path, which keeps them inside the temp home and
            // lets a test read the file back.
            host->file_path = m_home.path() / "claude.json";
        }
        claude_link_state::state_changed().store(false);
    }
    test_support::TempHome m_home;
};

TEST_F(StreamResultTest, ResultLines) {
    struct Case {
        std::string name;
        std::string init_model;
        std::string members;
        int32_t num_turns;
        std::string model;
        uint64_t window;
        bool is_error;
        std::string error_text;
    };
    // Turn counts are clamped to 0 and the 32-bit maximum, and a fraction counts as 0. A model
    // from init wins even when modelUsage lacks it, and its window is then 0. In the tie, "b" wins
    // although it is written first, so the last key is meant in sorted order. "error_max_turns"
    // makes an error despite is_error being false, while "erro" does not. Result text reaches
    // error_text just for errors, and the number 3 in the errors list leaves an empty line.
    const std::vector<Case> cases = {
        {"turns past 32 bits", "", R"("num_turns":5000000000)", 2147483647, "", 0, false, ""},
        {"negative turns", "", R"("num_turns":-3)", 0, "", 0, false, ""},
        {"fractional turns", "", R"("num_turns":2.5)", 0, "", 0, false, ""},
        {"init model not in modelUsage", "opus", R"("modelUsage":{"sonnet":{"outputTokens":9,"contextWindow":5}})", 0,
         "opus", 0, false, ""},
        {"tie goes to the last key", "",
         R"("modelUsage":{"b":{"outputTokens":100,"contextWindow":2},"a":{"outputTokens":100,"contextWindow":1}})", 0,
         "b", 2, false, ""},
        {"error subtype", "", R"("subtype":"error_max_turns","is_error":false,"result":"x")", 0, "", 0, true, "x"},
        {"short subtype", "", R"("subtype":"erro","result":"x")", 0, "", 0, false, ""},
        {"errors list", "", R"("errors":["a",3],"is_error":true,"result":"x")", 0, "", 0, true, "a\n\nx"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        StreamState state("/home/ann", false);
        state.model = each.init_model;
        claude_stream::apply_stream_line(state, fmt::format(R"({{"type":"result",{}}})", each.members));
        // Must stop the test here, because the checks below dereference the result.
        ASSERT_TRUE(state.result);
        EXPECT_EQ(state.result->usage.num_turns(), each.num_turns);
        EXPECT_EQ(state.result->usage.model(), each.model);
        EXPECT_EQ(state.result->usage.context_window(), each.window);
        EXPECT_EQ(state.result->is_error, each.is_error);
        EXPECT_EQ(state.error_text, each.error_text);
    }
}

// The expected values are percent and reset time of the five-hour window, then the same for the
// seven-day one. Percent is rounded, 12.3 to 12 and 12.5 to 13, and clamped to 0 and 100. Reset
// times go from seconds to milliseconds, 10 to 10000, and a missing or non-numeric one is 0. A
// window without a usable value stays at -1.
TEST_F(StreamResultTest, UsageWindows) {
    struct Case {
        std::string name;
        std::string info;
        claude_stream::RateLimits expected;
    };
    const std::vector<Case> cases = {
        {"0.123", R"({"unifiedWindows":{"five_hour":{"utilization":0.123,"resetsAt":10}}})", {12, 10000, -1, 0}},
        {"0.125", R"({"unifiedWindows":{"five_hour":{"utilization":0.125}}})", {13, 0, -1, 0}},
        {"1.7", R"({"unifiedWindows":{"seven_day":{"utilization":1.7,"resetsAt":"soon"}}})", {-1, 0, 100, 0}},
        {"-0.2", R"({"unifiedWindows":{"seven_day":{"utilization":-0.2,"resetsAt":3}}})", {-1, 0, 0, 3000}},
        {"by its type", R"({"rateLimitType":"five_hour","utilization":1,"resetsAt":2000})", {100, 2000000, -1, 0}},
        {"no usable window", R"({"rateLimitType":"five_hour","utilization":"high"})", {-1, 0, -1, 0}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The limits live outside StreamState, so without this a window set by one case would
        // still be there in the next.
        reset();
        StreamState state("/home/ann", false);
        claude_stream::apply_stream_line(
            state, fmt::format(R"({{"type":"rate_limit_event","rate_limit_info":{}}})", each.info));
        EXPECT_EQ(claude_stream::known_limits()->limits, each.expected);
        EXPECT_EQ(state.rejected_until, 0);
    }
}

TEST_F(StreamResultTest, AWindowKeepsTheOtherAndTheSameEventReportsOnce) {
    {
        // The lock ends with this block, before the limits are filled from the same host state
        // below.
        auto host = claude_host_state::host_state_lock();
        host->kept.limits = claude_host_state::UsageLimits{50, 1000, 60, 2000};
    }
    // reset() does not touch this flag, so the test has to clear it itself for the kept values to
    // be picked up.
    claude_stream::known_limits()->initialised = false;  // filled again from the host state
    StreamState state("/home/ann", false);
    std::string line =
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":2000,"unifiedWindows":{"five_hour":{"utilization":0.5,"resetsAt":7}}}})";
    claude_stream::apply_stream_line(state, line);
    // 0.5 is the 50 percent already kept, so the change is the reset time, 1000 to 7000. The
    // seven-day pair 60 and 2000 is not in the event and must stay.
    EXPECT_EQ(claude_stream::known_limits()->limits, (claude_stream::RateLimits{50, 7000, 60, 2000}));
    EXPECT_EQ(state.rejected_until, 2000);
    // exchange reads the flag and clears it in one step, so the check after the second event
    // starts from false. Removing the file further down serves the same end: a second save would
    // create it again.
    EXPECT_TRUE(claude_link_state::state_changed().exchange(false));
    auto saved = claude_host_state::read_kept(test_support::read_file(m_home.path() / "claude.json"));
    ASSERT_TRUE(saved && saved->limits);
    EXPECT_EQ(saved->limits->five_hour_resets_ms, 7000);
    std::filesystem::remove(m_home.path() / "claude.json");

    claude_stream::apply_stream_line(state, line);
    EXPECT_FALSE(claude_link_state::state_changed().load());
    EXPECT_FALSE(std::filesystem::exists(m_home.path() / "claude.json"));
}

}  // namespace
