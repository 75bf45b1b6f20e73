#include "claude/sessions/claude_sessions_tail_tasks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sessions_fixture.hpp"

namespace {

using claude_sessions_tail_tasks::TailTask;
using claude_sessions_tail_tasks::TailTasks;

// 2025-01-02T03:04:05Z
constexpr uint64_t t0 = 1'735'787'045'000;

std::string launch(const std::string& id, const std::string& input, const std::string& stamp = "2025-01-02T03:04:05Z") {
    return fmt::format(
        R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"tool_use","id":"{}","name":"Bash","input":{}}}]}}}})",
        stamp, id, input);
}

std::string result(const std::string& id, const std::string& content, bool error = false) {
    return fmt::format(
        R"({{"type":"user","timestamp":"2025-01-02T03:04:06Z","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","content":{}{}}}]}}}})",
        id, content, error ? R"(,"is_error":true)" : "");
}

std::string notification(const std::string& tags) {
    return fmt::format(
        R"({{"type":"user","timestamp":"2025-01-02T03:05:05Z","origin":{{"kind":"task-notification"}},"message":{{"content":"<task-notification>{}</task-notification>"}}}})",
        tags);
}

TEST(TailTasks, LaunchesResultsAndNotifications) {
    TailTasks tasks;
    const std::string description(300, 'd');
    claude_sessions_tail_tasks::scan_line_for_tasks(
        tasks, launch("A", fmt::format(R"({{"command":"sleep 9","description":"{}","run_in_background":true}})",
                                       description)));
    ASSERT_EQ(tasks.tasks.size(), 1u);
    EXPECT_EQ(tasks.tasks[0].description, std::string(200, 'd'));
    EXPECT_EQ(tasks.tasks[0].status, 1);
    EXPECT_EQ(tasks.tasks[0].started_ms, t0);
    EXPECT_EQ(tasks.tasks[0].ended_ms, 0u);
    EXPECT_TRUE(tasks.tasks[0].task_id.empty());
    EXPECT_TRUE(tasks.changed);
    tasks.changed = false;
    claude_sessions_tail_tasks::scan_line_for_tasks(tasks,
                                                    launch("A", R"({"command":"sleep 9","run_in_background":true})"));
    EXPECT_EQ(tasks.tasks.size(), 1u);
    EXPECT_FALSE(tasks.changed);

    claude_sessions_tail_tasks::scan_line_for_tasks(
        tasks, result("A", R"("Command running with ID: b7x, in the background.")"));
    EXPECT_EQ(tasks.tasks[0].task_id, "b7x");
    EXPECT_TRUE(tasks.changed);

    claude_sessions_tail_tasks::scan_line_for_tasks(tasks,
                                                    notification("<task-id>b7x</task-id><status>completed</status>"));
    EXPECT_EQ(tasks.tasks[0].status, 2);
    EXPECT_EQ(tasks.tasks[0].ended_ms, t0 + 60'000);
    claude_sessions_tail_tasks::scan_line_for_tasks(tasks,
                                                    notification("<task-id>b7x</task-id><status>killed</status>"));
    EXPECT_EQ(tasks.tasks[0].status, 3);
    EXPECT_EQ(tasks.tasks.size(), 1u);
}

TEST(TailTasks, ResultsWithoutMarkersErrorsAndPrompts) {
    struct Case {
        const char* name;
        std::string input;
        std::string result_content;
        bool error;
        std::string task_id;
        int32_t status;
        std::string command;
    };
    const std::string long_command =
        std::string(2047, 'c') + "\xc3\xa9\xc3\xa9";  // 2051 bytes, 2048 inside a character
    const Case cases[] = {
        {"no marker", R"({"command":"x","run_in_background":true})", R"("started")", false, "A", 1, "x"},
        {"agent id", R"({"prompt":"find it","run_in_background":true})",
         R"x([{"type":"text","text":"agentId: ag1 (ok)"}])x", false, "ag1", 1, "find it"},
        {"error", R"({"command":"x","run_in_background":true})", R"("failed")", true, "A", 3, "x"},
        {"long command", fmt::format(R"({{"command":"{}","run_in_background":true}})", long_command), R"("ok")", false,
         "A", 1, std::string(2047, 'c')},
        {"masked command", R"({"command":"curl -H sk-ant-api03-secretsecretsecret","run_in_background":true})",
         R"("ok")", false, "A", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TailTasks tasks;
        claude_sessions_tail_tasks::scan_line_for_tasks(tasks, launch("A", c.input));
        claude_sessions_tail_tasks::scan_line_for_tasks(tasks, result("A", c.result_content, c.error));
        ASSERT_EQ(tasks.tasks.size(), 1u);
        EXPECT_EQ(tasks.tasks[0].task_id, c.task_id);
        EXPECT_EQ(tasks.tasks[0].status, c.status);
        if (c.error) {
            EXPECT_EQ(tasks.tasks[0].ended_ms, tasks.tasks[0].started_ms);
        }
        if (std::string_view(c.name) == "masked command")
            EXPECT_EQ(tasks.tasks[0].command.find("secretsecret"), std::string::npos) << tasks.tasks[0].command;
        else EXPECT_EQ(tasks.tasks[0].command, c.command);
    }
}

TEST(TailTasks, NotificationsWithoutTasksAndTheFiftyFirstLaunch) {
    TailTasks tasks;
    claude_sessions_tail_tasks::scan_line_for_tasks(tasks,
                                                    notification("<task-id>x</task-id><status>completed</status>"));
    EXPECT_TRUE(tasks.tasks.empty());
    EXPECT_FALSE(tasks.changed);
    for (int i = 0; i < 51; ++i)
        claude_sessions_tail_tasks::scan_line_for_tasks(
            tasks, launch(fmt::format("T{}", i), R"({"command":"x","run_in_background":true})"));
    ASSERT_EQ(tasks.tasks.size(), 50u);
    EXPECT_EQ(tasks.tasks.front().tool_use_id, "T1");
    EXPECT_EQ(tasks.tasks.back().tool_use_id, "T50");
}

TEST(TailTasks, TheFrameListsNewestFirstWithDurations) {
    claude_sessions_tail_tasks::SessionWatchState state;
    state.session_id = "s";
    state.tasks.tasks = {
        TailTask{"T1", "", "one", "c1", 1'000, 0, 1}, TailTask{"T2", "k2", "two", "c2", 2'000, 2'500, 2},
        TailTask{"T3", "", "three", "c3", 0, 0, 1},  // no readable launch time
    };
    auto frame = claude_sessions_tail_tasks::tasks_frame(state, 10'000);
    ASSERT_EQ(frame.tasks_size(), 3);
    EXPECT_EQ(frame.session_id(), "s");
    EXPECT_EQ(frame.tasks(0).id(), "T3");
    EXPECT_EQ(frame.tasks(0).elapsed_ms(), 0u);
    EXPECT_EQ(frame.tasks(1).id(), "k2");
    EXPECT_EQ(frame.tasks(1).elapsed_ms(), 500u);
    EXPECT_EQ(frame.tasks(2).id(), "T1");
    EXPECT_EQ(frame.tasks(2).elapsed_ms(), 9'000u);
    EXPECT_EQ(frame.tasks(2).command(), "c1");
    EXPECT_EQ(frame.tasks(2).description(), "one");
}

TEST(TailTasks, RowsDifferingOnlyInTheirTimesAreNotAChange) {
    claude_sessions_tail_tasks::SessionWatchState state;
    claude_proto::SessionRow row;
    row.set_title("t");
    row.set_activity_ms(5);
    EXPECT_TRUE(claude_sessions_tail_tasks::row_changed(state, row));
    row.set_activity_ms(6);
    row.set_last_ms(7);
    row.set_seen_ms(8);
    EXPECT_FALSE(claude_sessions_tail_tasks::row_changed(state, row));
    row.set_title("u");
    EXPECT_TRUE(claude_sessions_tail_tasks::row_changed(state, row));
}

class TailTasksHome : public sessions_test::SessionsHome {};

TEST_F(TailTasksHome, TheStateScansTheWholeTranscriptAndRowFactsAreCachedTenSeconds) {
    const std::string id = sessions_test::session_id(1);
    const std::string cwd = home_text() + "/w";
    write_transcript(
        id,
        sessions_test::prompt_line("p", "hi", cwd) + launch("A", R"({"command":"x","run_in_background":true})") + "\n",
        1'000'000);
    auto roots = claude_sessions_list::cli_projects_dir();
    ASSERT_TRUE(roots);
    auto file = claude_sessions_list::find_transcript(roots->roots, id);
    ASSERT_TRUE(file);
    auto state = claude_sessions_tail_tasks::read_session_tasks(*roots, *file);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->tasks.tasks.size(), 1u);
    EXPECT_TRUE(state->tasks.changed);
    EXPECT_EQ(state->lines, 2u);
    EXPECT_EQ(state->reported_lines, 2u);
    ASSERT_TRUE(state->row);
    EXPECT_EQ(state->row->activity_ms(), 0u);
    const int64_t looked = state->facts_ms;
    EXPECT_GT(looked, 0);
    claude_sessions_tail_tasks::session_row_for(*state, looked + 9'999);
    EXPECT_EQ(state->facts_ms, looked);
    claude_sessions_tail_tasks::session_row_for(*state, looked + 10'000);
    EXPECT_EQ(state->facts_ms, looked + 10'000);

    EXPECT_EQ(claude_sessions_list::transcript_age_ms(sessions_test::session_id(2)), std::nullopt);
    auto age = claude_sessions_list::transcript_age_ms(id);
    ASSERT_TRUE(age);
    EXPECT_GT(*age, 0);
}

}  // namespace
