/*
 * Folds transcript lines one after another into a summary and, when wanted, a list of events, and
 * checks both. Lines are made by two builders or written out, and a Session carries the state from
 * line to line, which is what lets a tool result find its call and a repeated record be noticed.
 * Several tests fold without a list, since a summary alone must keep less. The last test asks the
 * filter that judges a line by its text, without folding it.
 */
#include "claude/sessions/claude_sessions_events.hpp"
#include "claude/sessions/claude_sessions_read.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <malloc.h>

#include "support/heap_use.hpp"

namespace {

using namespace claude_sessions_events;
using claude_sessions_records::SessionSummary;

const char* const t0 = "2025-01-02T03:04:05.000Z";
// The same moment as t0 in milliseconds since 1970; the two must be changed together. t1 lies 2500
// ms later.
const uint64_t t0_ms = 1735787045000;
const char* const t1 = "2025-01-02T03:04:07.500Z";

// content is inserted as raw JSON, so a plain text must bring its own quotes. extra lands behind
// the message, inside the record, and must begin with a comma. Doubled braces are how fmt writes a
// single one.
std::string user(const std::string& uuid, const std::string& content, const std::string& extra = "",
                 const char* time = t0) {
    return fmt::format(
        R"({{"type":"user","uuid":"{}","timestamp":"{}","cwd":"/w","message":{{"role":"user","content":{}}}{}}})", uuid,
        time, content, extra);
}

std::string assistant(const std::string& uuid, const std::string& content, const std::string& extra = "") {
    return fmt::format(
        R"({{"type":"assistant","uuid":"{}","timestamp":"{}","message":{{"model":"claude-opus","content":{},"stop_reason":"end_turn","usage":{{"input_tokens":3,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}}}}{}}})",
        uuid, t0, content, extra);
}

// A session being read: one summary and, when collecting, one event list, line after line.
struct Session {
    SessionSummary summary;
    std::vector<TranscriptEvent> events;
    // When false, folding gets a null list and fills the summary alone.
    bool collect = true;
    std::string home = "/Users/a";

    // The line is handed over with its newline. The same list is passed each time, which a result
    // needs in order to reach the event of its call.
    void fold(const std::string& line) {
        claude_sessions_read::fold_line(line + "\n", home, summary, collect ? &events : nullptr);
    }
};

TEST(TranscriptEvents, PromptEvent) {
    Session s;
    s.fold(user("U", R"("hello there")"));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].id, "U");
    EXPECT_EQ(s.events[0].kind, 1u);
    EXPECT_EQ(s.events[0].text, "hello there");
    EXPECT_EQ(s.events[0].time_ms, t0_ms);
    EXPECT_EQ(s.summary.message_count, 1u);
    EXPECT_EQ(s.summary.first_prompt, "hello there");
    EXPECT_EQ(s.summary.cwd, "/w");
}

// Text parts become one event under the record's own uuid, joined by a blank line, and the tool
// call follows as U#1. The home directory is shortened to ~ in the label and text, while
// tool_command keeps the full path.
TEST(TranscriptEvents, ReplyWithToolCallAndItsLaterResult) {
    Session s;
    s.fold(assistant("U", R"([{"type":"text","text":"A"},{"type":"text","text":"B"},)"
                          R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/Users/a/x.rs"}}])"));
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].id, "U");
    EXPECT_EQ(s.events[0].kind, 2u);
    EXPECT_EQ(s.events[0].text, "A\n\nB");
    EXPECT_EQ(s.events[1].id, "U#1");
    EXPECT_EQ(s.events[1].kind, 3u);
    EXPECT_EQ(s.events[1].tool_name, "Read");
    EXPECT_EQ(s.events[1].text, "Read ~/x.rs");
    EXPECT_EQ(s.events[1].tool_label, "~/x.rs");
    EXPECT_EQ(s.events[1].tool_command, R"({"file_path":"/Users/a/x.rs"})");
    EXPECT_EQ(s.summary.model, "claude-opus");
    // All three input counts of the builder are added: 3 + 100 + 20.
    EXPECT_EQ(s.summary.context_tokens, 123u);
    EXPECT_EQ(s.summary.message_count, 1u);

    // The result makes no event of its own but completes the call's: its output, its error flag
    // and the 2500 ms between t0 and t1.
    s.fold(user("R", R"([{"type":"tool_result","tool_use_id":"t1","content":"fn main","is_error":true}])", "", t1));
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[1].tool_output, "fn main");
    EXPECT_EQ(s.events[1].duration_ms, 2500u);
    EXPECT_TRUE(s.events[1].tool_error);
    // An answered call is forgotten, so the summary holds only calls still waiting for their
    // result.
    EXPECT_TRUE(s.summary.tool_calls.empty());
}

TEST(TranscriptEvents, WithoutAListToolCallsAreNotKeptAndResultsAreDropped) {
    Session s;
    s.collect = false;
    s.fold(assistant("U", R"([{"type":"text","text":"A"},{"type":"tool_use","id":"t1","name":"Read","input":{}}])"));
    s.fold(user("R", R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])"));
    // The reply counts as a message, the tool result does not.
    EXPECT_EQ(s.summary.message_count, 1u);
    EXPECT_TRUE(s.summary.tool_calls.empty());
}

// The summary outlives one list and may be continued with another. A waiting call must be tied to
// its own list, because its position alone would point to a stranger's event in the next one.
TEST(TranscriptEvents, AResultOnlyUpdatesTheListItsCallWasFoldedInto) {
    Session s;
    s.fold(assistant("U", R"([{"type":"tool_use","id":"t1","name":"Read","input":{}}])"));
    // A later read continues the summary with a fresh list that holds something else at that index.
    std::vector<TranscriptEvent> other;
    // The prompt takes index 0, just where the call stood in the first list.
    claude_sessions_read::fold_line(user("P", R"("unrelated")") + "\n", s.home, s.summary, &other);
    claude_sessions_read::fold_line(user("R", R"([{"type":"tool_result","tool_use_id":"t1","content":"x"}])") + "\n",
                                    s.home, s.summary, &other);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].tool_output, "");
    EXPECT_EQ(s.events[0].tool_output, "");
}

TEST(TranscriptEvents, ARecordReadTwiceCountsOnce) {
    Session s;
    std::string line = assistant("U", R"([{"type":"text","text":"reply"}])", R"(,"cwd":"/first")");
    s.fold(line);
    // Emptied to show that the second reading still refreshes the summary's model, though it adds
    // neither an event nor a message.
    s.summary.model.clear();
    s.fold(line);
    EXPECT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.summary.message_count, 1u);
    EXPECT_EQ(s.summary.model, "claude-opus");
}

// Uuids in their usual form and any other text are each told apart exactly as texts: case counts.
TEST(TranscriptEvents, RecordIdsOfEveryFormCountOnce) {
    Session s;
    // A usual uuid, its upper-case twin, one that is a digit short, one with an underscore for a
    // dash, one ending in a letter that is no hex digit, and a plain text. Any shortcut for the
    // usual form must keep all six apart.
    const std::vector<std::string> ids = {"0b8f5a52-7c1e-4d43-9d6a-000000000001", "0B8F5A52-7C1E-4D43-9D6A-000000000001",
                                          "0b8f5a52-7c1e-4d43-9d6a-00000000000", "0b8f5a52_7c1e-4d43-9d6a-000000000001",
                                          "0b8f5a52-7c1e-4d43-9d6a-00000000000g", "U"};
    for (int round = 0; round < 2; ++round)
        for (const auto& id : ids) s.fold(user(id, R"("hello")"));
    EXPECT_EQ(s.events.size(), ids.size());
    EXPECT_EQ(s.summary.message_count, ids.size());
    EXPECT_EQ(s.summary.seen_uuids.size(), ids.size());
    for (const auto& id : ids) EXPECT_TRUE(s.summary.seen_uuids.contains(id)) << id;
    EXPECT_FALSE(s.summary.seen_uuids.contains("0b8f5a52-7c1e-4d43-9d6a-000000000002"));
}

// A cached summary lives as long as its transcript and keeps every folded record's uuid: a long session's
// thousands of records must cost it little each. The cost is what the allocator holds for them.
TEST(TranscriptEvents, AFoldedRecordCostsTheSummaryLittle) {
    constexpr int records = 20000;
    std::vector<std::string> lines;
    // The lines are built before the first measurement, so their memory is in both readings and
    // cancels out. n * 7919 makes the uuids distinct.
    for (int n = 0; n < records; ++n)
        lines.push_back(user(fmt::format("7c1e0b8f-5a52-4d43-9d6a-{:012x}", n * 7919), R"("hi")"));
    Session s;
    s.collect = false;
    ::malloc_trim(0);
    const size_t before = test_support::heap_in_use();
    for (const auto& line : lines) s.fold(line);
    const size_t after = test_support::heap_in_use();
    ASSERT_EQ(s.summary.message_count, static_cast<uint32_t>(records));
    // Taken as doubles because the heap sizes are unsigned and a shrinking heap would wrap.
    // Together the records may cost 64 * 20000 = 1,280,000 bytes.
    EXPECT_LT((static_cast<double>(after) - static_cast<double>(before)) / records, 64.0);
}

// A prompt typed while a reply is running comes first as an attachment and then again as a user
// record. The second has another uuid, so it must be recognised by its text; the different prompt
// after it is shown as usual.
TEST(TranscriptEvents, QueuedPromptShownOnce) {
    Session s;
    std::string queued =
        R"({"type":"attachment","uuid":"Q","timestamp":"2025-01-02T03:04:05Z","attachment":)"
        R"({"type":"queued_command","prompt":"do it","commandMode":"prompt","origin":{"kind":"human"}}})";
    s.fold(queued);
    s.fold(user("U1", R"("do it")"));
    s.fold(user("U2", R"("next")"));
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].id, "Q");
    EXPECT_EQ(s.events[0].text, "do it");
    EXPECT_EQ(s.events[1].text, "next");
    EXPECT_EQ(s.summary.message_count, 2u);
}

TEST(TranscriptEvents, RecordsThatMakeNoEvents) {
    struct Case {
        const char* name;
        // The synthetic row swaps the model name inside a finished line; 11 is the length of
        // claude-opus.
        std::string line;
    } cases[] = {
        {"synthetic reply", assistant("S", R"("placeholder")")
                                .replace(assistant("S", R"("placeholder")").find("claude-opus"), 11, "<synthetic>")},
        {"sidechain user", user("S", R"("x")", R"(,"isSidechain":true)")},
        {"sidechain reply", assistant("S", R"("x")", R"(,"isSidechain":true)")},
        {"meta user", user("S", R"("x")", R"(,"isMeta":true)")},
        {"system prompt source", user("S", R"("x")", R"(,"promptSource":"system")")},
        {"no uuid", R"({"type":"user","cwd":"/w","message":{"content":"x"}})"},
        {"unreadable record", user("S", R"("x")", R"(,"isMeta":"true")")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.fold(c.line);
        EXPECT_TRUE(s.events.empty());
        EXPECT_EQ(s.summary.message_count, 0u);
    }
    Session synthetic;
    synthetic.fold(R"({"type":"assistant","uuid":"S","message":{"model":"<synthetic>","content":"x","usage":{}}})");
    EXPECT_EQ(synthetic.summary.model, "");
    // The exception to the rule above: a synthetic reply flagged as an API error is shown, and its
    // model name is taken over.
    Session api_error;
    api_error.fold(
        R"({"type":"assistant","uuid":"S","isApiErrorMessage":true,"message":{"model":"<synthetic>","content":[{"type":"text","text":"limit"}],"usage":{}}})");
    EXPECT_EQ(api_error.events.size(), 1u);
    EXPECT_EQ(api_error.summary.model, "<synthetic>");
    // Without a uuid a record makes no event, yet its working directory still reaches the summary.
    Session no_uuid;
    no_uuid.fold(R"({"type":"user","cwd":"/w","message":{"content":"x"}})");
    EXPECT_EQ(no_uuid.summary.cwd, "/w");
}

// The image id is the record's uuid, a dot and the image's index. The record states no size, so 1
// by 2 must come from the head of the data itself. The message counts although first_prompt stays
// empty.
TEST(TranscriptEvents, AnImageOnlyPromptIsStillAPrompt) {
    Session s;
    s.fold(user("U",
                R"([{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lGODlhAQACAA=="}}])"));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].kind, 1u);
    EXPECT_EQ(s.events[0].text, "");
    ASSERT_EQ(s.events[0].images.size(), 1u);
    EXPECT_EQ(s.events[0].images[0].id, "U.0");
    EXPECT_EQ(s.events[0].images[0].media_type, "image/gif");
    EXPECT_EQ(s.events[0].images[0].width, 1u);
    EXPECT_EQ(s.events[0].images[0].height, 2u);
    EXPECT_EQ(s.summary.message_count, 1u);
    EXPECT_EQ(s.summary.first_prompt, "");
}

// A server name known to the lookup replaces the middle part of the tool's name, an unknown one
// stays as written, and a call without a name is shown as Tool. The same lookup names the session
// a message is sent to.
TEST(TranscriptEvents, ToolNamesAndMcpDisplayNames) {
    set_desktop_name_lookup([](std::string_view, std::string_view key) -> std::optional<std::string> {
        if (key == "srv") return "Drive";
        if (key == "peer-session") return "Other chat";
        return std::nullopt;
    });
    Session s;
    s.fold(assistant("U", R"([{"type":"tool_use","id":"a","name":"mcp__srv__list","input":{"z":"first","a":"second"}},)"
                          R"({"type":"tool_use","id":"b","name":"mcp__unknown__get","input":{}},)"
                          R"({"type":"tool_use","id":"c","input":{}},)"
                          R"({"type":"tool_use","id":"d","name":"SendMessage","input":{"to":"peer-session"}}])"));
    // The lookup is shared by the whole process, so it is removed before the first assertion that
    // could leave the test early.
    set_desktop_name_lookup(nullptr);
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_EQ(s.events[0].tool_name, "mcp__Drive__list");
    // The label takes the first string of the input as written, z, and not the first in sorted
    // order.
    EXPECT_EQ(s.events[0].text, "mcp__Drive__list first");
    EXPECT_EQ(s.events[1].tool_name, "mcp__unknown__get");
    EXPECT_EQ(s.events[2].tool_name, "Tool");
    EXPECT_EQ(s.events[3].text, "SendMessage Other chat");
}

// Each of these user records becomes a tool-like event and none a prompt, so the message count and
// first prompt stay untouched. For the peer message the name on the tag, alpha, goes before the x
// in origin.
TEST(TranscriptEvents, OriginEvents) {
    Session s;
    s.fold(user("C", R"("The conversation so far")", R"(,"isCompactSummary":true)"));
    s.fold(user("P", R"("<cross-session-message from-name=\"alpha\">hi</cross-session-message>")",
                R"(,"origin":{"kind":"peer","name":"x"})"));
    s.fold(user("T",
                R"("<task-notification><status>failed</status><summary>Build broke</summary></task-notification>")",
                R"(,"origin":{"kind":"task-notification"})"));
    s.fold(user("I", R"([{"type":"text","text":"[Request interrupted by user for tool use]"}])"));
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_EQ(s.events[0].tool_name, "murmurly_compact");
    EXPECT_EQ(s.events[1].tool_name, "murmurly_received");
    EXPECT_EQ(s.events[1].tool_label, "alpha");
    EXPECT_EQ(s.events[2].tool_name, "murmurly_task");
    EXPECT_TRUE(s.events[2].tool_error);
    EXPECT_EQ(s.events[3].tool_name, "murmurly_interrupted");
    EXPECT_EQ(s.summary.message_count, 0u);
    EXPECT_EQ(s.summary.first_prompt, "");

    Session quiet;
    quiet.collect = false;
    quiet.fold(user("C", R"("The conversation so far")", R"(,"isCompactSummary":true)"));
    // With no list to fill, such a record is not even remembered by its uuid.
    EXPECT_EQ(quiet.summary.seen_uuids.size(), 0u);
}

// Runs of spaces and line breaks in titles shrink to one space, and a blank summary stays empty. A
// command such as /clear is shown as an event but passed over for the first prompt, which comes
// from the next message in its masked form.
TEST(TranscriptEvents, TitlesAndPromptsAreCleanedAndMasked) {
    Session s;
    s.fold(R"({"type":"custom-title","customTitle":"  My   title "})");
    s.fold(R"({"type":"ai-title","aiTitle":"AI\ntitle"})");
    s.fold(R"({"type":"summary","summary":"   "})");
    s.fold(user("U", R"("<command-name>/clear</command-name>")"));
    s.fold(user("V", R"("use Bearer secret123 please")"));
    EXPECT_EQ(s.summary.custom_title, "My title");
    EXPECT_EQ(s.summary.ai_title, "AI title");
    EXPECT_EQ(s.summary.summary, "");
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].text, "/clear");
    EXPECT_EQ(s.events[1].text, "use Bearer \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 please");
    EXPECT_EQ(s.summary.first_prompt, s.events[1].text);
}

// The answer depends on the reader as well as the line: a tool result or a reply of tool calls
// alone matters only when events are collected, and a working directory only while none is known.
// A customTitle key buried in a line of over 70,000 bytes does not make it matter.
TEST(TranscriptEvents, TheFilterDropsWhatCannotMatter) {
    struct Case {
        const char* name;
        std::string line;
        bool collecting;
        bool cwd_unknown;
        // False lets a reader skip the line without parsing it; true promises no more than that it
        // may be of use.
        bool matters;
    } cases[] = {
        {"cwd while unknown", R"({"cwd":"/x"})", false, true, true},
        {"cwd once known", R"({"cwd":"/x"})", false, false, false},
        {"title", R"({"type":"custom-title","customTitle":"t"})", false, false, true},
        {"title key in a huge line", R"({"x":")" + std::string(70000, 'a') + R"(","customTitle":"t"})", false, false,
         false},
        {"tool result for a summary", R"({"type":"user","message":{"content":[{"tool_use_id":"t"}]}})", false, false,
         false},
        {"tool result when collecting", R"({"type":"user","message":{"content":[{"tool_use_id":"t"}]}})", true, false,
         true},
        {"tool-only reply for a summary", R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})", false,
         false, false},
        {"tool-only reply when collecting", R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})", true,
         false, true},
        {"empty thinking", R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":""}]}})", false,
         false, false},
        {"queued human prompt", R"({"attachment":{"type":"queued_command","origin":{"kind":"human"}}})", false, false,
         true},
        {"queued notification when collecting",
         R"({"attachment":{"type":"queued_command","commandMode":"task-notification"}})", true, false, true},
        {"progress record", R"({"type":"progress","data":{}})", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_may_matter(c.line, c.collecting, c.cwd_unknown), c.matters);
    }
}

}  // namespace
