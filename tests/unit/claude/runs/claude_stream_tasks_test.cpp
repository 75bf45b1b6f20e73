#include "claude/runs/claude_stream.hpp"
#include "claude/runs/claude_stream_tasks_shell.hpp"
#include "claude/runs/claude_stream_tasks_task.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using claude_stream::StreamState;

// The input is pasted in as raw JSON, which lets a test pass wrong types as well as objects. Id
// and name are put between quotes without escaping.
std::string tool_use(std::string_view id, std::string_view name, std::string_view input) {
    return fmt::format(
        R"({{"type":"assistant","message":{{"id":"m","content":[{{"type":"tool_use","id":"{}","name":"{}","input":{}}}]}}}})",
        id, name, input);
}

// The content is raw JSON too, so a plain text has to bring its own quotes, as in R"("no")". fmt
// writes the bool as true or false, which is a JSON boolean.
std::string tool_result(std::string_view id, std::string_view content, bool is_error = false) {
    return fmt::format(
        R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","content":{},"is_error":{}}}]}}}})",
        id, content, is_error);
}

// The members follow a comma, so at least one is needed for the line to be valid JSON.
std::string system_line(std::string_view subtype, std::string_view members) {
    return fmt::format(R"({{"type":"system","subtype":"{}",{}}})", subtype, members);
}

// The todo lists the lines give, each as "(content|status|active)...".
std::vector<std::string> todo_lists(StreamState& state, const std::vector<std::string>& lines) {
    std::vector<std::string> lists;
    for (const auto& line : lines)
        for (const auto& entry : claude_stream::apply_stream_line(state, line)) {
            if (!entry.has_todos()) continue;
            std::string list;
            for (const auto& item : entry.todos().items())
                list += fmt::format("({}|{}|{})", item.content(), item.status(), item.active_form());
            // A list without items is pushed as "", so a cleared list can be told from a line that
            // gives no list.
            lists.push_back(list);
        }
    return lists;
}

TEST(StreamTodos, TaskListAndTodoWrite) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<std::string> lists;
    };
    const std::vector<Case> cases = {
        {"create, confirm, second confirmation",
         {tool_use("c1", "TaskCreate", R"({"subject":"S"})"), tool_result("c1", R"("Task #7 created successfully: S")"),
          tool_use("c2", "TaskCreate", R"({"subject":"T","activeForm":"Doing T"})"),
          tool_result("c2", R"("Task #7 created successfully: T")")},
         {"(S|pending|S)", "(S|pending|S)", "(S|pending|S)(T|pending|Doing T)", "(S|pending|S)"}},
        {"an error drops the create, another form keeps it",
         {tool_use("c1", "TaskCreate", R"({"subject":"S"})"), tool_use("c2", "TaskCreate", R"({"subject":"U"})"),
          tool_result("c1", R"("no")", true), tool_result("c2", R"("Task #8 was created")")},
         {"(S|pending|S)", "(S|pending|S)(U|pending|U)", "(U|pending|U)"}},
        {"confirmed items come before pending creates",
         {tool_use("c1", "TaskCreate", R"({"subject":"A"})"), tool_use("c2", "TaskCreate", R"({"subject":"B"})"),
          tool_use("c3", "TaskCreate", R"({"subject":"C"})"), tool_result("c2", R"("Task #2 created successfully")"),
          tool_result("c3", R"("Task #3 created successfully")")},
         {"(A|pending|A)", "(A|pending|A)(B|pending|B)", "(A|pending|A)(B|pending|B)(C|pending|C)",
          "(B|pending|B)(A|pending|A)(C|pending|C)", "(B|pending|B)(C|pending|C)(A|pending|A)"}},
        {"updates by number, unknown ids, deletion",
         {tool_use("c1", "TaskCreate", R"({"subject":"S"})"), tool_result("c1", R"("Task #7 created successfully")"),
          tool_use("u1", "TaskUpdate", R"({"taskId":7,"status":"in_progress"})"),
          tool_use("u2", "TaskUpdate", R"({"taskId":"9"})"),
          tool_use("u3", "TaskUpdate", R"({"taskId":7,"status":"deleted"})"),
          tool_use("u4", "TaskUpdate", R"({"taskId":1.5})")},
         {"(S|pending|S)", "(S|pending|S)", "(S|in_progress|S)", "(S|in_progress|S)(9|pending|9)", "(9|pending|9)"}},
        {"todo writes",
         {tool_use("w1", "TodoWrite", R"({"todos":"none"})"), tool_use("w2", "TodoWrite", R"({"todos":[]})"),
          tool_use("w3", "TodoWrite", R"({"todos":[{"content":"a\n b","status":"done","activeForm":"A"},7]})")},
         {"", "(a b|done|A)(||)"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        StreamState state("/home/ann", false);
        EXPECT_EQ(todo_lists(state, each.lines), each.lists);
    }
}

class StreamTasksTest : public ::testing::Test {
protected:
    // The state keeps a pointer to the fixture's clock, so it must not outlive the test that made
    // it.
    StreamState state(bool details) {
        StreamState made("/home/ann", details);
        made.clock = &m_clock;
        return made;
    }
    // The clock moves 5 ms after a line, so the line at position n, counted from 0, is handled at
    // 5n ms.
    void apply(StreamState& state, const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            claude_stream::apply_stream_line(state, line);
            m_clock.advance(std::chrono::milliseconds(5));
        }
    }
    // Writes the log as "id status [command] [host text]". Earlier rows keep the status and text
    // they had when they were logged, so the whole course of a task can be compared.
    static std::vector<std::string> changes(const StreamState& state) {
        std::vector<std::string> out;
        for (const auto& task : state.tasks.changed)
            out.push_back(fmt::format("{} {} [{}] [{}]", task.id(), task.status(), task.command(), task.host_text()));
        return out;
    }
    test_support::FakeClock m_clock;
    test_support::TempHome m_home;
};

TEST_F(StreamTasksTest, ABackgroundShellIsReportedOnceAndEndsByItsOutputCall) {
    StreamState turn = state(true);
    std::string launched =
        R"("Command running in background with ID: b7x. Output is being written to: /tmp/b7x.output")";
    // The repeated launch result adds no row. In o0 the empty bash_id is a string and is used as
    // it is, so it matches no shell and the "failed" result has no effect. In o2 the bash_id is a
    // number, so shell_id is used instead. Output is appended with a newline between the parts,
    // and the KillShell result ends the shell with status 3.
    apply(turn,
          {tool_use("t1", "Bash", R"({"command":"npm run dev","description":"Start the server"})"),
           tool_result("t1", launched), tool_result("t1", launched),
           tool_use("o0", "BashOutput", R"({"bash_id":"","shell_id":"b7x"})"),
           tool_result("o0", R"("<status>failed</status>")"), tool_use("o1", "BashOutput", R"({"shell_id":"b7x"})"),
           tool_result("o1", R"("<status>running</status>\n<stdout>\nready\n</stdout>")"),
           tool_use("o2", "BashOutput", R"({"bash_id":3,"shell_id":"b7x"})"),
           tool_result("o2", R"("<stdout>listening</stdout>")"), tool_use("k1", "KillShell", R"({"shell_id":"b7x"})"),
           tool_result("k1", R"("killed")")});
    EXPECT_EQ(changes(turn), (std::vector<std::string>{"t1 1 [npm run dev] []", "t1 1 [npm run dev] [ready]",
                                                       "t1 1 [npm run dev] [ready\nlistening]",
                                                       "t1 3 [npm run dev] [ready\nlistening]"}));
    EXPECT_EQ(turn.tasks.changed.back().elapsed_ms(), 50u);
    EXPECT_EQ(turn.tasks.changed.back().description(), "Start the server");
}

TEST_F(StreamTasksTest, ForegroundShellsAreDroppedAndNothingIsKeptWithoutDetails) {
    StreamState turn = state(false);
    // The result of t1 names no background shell, so the task is dropped unreported. t2 asks for
    // the background in its input and is reported without a result of its own; with no shell id
    // known, BashOutput finds it by its tool id. The text "done" is left out because details are
    // off, though the command is kept.
    apply(turn, {tool_use("t1", "Bash", R"({"command":"ls"})"), tool_result("t1", R"("a b")"),
                 tool_use("t2", "Bash", R"({"command":"sleep 9","run_in_background":true})"),
                 tool_use("o1", "BashOutput", R"({"bash_id":"t2"})"),
                 tool_result("o1", R"("<status>completed</status><output>done</output>")")});
    EXPECT_FALSE(turn.tasks.task_map.contains("t1"));
    EXPECT_EQ(changes(turn), (std::vector<std::string>{"t2 1 [sleep 9] []", "t2 2 [sleep 9] []"}));
}

TEST_F(StreamTasksTest, AgentsAndTheCliTaskLines) {
    StreamState turn = state(true);
    // 5004 bytes, more than the 4096 that are kept, so the start has to be cut off and the end
    // must remain.
    std::filesystem::path output = m_home.write("sh1.output", std::string(5000, 'x') + "tail");
    // task_started ties ag1 to the call a1, which is how the notification for ag1 ends a1. The
    // start and the update of sh1 give one running row between them, "killed" becomes status 3,
    // and the later "running" line does not reopen the ended task. The task type "dream" is not
    // tracked.
    apply(
        turn,
        {tool_use("a1", "Task", R"({"description":"Scan","prompt":"\n  look   here \nmore","run_in_background":true})"),
         tool_result("a1", R"("Async agent launched")"),
         system_line("task_started", R"("task_id":"ag1","tool_use_id":"a1","task_type":"local_agent")"),
         system_line("task_notification", R"("task_id":"ag1","status":"completed")"),
         system_line("task_started",
                     R"("task_id":"sh1","task_type":"local_bash","is_backgrounded":false,"description":"watch")"),
         system_line("task_updated", R"("task_id":"sh1","patch":{"is_backgrounded":true})"),
         system_line("task_notification",
                     fmt::format(R"("task_id":"sh1","status":"killed","output_file":"{}")", output.string())),
         system_line("task_notification", R"("task_id":"sh1","status":"running","ambient":true)"),
         system_line("task_started", R"("task_id":"w1","task_type":"dream")")});
    auto seen = changes(turn);
    // Guards the indexing below, which reads up to changed[3].
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "a1 1 [look here] []");
    EXPECT_EQ(seen[1], "a1 2 [look here] []");
    EXPECT_EQ(seen[2], "sh1 1 [] []");
    EXPECT_EQ(turn.tasks.changed[3].status(), 3);
    EXPECT_EQ(turn.tasks.changed[3].host_text().size(), 4096u);
    EXPECT_TRUE(turn.tasks.changed[3].host_text_long());
    EXPECT_TRUE(turn.tasks.changed[3].host_text().ends_with("xtail"));
    EXPECT_FALSE(turn.tasks.task_map.contains("w1"));
}

TEST(StreamTaskHelpers, SectionsTailsAndLines) {
    using claude_stream_tasks_shell::tag_section;
    // One line break goes after the opening tag and one before the closing tag, while the spaces
    // around "killed" stay. A section that is never closed gives no value.
    EXPECT_EQ(tag_section("a<status>\r\n killed \n</status>", "status").value(), " killed ");
    EXPECT_FALSE(tag_section("<status>open", "status"));
    EXPECT_EQ(claude_stream_tasks_shell::shell_id_prefix("b7x. Output"), "b7x");
    EXPECT_EQ(claude_stream_tasks_task::output_tail(std::string(4095, 'a')).size(), 4095u);
    EXPECT_EQ(claude_stream_tasks_task::output_tail(std::string(5000, 'a')).size(), 4096u);
    std::string multibyte;
    for (int i = 0; i < 2000; ++i) multibyte += "\xC3\xA9";  // 4000 bytes of two-byte characters
    // One byte plus 8000 makes 8001, so the last 4096 bytes begin at offset 3905. After the
    // leading "a" the characters start at odd offsets, so the tail begins with a whole character,
    // whose first byte is 0xC3.
    multibyte = "a" + multibyte + multibyte;
    std::string tail = claude_stream_tasks_task::output_tail(multibyte);
    EXPECT_EQ(tail.size(), 4096u);
    EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xC3);
    // Takes the first line that is not blank, joins runs of spaces into one and stops at 200
    // bytes.
    EXPECT_EQ(claude_stream_tasks_task::clip_line(" \r\n\t first   line\r\nsecond"), "first line");
    EXPECT_EQ(claude_stream_tasks_task::clip_line(std::string(300, 'z')).size(), 200u);
    EXPECT_EQ(claude_stream_tasks_task::status_word("stopped"), "failed");
    EXPECT_EQ(claude_stream_tasks_task::status_word("pending"), "running");
}

}  // namespace
