/*
 * Feeds hand-built AgentDown frames straight into dispatch_frame and checks what comes of them:
 * the End it returns, answers on the link's queue, turn events in the book, settings, kept session
 * data and log lines. Turns, hosts, settings and the link state are shared by the whole process,
 * so the fixture resets the link's records around a test and a test takes back what else it put
 * there. Some frames are worked on by other threads, so tests poll the queue, or send one more ask
 * and wait for its answer, before they look at the result. Promises and a pipe stand for a slow
 * disk or log, to show who must not wait for it.
 */
#include "unit/claude/link/link_fixture.hpp"
#include "support/app_log.hpp"

#include "claude/claude_link_dispatch.hpp"
#include "claude/link/claude_link_awake.hpp"
#include "claude/link/claude_link_book.hpp"
#include "claude/link/claude_link_watch.hpp"
#include "claude/state/claude_run_host.hpp"
#include "claude/state/claude_settings.hpp"
#include "claude/zephyn/zephyn_link.hpp"
#include "platform/fake/keep_awake_fake.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>

using claude_link_conn::End;
using claude_link_dispatch::dispatch_frame;
using claude_proto::AgentDown;
using claude_proto::AgentUp;

namespace {

// The turn task set here just notes the turn id and returns without removing the turn, so an
// admitted turn stays in the running list until a test removes it. The admission tests build on
// that: three dispatched starts keep three places taken.
class Dispatcher : public ::testing::Test {
protected:
    Dispatcher() {
        (void)test_support::open_app_log(m_home.path());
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
    // The turn task captures this fixture, so it has to go before the members do; a turn started
    // later would otherwise push into a destroyed vector.
    ~Dispatcher() override {
        claude_run::set_turn_task(nullptr);
        claude_settings::set_changed_hook(nullptr);
        link_test::reset_link_records();
    }

    // Every call shares the same environment, last-heard instant and queues, so effects add up
    // over the frames of a test. An empty result means the connection goes on; an End says why it
    // is over.
    std::optional<End> dispatch(const AgentDown& frame) {
        return dispatch_frame(m_env, frame, m_last_heard, m_link, m_watch);
    }

    // Reads the whole file anew on each call. A search therefore also finds lines from earlier in
    // the same test, and a check that a line is absent covers everything logged so far.
    std::string log() const { return test_support::read_file(test_support::app_log(m_home.path())); }

    // The next answer on the link's queue; answers made on the blocking pool arrive within a minute.
    std::optional<AgentUp> next_answer() {
        // An empty queue is tried again after a millisecond. Only when the deadline has passed
        // does the caller get nullopt, so it has to test the result before reading it.
        auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto answer = m_link.queue->pop()) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    // Waits until every change of kept state dispatched so far is done: they run in order, and a session
    // meta ask is answered once its turn came.
    void settle() {
        // The queue must be empty when this is called: the first answer found has to be the one to
        // ask 999, an id no other ask here uses, so a stray answer fails the check. The ASSERTs
        // leave just this helper, not the test that called it.
        AgentDown frame;
        frame.mutable_session_meta()->set_ask_id(999);
        frame.mutable_session_meta()->set_session_id("settle");
        dispatch(frame);
        auto answer = next_answer();
        ASSERT_TRUE(answer) << "no answer within a minute";
        ASSERT_EQ(answer->session_meta_answer().ask_id(), 999u);
    }

    // An answer's ask id and error, whatever its kind.
    static std::pair<uint64_t, std::string> ask_id_and_error(const AgentUp& answer) {
        // The oneof's case is the field number of the body that is set, so reflection finds the
        // body without a switch over the kinds. A frame with nothing set has case 0, which is no
        // field's number. The body must have a uint64 `ask_id` and a string `error`, as the
        // getters are not checked here.
        const auto* field = AgentUp::descriptor()->FindFieldByNumber(answer.frame_case());
        if (!field) return {0, "no answer"};
        const google::protobuf::Message& body = answer.GetReflection()->GetMessage(answer, field);
        const auto* reflection = body.GetReflection();
        return {reflection->GetUInt64(body, body.GetDescriptor()->FindFieldByName("ask_id")),
                reflection->GetString(body, body.GetDescriptor()->FindFieldByName("error"))};
    }

    static AgentDown turn_start(uint64_t turn_id, std::string session_id) {
        AgentDown frame;
        frame.mutable_turn_start()->set_turn_id(turn_id);
        frame.mutable_turn_start()->set_session_id(std::move(session_id));
        return frame;
    }

    // The turn events booked, as (turn id, seq, failure code).
    std::vector<std::tuple<uint64_t, uint32_t, int32_t>> booked_failures() {
        // Copies what it needs under the lock and lets go on return, so a caller can lock the link
        // state itself afterwards. The entries come in the order of the book, and the admission
        // test counts on turn 4 being ahead of 5 and 6.
        std::vector<std::tuple<uint64_t, uint32_t, int32_t>> out;
        auto state = claude_link_state::lock_link();
        for (const auto& [turn_id, entries] : state->book)
            for (const auto& entry : entries)
                if (entry.frame.turn_event().has_failure())
                    out.emplace_back(turn_id, entry.seq, entry.frame.turn_event().failure().code());
        return out;
    }

    // Declared first, so it is built before the constructor body opens the log in it and is
    // destroyed after the other members.
    test_support::TempHome m_home;
    // Starts at the clock's zero instant, which lets the heartbeat test tell that a dispatch moved
    // it.
    claude_link_conn::SteadyTime m_last_heard{};
    claude_link_conn::LinkContext m_link;
    claude_link_conn::WatchContext m_watch;
    std::vector<uint64_t> m_started;
    // Has no jobs for asks and no session functions until a test fills in `asks` or `rows`.
    claude_link_dispatch::DispatchEnv m_env;
};

TEST_F(Dispatcher, ByeReasonsGiveTheirEndCodesAndOtherKindsGoOn) {
    // Reason 7 stands for a number beyond the known ones. It gives End::Lost, as 0 does, so a
    // reason this program does not know still ends the connection.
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
    // Leaves turns 1 and 2 running, one below the limit of three. The refusals that follow can
    // then only come from the session check, not from the limit.
    claude_run::remove_turn(3);
    dispatch(turn_start(5, "a"));  // room again, but session "a" runs
    AgentDown resume;
    resume.mutable_resume()->set_turn_id(6);
    resume.mutable_resume()->set_session_id("b");
    dispatch(resume);  // a resume of a running session
    EXPECT_EQ(m_started, (std::vector<uint64_t>{1, 2, 3}));

    // Five frames came after the first three, and the repeated turn 2 books nothing. That leaves
    // turns 4, 5 and 6, each with its failure as the first event of the turn; a repeat that was
    // refused like the others would make it four and end a turn that is running.
    auto failures = booked_failures();
    ASSERT_EQ(failures.size(), 3u);
    for (auto [turn_id, seq, code] : failures) {
        EXPECT_EQ(seq, 1u);
        EXPECT_EQ(code, 7);
    }
    EXPECT_EQ(std::get<0>(failures[0]), 4u);
    // The fixture put the link online, so a booked refusal is also waiting in `pending` to be
    // sent, with turn 4's first.
    auto state = claude_link_state::lock_link();
    ASSERT_FALSE(state->pending.empty());
    EXPECT_EQ(state->pending.front().turn_event().failure().text(),
              "this Mac runs this session already, or as many runs as it will");
    EXPECT_NE(log().find("claude turn 4 failed (7): this Mac runs this session already, or as many runs as it will"),
              std::string::npos);
}

// The service sends a session's next turn as soon as it reads the last one's end, which may be before that
// turn's task has let go of it: a booked end frees the session and the turn's place at once.
TEST_F(Dispatcher, ATurnWhoseEndIsBookedNoLongerHoldsItsSessionOrItsPlace) {
    dispatch(turn_start(1, "a"));
    dispatch(turn_start(2, "b"));
    dispatch(turn_start(3, "c"));
    claude_link_book::TurnSeq seq{1};
    claude_proto::AgentTurnEvent end;
    end.mutable_end()->set_result("done");
    claude_link_book::book_next(seq, end);
    // Turn 1 is still listed after its end is booked, so admission can't go by the list alone.
    // Turn 4 gets both session "a" and the place of turn 1, which makes 2, 3 and 4 the running
    // ones and turn 5 one too many, though its session "d" is free.
    ASSERT_EQ(claude_run::running_turn_ids(), (std::vector<uint64_t>{1, 2, 3}));

    dispatch(turn_start(4, "a"));
    dispatch(turn_start(5, "d"));  // turns 2, 3 and 4 run
    EXPECT_EQ(m_started, (std::vector<uint64_t>{1, 2, 3, 4}));
    auto failures = booked_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(std::get<0>(failures[0]), 5u);
}

TEST_F(Dispatcher, AnAdmittedTurnThatNothingHereRunsEndsWithAFailure) {
    // Takes away the task the fixture installed, so that a turn can be admitted and then find
    // nothing to run it.
    claude_run::set_turn_task(nullptr);
    struct Case {
        const char* name;
        AgentDown frame;
        uint64_t turn_id;
        std::string text;
    };
    std::vector<Case> cases(2);
    cases[0].name = "a resume: no session host";
    cases[0].frame.mutable_resume()->set_turn_id(9);
    cases[0].turn_id = 9;
    cases[0].text = "this Mac does not resume sessions";
    cases[1].name = "a turn start: no turn runner";
    cases[1].frame = turn_start(10, "t");
    cases[1].turn_id = 10;
    cases[1].text = "this Mac has no turn runner";
    // These turns pass admission and fail afterwards, hence code 8 and not the 7 of a refusal.
    // Their entry has to leave the running list again: with a limit of three, three such leftovers
    // would shut out every later turn.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        dispatch(each.frame);
        EXPECT_TRUE(claude_run::lock_turns()->turns.empty()) << "the entry blocks no later admission";
        auto state = claude_link_state::lock_link();
        ASSERT_TRUE(state->book.contains(each.turn_id));
        const auto& entries = state->book.at(each.turn_id);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].seq, 1u);
        EXPECT_EQ(entries[0].frame.turn_event().failure().code(), 8);
        EXPECT_EQ(entries[0].frame.turn_event().failure().text(), each.text);
        EXPECT_NE(log().find(fmt::format("claude turn {} failed (8): {}", each.turn_id, each.text)), std::string::npos);
    }
}

TEST_F(Dispatcher, AsksWithoutAJobAndFileAsksAreAnsweredUnreadableAtOnce) {
    struct Case {
        const char* name;
        std::function<void(AgentDown&)> fill;
        AgentUp::FrameCase answer;
    };
    const std::vector<Case> cases = {
        {"connectors", [](AgentDown& f) { f.mutable_connectors_ask()->set_ask_id(1); }, AgentUp::kConnectorsAnswer},
        {"fork", [](AgentDown& f) { f.mutable_session_fork()->set_ask_id(2); }, AgentUp::kSessionForkAnswer},
        {"files", [](AgentDown& f) { f.mutable_files_ask()->set_ask_id(3); }, AgentUp::kFilesAnswer},
        {"diff", [](AgentDown& f) { f.mutable_diff_ask()->set_ask_id(4); }, AgentUp::kDiffAnswer},
        {"commands", [](AgentDown& f) { f.mutable_commands_ask()->set_ask_id(5); }, AgentUp::kCommandsAnswer},
        {"paths", [](AgentDown& f) { f.mutable_paths_ask()->set_ask_id(6); }, AgentUp::kPathsAnswer},
        {"open", [](AgentDown& f) { f.mutable_file_open()->set_ask_id(7); }, AgentUp::kFileOpenAnswer},
        {"artifacts", [](AgentDown& f) { f.mutable_artifacts_ask()->set_ask_id(8); }, AgentUp::kArtifactsAnswer},
        {"file", [](AgentDown& f) { f.mutable_file_ask()->set_ask_id(9); }, AgentUp::kFileAnswer},
    };
    // The rows carry the ids 1 to 9 in order and `++ask_id` counts along with them, so a new row
    // belongs at the end with the next id.
    uint64_t ask_id = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        AgentDown frame;
        each.fill(frame);
        dispatch(frame);
        // Popped once without waiting: these answers must be on the queue when dispatch returns,
        // not come later from another thread.
        auto answer = m_link.queue->pop();
        ASSERT_TRUE(answer) << "answered before the dispatcher returns";
        EXPECT_EQ(answer->frame_case(), each.answer);
        EXPECT_EQ(ask_id_and_error(*answer), std::make_pair(++ask_id, std::string("unreadable")));
    }
    // Asks refused in this way hold no place among those that run at once; a place kept by mistake
    // would count against later asks for good.
    EXPECT_EQ(claude_link_dispatch::ask_counter().load(), 0u);
    EXPECT_NE(log().find("claude link: a file ask past 32 waiting: answered unreadable"), std::string::npos);
}

TEST_F(Dispatcher, AnAskWhoseJobThrowsIsAnsweredUnreadableAndLogged) {
    // `throw 42` is no std::exception, so a handler for that type alone would miss it and the ask
    // would stay without an answer. It has no message either, which is why the log says "unknown".
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"a standard exception", [] { throw std::runtime_error("disk gone"); },
         "claude link: an ask of kind 7 failed (disk gone): answered unreadable"},
        {"anything else", [] { throw 42; }, "claude link: an ask of kind 7 failed (unknown): answered unreadable"},
    };
    // The rounds use 41 and 42, so an answer left over from the first can't pass for the second's.
    uint64_t ask_id = 40;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Replaces the job of the round before. The failing function is copied into the closure,
        // so the job does not depend on the loop variable while it runs on another thread.
        m_env.asks[AgentDown::kSessionsAsk] = [fail = each.fail](const AgentDown&, claude_link_conn::Sender, uint64_t) {
            fail();
        };
        AgentDown frame;
        frame.mutable_sessions_ask()->set_ask_id(++ask_id);
        dispatch(frame);
        auto answer = next_answer();
        ASSERT_TRUE(answer) << "no answer within a minute";
        EXPECT_TRUE(answer->has_sessions_answer());
        EXPECT_EQ(ask_id_and_error(*answer), std::make_pair(ask_id, std::string("unreadable")));
        EXPECT_NE(log().find(each.logged), std::string::npos);
    }
}

// The 4 that opens the third group is the version, and 8, 9, a or b at the start of the fourth are
// the values whose top two bits are 10, the variant. A generator that left that digit random would
// still pass 4 times in 16, so one id proves little; twenty in a row would pass about once in
// 10^12.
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
    // Put in the list by hand, so the test holds the very kick that the stop has to set.
    claude_run::lock_turns()->turns.push_back({"s", stop, 12});
    AgentDown cancel;
    cancel.mutable_turn_cancel()->set_turn_id(12);
    // Reason 9 is none that the program knows. The turn is stopped all the same, and the log line
    // below gives 0 in place of the 9.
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
    // Counts the jobs that have started and is not lowered when one ends: 4 means that all places
    // are taken, and 5 further down means that ask 6 got in as well.
    int running = 0;
    bool release = false;
    // Each job stays in its place until `release` is set, which keeps four asks open for as long
    // as the test needs. Waiting on the condition gives up the mutex, so the next job can count
    // itself.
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
    // The four running jobs are still held and have sent nothing, so the refusal of ask 5 is the
    // only answer there can be on the queue.
    auto refusal = m_link.queue->pop();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->sessions_answer().ask_id(), 5u);
    EXPECT_EQ(refusal->sessions_answer().error(), "unreadable");
    EXPECT_NE(log().find("claude link: an ask past 4 at once: answered unreadable"), std::string::npos);
    {
        // Set under the mutex, so that a job which has just read `release` as false is already
        // waiting when the notification comes and can't miss it.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // An answer on the queue does not yet mean that the job's place is free. Ask 6 is sent only
    // once the counter is down to 0, or it could be refused as one past four.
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
    // Static, so the lambda needs no capture and the variable outlives this test's body.
    static std::function<void(bool)> pending_answer;
    claude_settings::set_bypass_question([](std::function<void(bool)> answer) { pending_answer = std::move(answer); });

    AgentDown mode;
    mode.mutable_mode_ask()->set_mode("plan");
    dispatch(mode);
    // A mode ask puts no answer of its own on the queue, so settle() is what shows that its turn
    // came. It would fail on any other answer found ahead of its own.
    settle();
    EXPECT_EQ(claude_settings::run_settings().mode, "plan");
    // The exchange reads the flag and lowers it at once, so the next check sees only what the next
    // ask raised.
    EXPECT_TRUE(claude_link_state::state_changed().exchange(false));

    mode.mutable_mode_ask()->set_mode("acceptEdits");  // the CLI's name is not a link name
    dispatch(mode);
    settle();
    EXPECT_EQ(claude_settings::run_settings().mode, "plan");
    // An unknown mode leaves "plan" in place and still raises the flag, so the state counts as
    // news even when the ask changed nothing.
    EXPECT_TRUE(claude_link_state::state_changed().exchange(false));

    mode.mutable_mode_ask()->set_mode("bypass");
    dispatch(mode);
    settle();
    EXPECT_EQ(claude_settings::run_settings().mode, "plan");  // not before the person says yes
    ASSERT_TRUE(pending_answer);
    // The person's yes is applied within this call, on the test's own thread, so the mode can be
    // read at once without settle().
    pending_answer(true);
    EXPECT_EQ(claude_settings::run_settings().mode, "bypass");
    // Emptied so that the check after the repeated ask can tell whether a second question came.
    pending_answer = nullptr;

    dispatch(mode);  // already bypass: set again without a question
    settle();
    EXPECT_FALSE(pending_answer);
    EXPECT_NE(log().find("claude: mode bypass, model \"\", effort \"\", ultracode None"), std::string::npos);
}

TEST_F(Dispatcher, ModelAsksApplyWhatTheTablesKnow) {
    AgentDown ask;
    // The fields are judged one by one: the unknown model is dropped, so the model stays empty,
    // while the effort next to it still counts. The effort "ultracode" turns on the switch of that
    // name.
    ask.mutable_model_ask()->set_model("gpt");
    ask.mutable_model_ask()->set_effort("ultracode");
    dispatch(ask);
    settle();
    auto settings = claude_settings::run_settings();
    EXPECT_EQ(settings.model, "");
    EXPECT_EQ(settings.ultracode, std::optional<bool>(true));

    // Clear also forgets which fields were set. Without it a field of the previous ask would be
    // sent again and count as asked for.
    ask.Clear();
    ask.mutable_model_ask()->set_model("opus");
    ask.mutable_model_ask()->set_effort("high");
    ask.mutable_model_ask()->set_ultracode(false);
    dispatch(ask);
    settle();
    settings = claude_settings::run_settings();
    EXPECT_EQ(settings.model, "opus");
    EXPECT_EQ(settings.effort, "high");
    EXPECT_EQ(settings.ultracode, std::optional<bool>(false));

    // Only an empty effort: back to the default effort; the absent ultracode leaves it as it was.
    ask.Clear();
    // Setting an empty string still marks the field as present. That presence tells "back to the
    // default" apart from "not asked", which is how the absent model stays "opus".
    ask.mutable_model_ask()->set_effort("");
    dispatch(ask);
    settle();
    settings = claude_settings::run_settings();
    EXPECT_EQ(settings.model, "opus");
    EXPECT_EQ(settings.effort, "");
    EXPECT_EQ(settings.ultracode, std::optional<bool>(false));
}

TEST_F(Dispatcher, SessionMetaKeepsTitlePinAndKeepAwake) {
    auto layer = std::make_shared<platform::keep_awake::FakeKeepAwake>();
    claude_link_awake::setup(layer);
    // The first function tells whether a session exists, and "gone" is the one name it denies. The
    // second makes the row that a successful answer carries.
    m_env.rows = claude_link_dispatch::SessionRows{
        [](const std::string& id) { return id != "gone"; },
        [](const std::string& id) -> std::expected<claude_proto::SessionRow, std::string> {
            claude_proto::SessionRow row;
            row.set_session_id(id);
            return row;
        }};
    // An argument of nullopt leaves its field out of the frame, which keeps the stored value. An
    // empty title or a false is a change like any other.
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
    // Each change answers once it is done, off the link's thread.
    auto change = [this](const AgentDown& frame) {
        // EXPECT because an ASSERT can't be used in a lambda that returns a value. Callers that
        // read the answer have to assert on it themselves.
        dispatch(frame);
        auto answer = next_answer();
        EXPECT_TRUE(answer) << "no answer within a minute";
        return answer;
    };

    auto answer = change(meta("gone", "x", std::nullopt, std::nullopt));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->session_meta_answer().error(), "unknown_session");

    // Blanks at both ends go, and each run of blanks inside, tabs included, becomes one space.
    answer = change(meta("s1", " \tHello   big\t world \n", true, std::nullopt));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->session_meta_answer().ask_id(), 77u);
    EXPECT_EQ(answer->session_meta_answer().row().session_id(), "s1");
    auto kept = claude_host_state::session_meta("s1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->title, "Hello big world");
    EXPECT_TRUE(kept->pinned);
    EXPECT_GT(kept->pin_ms, 0);

    // 300 letters are cut to 200. The frame has no pin field, so the pin from the change before
    // must outlast the new title.
    change(meta("s1", std::string(300, 'a'), std::nullopt, std::nullopt));
    EXPECT_EQ(claude_host_state::session_meta("s1")->title, std::string(200, 'a'));
    EXPECT_TRUE(claude_host_state::session_meta("s1")->pinned);

    // With an empty title and the pin off nothing is left to remember, so the whole entry goes
    // rather than staying as an empty one.
    change(meta("s1", "", false, std::nullopt));
    EXPECT_FALSE(claude_host_state::session_meta("s1").has_value());

    // Keep-awake while a turn of the session runs: a child starts, and is killed when it turns off.
    claude_link_awake::lock_awake()->sessions["s2"].pid = 4321;
    // The pid entered above makes "s2" a session with a running turn, so this change acts at once
    // and the fake is asked to keep awake for process 4321.
    change(meta("s2", std::nullopt, std::nullopt, true));
    EXPECT_TRUE(claude_host_state::keeps_awake("s2"));
    ASSERT_EQ(layer->records().size(), 1u);
    EXPECT_EQ(layer->records()[0].pid, 4321u);
    change(meta("s2", std::nullopt, std::nullopt, false));
    EXPECT_FALSE(claude_host_state::keeps_awake("s2"));
    EXPECT_TRUE(layer->records()[0].killed);
    EXPECT_FALSE(claude_link_awake::lock_awake()->sessions["s2"].caffeinate);
    EXPECT_NE(log().find("claude: the Mac kept awake for a session's turn (caffeinate)"), std::string::npos);

    // No turn runs: only the kept list changes.
    change(meta("s3", std::nullopt, std::nullopt, true));
    EXPECT_TRUE(claude_host_state::keeps_awake("s3"));
    // Still the one record from "s2": with no pid known for "s3" there is no process to keep awake
    // for.
    EXPECT_EQ(layer->records().size(), 1u);
    claude_link_awake::setup(nullptr);
}

TEST_F(Dispatcher, ModeAndModelAsksWaitOnTheDiskOffTheLinksThread) {
    struct Case {
        const char* name;
        std::function<void(AgentDown&)> fill;
        std::function<bool()> applied;
    };
    const std::vector<Case> cases = {
        {"a mode", [](AgentDown& f) { f.mutable_mode_ask()->set_mode("plan"); },
         [] { return claude_settings::run_settings().mode == "plan"; }},
        {"a model", [](AgentDown& f) { f.mutable_model_ask()->set_model("opus"); },
         [] { return claude_settings::run_settings().model == "opus"; }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::promise<void> release;
        // Once the promise is fulfilled below, further waits return at once, so the hook holds up
        // only the change made before that.
        auto released = release.get_future().share();
        // As a save of claude.json on a slow disk: the change is told only after it.
        claude_settings::set_changed_hook([released] {
            released.wait();
            claude_link_state::mark_state_changed();
        });
        AgentDown frame;
        each.fill(frame);
        // Runs on a thread of its own, so a dispatcher that waits shows up as a timeout here and
        // not as a test that hangs.
        auto dispatched = std::async(std::launch::async, [&] { return dispatch(frame); });
        // Kept in a variable and checked with EXPECT: leaving the test here would destroy
        // `dispatched`, whose destructor waits for the thread, before the promise is fulfilled,
        // and a waiting dispatcher would then never end.
        bool returned = dispatched.wait_for(test_support::wait_limit) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the dispatcher waited for the disk";
        release.set_value();
        dispatched.wait();
        // Comes after the release on purpose. Changes run in order, so the ask in settle() would
        // otherwise queue behind the held one and time out.
        settle();
        EXPECT_TRUE(each.applied());
        EXPECT_TRUE(claude_link_state::state_changed().exchange(false));
    }
}

TEST_F(Dispatcher, SessionMetaWaitsOnTheDiskOffTheLinksThread) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    m_env.rows.known = [&entered, released](const std::string&) {
        // A promise takes one value only, so this function must be called just once in the test; a
        // second call would throw.
        entered.set_value();
        released.wait();  // as a transcript read or a save of claude.json on a slow disk
        return false;
    };
    AgentDown frame;
    frame.mutable_session_meta()->set_ask_id(5);
    frame.mutable_session_meta()->set_session_id("slow");
    auto dispatched = std::async(std::launch::async, [&] { return dispatch(frame); });
    bool returned = dispatched.wait_for(test_support::wait_limit) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the dispatcher waited for the disk";
    // Shows that the lookup really began. Without this the dispatcher could have returned quickly
    // because no work was started at all.
    EXPECT_EQ(entered.get_future().wait_for(test_support::wait_limit), std::future_status::ready);
    release.set_value();
    dispatched.wait();
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->session_meta_answer().error(), "unknown_session");
}

TEST_F(Dispatcher, AStopLogsOutsideTheRunningTurnsLock) {
    namespace fs = std::filesystem;
    // A pipe at the log's name: the stop's log line is refused there and goes to standard error.
    const fs::path fifo = test_support::app_log(m_home.path());
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto stop = std::make_shared<kick::Kick>();
    claude_run::lock_turns()->turns.push_back({"s", stop, 21});
    // The stop gets its own thread, since its log line meets the pipe and the test must go on
    // whatever happens there.
    auto stopping = std::async(std::launch::async, [] { claude_run::stop_turn(21, claude_link_state::turn_stop(1)); });
    // Once the stop has notified the turn, the turn's own task must be able to take the lock.
    auto listed = std::async(std::launch::async, [&] {
        // Waits for the kick first and asks for the running turns only then, so the list is wanted
        // while the stop may still be busy with its log line. A lock held across that line would
        // keep this thread waiting too.
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline && !stop->try_take();)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return claude_run::running_turn_ids();
    });
    bool free = listed.wait_for(test_support::wait_limit) == std::future_status::ready;
    EXPECT_TRUE(free) << "the lock was held while the log waited";
    // Has to come before `stopping.wait()`: a writer that waits for a reader on a pipe goes on
    // only when one opens it. O_NONBLOCK makes this open return even if nobody is writing.
    files::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the log line through
    stopping.wait();
    // The turn is still listed, as a stop only notifies it and leaves the entry in place.
    EXPECT_EQ(listed.get(), std::vector<uint64_t>{21});
    fs::remove(fifo);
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

    // Each mark says how far a turn's events had gone at one heartbeat: turn 5 up to 12, then up
    // to 14. An acknowledgement uses up the oldest mark.
    claude_link_state::lock_link()->marks.push_back({{5, 12}});
    claude_link_state::lock_link()->marks.push_back({{5, 14}});
    dispatch(ack);
    {
        // The block gives the link state back before the next dispatch needs it. The mark of 12
        // removed events 10, 11 and 12, so 13 and 14 remain; going by the newest mark would have
        // dropped events not yet acknowledged.
        auto state = claude_link_state::lock_link();
        ASSERT_EQ(state->book.at(5).size(), 2u);
        EXPECT_EQ(state->book.at(5).front().seq, 13u);
        EXPECT_EQ(state->sent.at(5), 14u);
    }
    // The mark of 14 covers the last two events. With none left, the turn disappears from both the
    // book and `sent`, so finished turns do not pile up there.
    dispatch(ack);
    auto state = claude_link_state::lock_link();
    EXPECT_FALSE(state->book.contains(5));
    EXPECT_FALSE(state->sent.contains(5));
}

TEST_F(Dispatcher, InputAndPermissionAnswersReachTheHostThatHoldsTheTurn) {
    std::vector<claude_run_host::HostInput> delivered;
    // Stands in for a session host that holds turn 31; its function returns true to say that it
    // took the input.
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
    // One function receives both kinds, in the order they were dispatched. std::get throws if a
    // frame was turned into the wrong alternative.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(std::get<claude_run_host::MoreInput>(delivered[0]).text, "more");
    EXPECT_EQ(std::get<claude_run_host::PermissionAnswer>(delivered[1]).decision, "allow");

    input.mutable_input()->set_turn_id(32);
    dispatch(input);
    answer.mutable_permission_answer()->set_turn_id(32);
    dispatch(answer);
    EXPECT_NE(log().find("claude: an input for turn 32: no turn of it held"), std::string::npos);
    // The host's function refers to the local `delivered`, so it must not stay in the shared list
    // after this test.
    claude_run_host::lock_hosts()->hosts.clear();
}

}  // namespace

namespace {

TEST_F(Dispatcher, ASessionWatchReplacesTheConnectionsWatchList) {
    boost::asio::io_context io;
    // The io_context is never run here, so nothing posted to it happens and the test sees only
    // what dispatch does itself.
    m_watch.watch = std::make_shared<claude_link_watch::Watch>(io.get_executor(), m_watch.queue, 65536);
    AgentDown frame;
    // "a" comes twice and is watched once, at its first place.
    for (const char* id : {"a", "b", "a"}) frame.mutable_session_watch()->add_session_ids(id);
    dispatch(frame);
    EXPECT_EQ(m_watch.watch->watched(), (std::vector<std::string>{"a", "b"}));
    // The new list takes the place of the old one instead of adding to it, so an empty list ends
    // every watch.
    frame.mutable_session_watch()->clear_session_ids();
    dispatch(frame);
    EXPECT_TRUE(m_watch.watch->watched().empty());
    EXPECT_FALSE(m_watch.queue->pop());
    m_watch.watch.reset();  // its wake-up lives on this test's io_context
}

// The assistant's steps reach its transport, which answers on the link's queue with the frame's ids.
TEST_F(Dispatcher, TheAssistantsStepsAreAnsweredOnTheLink) {
    // The pending calls are shared by the whole process; a leftover one could match the ids used
    // below.
    zephyn_link::lock_pending()->clear();
    AgentDown frame;
    // The frame has its two ids but no step to carry out, which makes it a "bad_ask". The ids come
    // back even so, since they are what ties the answer to its ask.
    frame.mutable_zephyn()->set_ask_id(3);
    frame.mutable_zephyn()->set_call_id(4);
    EXPECT_FALSE(dispatch(frame));
    auto answer = m_link.queue->pop();
    ASSERT_TRUE(answer && answer->has_zephyn());
    EXPECT_EQ(answer->zephyn().ask_id(), 3u);
    EXPECT_EQ(answer->zephyn().call_id(), 4u);
    EXPECT_EQ(answer->zephyn().error(), "bad_ask");

    // The frame keeps its ids and now cancels a call that is not waiting. It is still answered,
    // with `done`, so the other side is not left hanging.
    frame.mutable_zephyn()->set_cancel(true);
    dispatch(frame);
    answer = m_link.queue->pop();
    ASSERT_TRUE(answer && answer->has_zephyn());
    EXPECT_TRUE(answer->zephyn().done());
    EXPECT_EQ(log().find("dropped"), std::string::npos);
}

}  // namespace
