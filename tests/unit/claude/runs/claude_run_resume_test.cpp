// The resume's own rules: the session id alphabet, the settled run settings and what is kept of them.
#include "claude/runs/claude_run_resume.hpp"

#include "claude/state/claude_host_state.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

// An id has 1 to 64 characters: letters, digits and dashes, with no dash in front. The last case
// shows that an accented letter does not pass as a letter.
TEST(ResumeRules, SessionIdsAreShortLettersDigitsAndDashes) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"0b8f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a", true},
        {"a", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"-abc", false},
        {"a/b", false},
        {"a.b", false},
        {"a b", false},
        {"é", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(claude_run_resume::valid_session_id(c.id), c.valid);
    }
    // A bad id never reaches the disk.
    EXPECT_EQ(claude_run_resume::session_folder_job("", "../x", false, false).error(), "unknown_session");
}

// The host state is shared by the whole process, so each test starts from an empty Kept and leaves
// one behind. The member m_home is built before the constructor's body and destroyed after the
// destructor's, so both resets happen inside the temporary home.
class ResumeSettings : public ::testing::Test {
protected:
    ResumeSettings() { claude_host_state::host_state_lock()->kept = claude_host_state::Kept{}; }
    ~ResumeSettings() override { claude_host_state::host_state_lock()->kept = claude_host_state::Kept{}; }

    static claude_proto::AgentResume request(std::function<void(claude_proto::AgentResume&)> fill) {
        claude_proto::AgentResume resume;
        resume.set_session_id("s1");
        fill(resume);
        return resume;
    }

    test_support::TempHome m_home;
};

TEST_F(ResumeSettings, TheRequestThenTheHostThenTheSessionDecide) {
    // The request asks for bypass but the host is on plan, and the host's mode is what comes out.
    // A lesser wish passes: accept_edits is taken further down although the host is on default.
    claude_host_state::host_state_lock()->kept.mode = "plan";
    auto settled = claude_run_resume::settle_run_settings(request([](auto& r) { r.set_mode("bypass"); }), "s1");
    EXPECT_EQ(settled.cli_mode, "plan");  // bypass needs the host's own bypass

    claude_host_state::host_state_lock()->kept.mode = "bypass";
    settled = claude_run_resume::settle_run_settings(request([](auto& r) { r.set_mode("bypass"); }), "s1");
    EXPECT_EQ(settled.cli_mode, "bypassPermissions");

    claude_host_state::host_state_lock()->kept.mode = "default";
    settled = claude_run_resume::settle_run_settings(request([](auto& r) { r.set_mode("accept_edits"); }), "s1");
    EXPECT_EQ(settled.cli_mode, "acceptEdits");

    {
        // The inner scope gives the lock back before settle_run_settings reads the same state. The
        // model gpt is not taken from the request and the host has none, so the session's haiku is
        // used.
        auto state = claude_host_state::host_state_lock();
        state->kept.runs["s1"] = {"haiku", "low"};
    }
    settled = claude_run_resume::settle_run_settings(request([](auto& r) { r.set_model("gpt"); }), "s1");
    EXPECT_EQ(settled.model, "haiku");
    EXPECT_EQ(settled.effort, "low");
    EXPECT_FALSE(settled.ultracode);

    settled = claude_run_resume::settle_run_settings(request([](auto& r) {
                                                         r.set_model("opus");
                                                         r.set_effort("ultracode");
                                                     }),
                                                     "s1");
    EXPECT_EQ(settled.model, "opus");
    EXPECT_EQ(settled.effort, "low");  // ultracode is no effort: the session's stays
    EXPECT_TRUE(settled.ultracode);

    // The request names no model here, so the host's sonnet is next in line and beats the haiku
    // kept for the session.
    claude_host_state::host_state_lock()->kept.model = "sonnet";
    settled = claude_run_resume::settle_run_settings(request([](auto& r) { r.set_ultracode(false); }), "s1");
    EXPECT_EQ(settled.model, "sonnet");
    EXPECT_FALSE(settled.ultracode);
}

TEST_F(ResumeSettings, RememberedSettingsKeepTheNewestThousand) {
    // With 1002 sessions and room for 1000, the oldest two, s0 and s1, fall out. Empty model and
    // effort leave no entry in runs.
    for (int i = 0; i < 1002; ++i) claude_run_resume::remember_run_settings("s" + std::to_string(i), "", "", true);
    {
        auto state = claude_host_state::host_state_lock();
        ASSERT_EQ(state->kept.ultra_runs.size(), 1000u);
        EXPECT_EQ(state->kept.ultra_runs.front(), "s2");
        EXPECT_EQ(state->kept.ultra_runs.back(), "s1001");
        EXPECT_TRUE(state->kept.runs.empty());
    }
    // Turning ultracode off takes the session out of the middle of ultra_runs, and having a model
    // now gives it an entry in runs.
    claude_run_resume::remember_run_settings("s5", "opus", "", false);
    auto state = claude_host_state::host_state_lock();
    EXPECT_EQ(state->kept.runs.at("s5").model, "opus");
    EXPECT_EQ(std::count(state->kept.ultra_runs.begin(), state->kept.ultra_runs.end(), "s5"), 0);
}

}  // namespace
