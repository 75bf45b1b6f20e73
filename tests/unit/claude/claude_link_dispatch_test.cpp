#include "unit/claude/link/link_fixture.hpp"

#include "claude/claude_link_dispatch.hpp"
#include "claude/link/claude_link_awake.hpp"
#include "claude/state/claude_run_host.hpp"
#include "claude/state/claude_settings.hpp"
#include "platform/fake/keep_awake_fake.hpp"

#include <regex>

using claude_link_conn::End;
using claude_link_dispatch::dispatch_frame;
using claude_proto::AgentDown;
using claude_proto::AgentUp;

namespace {

class Dispatcher : public ::testing::Test {
protected:
    Dispatcher() {
        lib::set_log_path(m_home.path() / "app.log");
        link_test::reset_link_records();
        claude_run::set_turn_task([this](claude_proto::AgentTurnStart frame, claude_run::StopNotifier,
                                         claude_run::FailureTarget) { m_started.push_back(frame.turn_id()); });
        // As the agent plugin wires it: a settings change is news for the service.
        claude_settings::set_changed_hook([] { claude_link_state::mark_state_changed(); });
        m_link.queue = std::make_shared<claude_link_conn::FrameQueue>();
        m_watch.queue = std::make_shared<claude_link_conn::FrameQueue>(claude_link_conn::watch_queue_frames);
        // Booked events go to `pending` only online.
        claude_link_state::lock_link()->online = true;
    }
    ~Dispatcher() override {
        claude_run::set_turn_task(nullptr);
        claude_settings::set_changed_hook(nullptr);
        link_test::reset_link_records();
    }

    std::optional<End> dispatch(const AgentDown& frame) {
        return dispatch_frame(m_env, frame, m_last_heard, m_link, m_watch);
    }

    std::string log() const { return test_support::read_file(m_home.path() / "app.log"); }

    static AgentDown turn_start(uint64_t turn_id, std::string session_id) {
        AgentDown frame;
        frame.mutable_turn_start()->set_turn_id(turn_id);
        frame.mutable_turn_start()->set_session_id(std::move(session_id));
        return frame;
    }

    // The turn events booked, as (turn id, seq, failure code).
    std::vector<std::tuple<uint64_t, uint32_t, int32_t>> booked_failures() {
        std::vector<std::tuple<uint64_t, uint32_t, int32_t>> out;
        auto state = claude_link_state::lock_link();
        for (const auto& [turn_id, entries] : state->book)
            for (const auto& entry : entries)
                if (entry.frame.turn_event().has_failure())
                    out.emplace_back(turn_id, entry.seq, entry.frame.turn_event().failure().code());
        return out;
    }

    test_support::TempHome m_home;
    claude_link_conn::SteadyTime m_last_heard{};
    claude_link_conn::LinkContext m_link;
    claude_link_conn::WatchContext m_watch;
    std::vector<uint64_t> m_started;
    claude_link_dispatch::DispatchEnv m_env;
};

TEST_F(Dispatcher, ByeReasonsGiveTheirEndCodesAndOtherKindsGoOn) {
    const std::vector<std::pair<uint32_t, End>> cases = {{0, End::Lost},     {1, End::Disconnected},
                                                         {2, End::Replaced}, {3, End::ServiceOff},
                                                         {4, End::Restart},  {7, End::Lost}};
    for (auto [reason, code] : cases) {
        SCOPED_TRACE(reason);
        AgentDown bye;
        bye.mutable_bye()->set_reason(reason);
        EXPECT_EQ(dispatch(bye), code);
    }
    AgentDown welcome;
    welcome.mutable_welcome()->set_primary(true);
    EXPECT_EQ(dispatch(welcome), std::nullopt);
    EXPECT_FALSE(claude_link_state::primary_flag().load());  // a later welcome changes nothing
}

TEST_F(Dispatcher, AdmissionRefusesAFourthTurnAndASecondTurnOfASessionAndIgnoresARepeat) {
    EXPECT_EQ(dispatch(turn_start(1, "a")), std::nullopt);
    dispatch(turn_start(2, "b"));
    dispatch(turn_start(3, "c"));
    EXPECT_EQ(m_started, (std::vector<uint64_t>{1, 2, 3}));
    dispatch(turn_start(4, "d"));  // past the limit
    dispatch(turn_start(2, "b"));  // repeated: no word at all
    claude_run::remove_turn(3);
    dispatch(turn_start(5, "a"));  // room again, but session "a" runs
    AgentDown resume;
    resume.mutable_resume()->set_turn_id(6);
    resume.mutable_resume()->set_session_id("b");
    dispatch(resume);  // a resume of a running session
    EXPECT_EQ(m_started, (std::vector<uint64_t>{1, 2, 3}));

    auto failures = booked_failures();
    ASSERT_EQ(failures.size(), 3u);
    for (auto [turn_id, seq, code] : failures) {
        EXPECT_EQ(seq, 1u);
        EXPECT_EQ(code, 7);
    }
    EXPECT_EQ(std::get<0>(failures[0]), 4u);
    auto state = claude_link_state::lock_link();
    ASSERT_FALSE(state->pending.empty());
    EXPECT_EQ(state->pending.front().turn_event().failure().text(),
              "this Mac runs this session already, or as many runs as it will");
    EXPECT_NE(log().find("claude turn 4 failed (7): this Mac runs this session already, or as many runs as it will"),
              std::string::npos);
}

TEST_F(Dispatcher, AResumeIsAdmittedThenDroppedWhileNoSessionHostRunsIt) {
    AgentDown resume;
    resume.mutable_resume()->set_turn_id(9);
    dispatch(resume);
    EXPECT_TRUE(claude_run::lock_turns()->turns.empty());
    EXPECT_NE(log().find("claude link: turn 9 dropped: no runner"), std::string::npos);
}

TEST(SessionIds, FreshIdsHaveTheVersionFourForm) {
    for (int i = 0; i < 20; ++i) {
        std::string id = claude_link_dispatch::new_session_id();
        EXPECT_TRUE(
            std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
    }
}

TEST_F(Dispatcher, ACancelStopsTheTurnWithItsReasonAndAnUnknownReasonReadsZero) {
    auto stop = std::make_shared<kick::Kick>();
    claude_run::lock_turns()->turns.push_back({"s", stop, 12});
    AgentDown cancel;
    cancel.mutable_turn_cancel()->set_turn_id(12);
    cancel.mutable_turn_cancel()->set_reason(9);
    dispatch(cancel);
    EXPECT_TRUE(stop->try_take());
    EXPECT_NE(log().find("claude turn 12 stopped: 0"), std::string::npos);
    cancel.mutable_turn_cancel()->set_turn_id(13);  // not running: nothing
    dispatch(cancel);
    EXPECT_EQ(log().find("claude turn 13"), std::string::npos);
}

TEST_F(Dispatcher, TheFifthAskAtOnceIsAnsweredUnreadableAndTheNextRunsOnceOneEnds) {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool release = false;
    m_env.asks[AgentDown::kSessionsAsk] = [&](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t) {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        AgentUp answer;
        answer.mutable_sessions_answer()->set_ask_id(frame.sessions_ask().ask_id());
        sender.send(answer);
    };
    auto ask = [](uint64_t id) {
        AgentDown frame;
        frame.mutable_sessions_ask()->set_ask_id(id);
        return frame;
    };
    for (uint64_t id = 1; id <= 5; ++id) dispatch(ask(id));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, test_support::wait_limit, [&] { return running == 4; }));
    }
    auto refusal = m_link.queue->pop();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->sessions_answer().ask_id(), 5u);
    EXPECT_EQ(refusal->sessions_answer().error(), "unreadable");
    EXPECT_NE(log().find("claude link: an ask past 4 at once: answered unreadable"), std::string::npos);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         claude_link_dispatch::ask_counter().load() != 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(claude_link_dispatch::ask_counter().load(), 0u);
    dispatch(ask(6));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, test_support::wait_limit, [&] { return running == 5; }));
    }
}

TEST_F(Dispatcher, ModeAsksFollowTheModeTableAndBypassAsksThePerson) {
    static std::function<void(bool)> pending_answer;
    claude_settings::set_bypass_question([](std::function<void(bool)> answer) { pending_answer = std::move(answer); });

    AgentDown mode;
    mode.mutable_mode_ask()->set_mode("plan");
    dispatch(mode);
    EXPECT_EQ(claude_settings::run_settings().mode, "plan");
    EXPECT_TRUE(claude_link_state::state_changed().exchange(false));

    mode.mutable_mode_ask()->set_mode("acceptEdits");  // the CLI's name is not a link name
    dispatch(mode);
    EXPECT_EQ(claude_settings::run_settings().mode, "plan");
    EXPECT_TRUE(claude_link_state::state_changed().exchange(false));

    mode.mutable_mode_ask()->set_mode("bypass");
    dispatch(mode);
    EXPECT_EQ(claude_settings::run_settings().mode, "plan");  // not before the person says yes
    ASSERT_TRUE(pending_answer);
    pending_answer(true);
    EXPECT_EQ(claude_settings::run_settings().mode, "bypass");
    pending_answer = nullptr;

    dispatch(mode);  // already bypass: set again without a question
    EXPECT_FALSE(pending_answer);
    EXPECT_NE(log().find("claude: mode bypass, model \"\", effort \"\", ultracode None"), std::string::npos);
}

TEST_F(Dispatcher, ModelAsksApplyWhatTheTablesKnow) {
    AgentDown ask;
    ask.mutable_model_ask()->set_model("gpt");
    ask.mutable_model_ask()->set_effort("ultracode");
    dispatch(ask);
    auto settings = claude_settings::run_settings();
    EXPECT_EQ(settings.model, "");
    EXPECT_EQ(settings.ultracode, std::optional<bool>(true));

    ask.Clear();
    ask.mutable_model_ask()->set_model("opus");
    ask.mutable_model_ask()->set_effort("high");
    ask.mutable_model_ask()->set_ultracode(false);
    dispatch(ask);
    settings = claude_settings::run_settings();
    EXPECT_EQ(settings.model, "opus");
    EXPECT_EQ(settings.effort, "high");
    EXPECT_EQ(settings.ultracode, std::optional<bool>(false));

    // Only an empty effort: back to the default effort; the absent ultracode leaves it as it was.
    ask.Clear();
    ask.mutable_model_ask()->set_effort("");
    dispatch(ask);
    settings = claude_settings::run_settings();
    EXPECT_EQ(settings.model, "opus");
    EXPECT_EQ(settings.effort, "");
    EXPECT_EQ(settings.ultracode, std::optional<bool>(false));
}

TEST_F(Dispatcher, SessionMetaKeepsTitlePinAndKeepAwake) {
    auto layer = std::make_shared<platform::keep_awake::FakeKeepAwake>();
    claude_link_awake::use_keep_awake(layer);
    m_env.rows = claude_link_dispatch::SessionRows{
        [](const std::string& id) { return id != "gone"; },
        [](const std::string& id) -> std::expected<claude_proto::SessionRow, std::string> {
            claude_proto::SessionRow row;
            row.set_session_id(id);
            return row;
        }};
    auto meta = [](std::string session, std::optional<std::string> title, std::optional<bool> pinned,
                   std::optional<bool> awake) {
        AgentDown frame;
        auto* body = frame.mutable_session_meta();
        body->set_ask_id(77);
        body->set_session_id(std::move(session));
        if (title) body->set_title(*title);
        if (pinned) body->set_pinned(*pinned);
        if (awake) body->set_keep_awake(*awake);
        return frame;
    };

    dispatch(meta("gone", "x", std::nullopt, std::nullopt));
    auto answer = m_link.queue->pop();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->session_meta_answer().error(), "unknown_session");

    dispatch(meta("s1", " \tHello   big\t world \n", true, std::nullopt));
    answer = m_link.queue->pop();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->session_meta_answer().ask_id(), 77u);
    EXPECT_EQ(answer->session_meta_answer().row().session_id(), "s1");
    auto kept = claude::session_meta("s1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->title, "Hello big world");
    EXPECT_TRUE(kept->pinned);
    EXPECT_GT(kept->pin_ms, 0);

    dispatch(meta("s1", std::string(300, 'a'), std::nullopt, std::nullopt));
    EXPECT_EQ(claude::session_meta("s1")->title, std::string(200, 'a'));
    EXPECT_TRUE(claude::session_meta("s1")->pinned);

    dispatch(meta("s1", "", false, std::nullopt));
    EXPECT_FALSE(claude::session_meta("s1").has_value());

    // Keep-awake while a turn of the session runs: a child starts, and is killed when it turns off.
    claude_link_awake::lock_awake()->sessions["s2"].pid = 4321;
    dispatch(meta("s2", std::nullopt, std::nullopt, true));
    EXPECT_TRUE(claude::keeps_awake("s2"));
    ASSERT_EQ(layer->records().size(), 1u);
    EXPECT_EQ(layer->records()[0].pid, 4321u);
    dispatch(meta("s2", std::nullopt, std::nullopt, false));
    EXPECT_FALSE(claude::keeps_awake("s2"));
    EXPECT_TRUE(layer->records()[0].killed);
    EXPECT_FALSE(claude_link_awake::lock_awake()->sessions["s2"].caffeinate);
    EXPECT_NE(log().find("claude: the Mac kept awake for a session's turn (caffeinate)"), std::string::npos);

    // No turn runs: only the kept list changes.
    dispatch(meta("s3", std::nullopt, std::nullopt, true));
    EXPECT_TRUE(claude::keeps_awake("s3"));
    EXPECT_EQ(layer->records().size(), 1u);
    claude_link_awake::use_keep_awake(nullptr);
}

TEST_F(Dispatcher, HeartbeatAcknowledgementsPruneByTheOldestSnapshot) {
    for (uint32_t seq = 10; seq <= 14; ++seq) {
        claude_proto::AgentTurnEvent event;
        event.set_turn_id(5);
        event.set_seq(seq);
        event.mutable_tokens();
        claude_link_book::book(event);
    }
    AgentDown ack;
    ack.mutable_heartbeat_ack();
    dispatch(ack);  // no snapshot: only the last-heard instant moves
    EXPECT_NE(m_last_heard, claude_link_conn::SteadyTime{});
    EXPECT_EQ(claude_link_state::lock_link()->book.at(5).size(), 5u);

    claude_link_state::lock_link()->marks.push_back({{5, 12}});
    claude_link_state::lock_link()->marks.push_back({{5, 14}});
    dispatch(ack);
    {
        auto state = claude_link_state::lock_link();
        ASSERT_EQ(state->book.at(5).size(), 2u);
        EXPECT_EQ(state->book.at(5).front().seq, 13u);
        EXPECT_EQ(state->sent.at(5), 14u);
    }
    dispatch(ack);
    auto state = claude_link_state::lock_link();
    EXPECT_FALSE(state->book.contains(5));
    EXPECT_FALSE(state->sent.contains(5));
}

TEST_F(Dispatcher, InputAndPermissionAnswersReachTheHostThatHoldsTheTurn) {
    std::vector<claude_run_host::HostInput> delivered;
    claude_run_host::lock_hosts()->hosts.push_back({"s", 31, [&](claude_run_host::HostInput input) {
                                                        delivered.push_back(std::move(input));
                                                        return true;
                                                    }});
    AgentDown input;
    input.mutable_input()->set_turn_id(31);
    input.mutable_input()->set_text("more");
    dispatch(input);
    AgentDown answer;
    answer.mutable_permission_answer()->set_turn_id(31);
    answer.mutable_permission_answer()->set_id("p1");
    answer.mutable_permission_answer()->set_decision("allow");
    dispatch(answer);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(std::get<claude_run_host::MoreInput>(delivered[0]).text, "more");
    EXPECT_EQ(std::get<claude_run_host::PermissionAnswer>(delivered[1]).decision, "allow");

    input.mutable_input()->set_turn_id(32);
    dispatch(input);
    answer.mutable_permission_answer()->set_turn_id(32);
    dispatch(answer);
    EXPECT_NE(log().find("claude: an input for turn 32: no turn of it held"), std::string::npos);
    claude_run_host::lock_hosts()->hosts.clear();
}

}  // namespace
