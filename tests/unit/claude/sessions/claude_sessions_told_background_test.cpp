/*
 * These tests feed single transcript lines to the tracker, which keeps in the session summary the
 * list of commands still running in the background and the flag that says whether a turn is in
 * progress. A launch adds a task under its tool use id, the tool's result gives it a task id or
 * removes it on an error, and a later notification ends it by either id. The order matters,
 * because a notification that names a task id finds its task only after the result has supplied
 * that id.
 */
#include "claude/sessions/claude_sessions_told_background.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using claude_sessions_records::BackgroundTask;
using claude_sessions_records::SessionSummary;
using claude_sessions_told_background::track_background_tasks;

// The flag is pasted in as raw JSON, so a caller can pass false or, with its own quotes, a string.
std::string launch(const std::string& id, const char* flag = "true") {
    return fmt::format(
        R"({{"type":"assistant","timestamp":"2025-01-02T03:04:05Z","message":{{"content":[{{"type":"tool_use","id":"{}","name":"Bash","input":{{"command":"sleep 9","run_in_background":{}}}}}],"stop_reason":"tool_use"}}}})",
        id, flag);
}

// The content is raw JSON as well: a text needs its quotes, and a list of blocks is passed as an
// array.
std::string tool_result_line(const std::string& id, const std::string& content, bool error = false) {
    return fmt::format(
        R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","content":{}{}}}]}}}})", id,
        content, error ? R"(,"is_error":true)" : "");
}

TEST(BackgroundTasks, LaunchNameAndEnd) {
    SessionSummary s;
    track_background_tasks(s, launch("A"));
    ASSERT_EQ(s.background_tasks.size(), 1u);
    // The task id is still empty, and the start time is the record's timestamp in milliseconds.
    EXPECT_EQ(s.background_tasks[0], (BackgroundTask{"A", "", 1735787045000}));
    // The same launch seen again must not add a second task.
    track_background_tasks(s, launch("A"));
    EXPECT_EQ(s.background_tasks.size(), 1u);

    // The id is what stands between the marker and the comma, here bash_7.
    track_background_tasks(s, tool_result_line("A", R"("Command running in background with ID: bash_7, see logs.")"));
    EXPECT_EQ(s.background_tasks[0].task_id, "bash_7");

    // A notification naming the task, as plain content.
    track_background_tasks(
        s,
        R"({"type":"user","origin":{"kind":"task-notification"},"message":{"content":"<task-notification><task-id>bash_7</task-id><status>completed</status></task-notification>"}})");
    EXPECT_TRUE(s.background_tasks.empty());
}

TEST(BackgroundTasks, ResultsThatNameNoIdOrFail) {
    // An agent id ends at the line break, which the raw string passes on as a JSON escape. Without
    // a marker, or with a comma right behind it, no id can be taken, and the task falls back to
    // its tool use id, A. A failed result removes the task whatever its text says.
    struct Case {
        const char* name;
        std::string content;
        bool error;
        std::optional<std::string> task_id;  // none: the task is gone
    } cases[] = {
        {"agent id", R"([{"type":"text","text":"Started. agentId: ag1\nmore"}])", false, "ag1"},
        {"no marker", R"("started")", false, "A"},
        {"empty id after the marker", R"("with ID: ,x")", false, "A"},
        {"error removes", R"("failed")", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSummary s;
        track_background_tasks(s, launch("A"));
        track_background_tasks(s, tool_result_line("A", c.content, c.error));
        if (!c.task_id) {
            EXPECT_TRUE(s.background_tasks.empty());
            continue;
        }
        ASSERT_EQ(s.background_tasks.size(), 1u);
        EXPECT_EQ(s.background_tasks[0].task_id, *c.task_id);
    }
}

TEST(BackgroundTasks, NotificationsByAttachmentAndNotByBlocks) {
    SessionSummary s;
    track_background_tasks(s, launch("A"));
    track_background_tasks(s, launch("B"));
    track_background_tasks(
        s,
        R"({"type":"user","origin":{"kind":"task-notification"},"message":{"content":[{"type":"text","text":"<task-notification><tool-use-id>A</tool-use-id>"}]}})");
    // A notification whose content is a list of blocks ends nothing, although its text names A.
    // The same id in a queued command's prompt, below, removes A and leaves B.
    EXPECT_EQ(s.background_tasks.size(), 2u);
    track_background_tasks(
        s,
        R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":"task-notification","prompt":"<task-notification><tool-use-id>A</tool-use-id></task-notification>"}})");
    ASSERT_EQ(s.background_tasks.size(), 1u);
    EXPECT_EQ(s.background_tasks[0].tool_use_id, "B");
}

// A launch with the flag false or with the string "true" adds no task. The third record has
// neither a type nor a tool name, and a blank stands before its true.
TEST(BackgroundTasks, LaunchesThatDoNotCount) {
    for (const std::string& line :
         {launch("A", "false"), launch("A", R"("true")"),
          std::string(
              R"({"message":{"content":[{"type":"tool_use","id":"A","input":{"run_in_background": true}}]}})")}) {
        SCOPED_TRACE(line);
        SessionSummary s;
        track_background_tasks(s, line);
        EXPECT_TRUE(s.background_tasks.empty());
    }
}

TEST(BackgroundTasks, KeepsTheLastSixteen) {
    SessionSummary s;
    // Seventeen launches, T0 to T16, are one more than the list holds. The oldest, T0, drops out
    // and the others keep their order.
    for (int i = 0; i < 17; ++i) track_background_tasks(s, launch("T" + std::to_string(i)));
    ASSERT_EQ(s.background_tasks.size(), 16u);
    EXPECT_EQ(s.background_tasks.front().tool_use_id, "T1");
    EXPECT_EQ(s.background_tasks.back().tool_use_id, "T16");
}

TEST(BackgroundTasks, BusyFlag) {
    // Where a line decides the flag, the state before is the opposite of the one expected, so a
    // tracker that did nothing would fail. The last two cases start and end as true because their
    // lines decide nothing: one merely quotes a user type inside its content, the other repeats
    // its type key.
    struct Case {
        const char* name;
        const char* line;
        bool before;
        bool after;
    } cases[] = {
        {"reply ended", R"({"type":"assistant","message":{"stop_reason":"end_turn"}})", true, false},
        {"reply wants a tool", R"({"type":"assistant","message":{"stop_reason":"tool_use"}})", false, true},
        {"reply without stop reason", R"({"type":"assistant","message":{"content":[]}})", false, true},
        {"reply without message", R"({"type":"assistant"})", false, true},
        {"user prompt", R"({"type":"user","message":{"content":"go"}})", false, true},
        {"tool result", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x"}]}})", false,
         true},
        {"interrupted", R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", true, false},
        {"turn duration", R"({"type":"system","subtype":"turn_duration","durationMs":5})", true, false},
        {"stop hook summary", R"({"type":"system","subtype":"stop_hook_summary"})", true, false},
        {"other system record", R"({"type":"system","subtype":"informational","content":"\"type\":\"user\""})", true,
         true},
        {"unreadable head", R"({"type":"assistant","type":"assistant"})", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSummary s;
        s.busy = c.before;
        track_background_tasks(s, c.line);
        EXPECT_EQ(s.busy, c.after);
    }
}

}  // namespace
