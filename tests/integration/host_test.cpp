// Resumed sessions end to end: resumes and more input from the fake agent service reach a session host
// running the fake CLI in its host mode, and its entries come back booked over the link.
#include "unit/claude/link/link_fixture.hpp"

#include "claude/runs/claude_attach.hpp"
#include "claude/runs/claude_run_host_task.hpp"
#include "claude/runs/claude_run_resume.hpp"
#include "claude/state/claude_run_host.hpp"
#include "platform/fake/keep_awake_fake.hpp"
#include "support/fake_claude.hpp"
#include "support/http_server.hpp"
#include "support/temp_folder.hpp"
#include "support/waits.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

using claude_proto::AgentDown;
using claude_proto::AgentTurnEvent;
using claude_proto::AgentUp;
using test_support::AgentPeer;
using test_support::FakeAgentService;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A test scripts the service's side of a connection: it sends a resume, reads the turn's events up
// to its end or failure, and may answer, cancel or add input from the callback on the way. The
// fixture installs a runner with the fake CLI and short waits, and run_once collects the events
// the service received. A test then checks what its script read, the collected events and the
// calls the fake CLI recorded. Tests that change m_runner install it again before run_once. Hosts
// and turns live in process-wide tables, so the fixture's destructor waits for the hosts and
// clears up.
constexpr const char* session = "0b8f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a";

// A stopped turn counts as an end, not as a failure. read_turn stops at such an entry, and
// expect_numbered_once wants exactly one of them in a turn.
bool is_terminal(const AgentTurnEvent& event) { return event.has_end() || event.has_failure(); }

// `more` runs after the defaults are set, so it can add a model, a policy or attachments and can
// also replace the session id, as the bad resumes do.
AgentDown resume_frame(uint64_t turn_id, const std::string& prompt,
                       std::function<void(claude_proto::AgentResume&)> more = {}) {
    AgentDown frame;
    auto* resume = frame.mutable_resume();
    resume->set_turn_id(turn_id);
    resume->set_session_id(session);
    resume->set_prompt(prompt);
    if (more) more(*resume);
    return frame;
}

// The frame names the turn and not the session, so the host holding that turn has to exist first;
// tests that need the text delivered wait for is_hosted before they send it.
AgentDown input_frame(uint64_t turn_id, const std::string& text) {
    AgentDown frame;
    frame.mutable_input()->set_turn_id(turn_id);
    frame.mutable_input()->set_text(text);
    return frame;
}

// `id` is the one the ask event carried. The decision goes out as spelled, so a test can also send
// a word that does not count as a permission.
AgentDown answer_frame(uint64_t turn_id, const std::string& id, const std::string& decision) {
    AgentDown frame;
    frame.mutable_permission_answer()->set_turn_id(turn_id);
    frame.mutable_permission_answer()->set_id(id);
    frame.mutable_permission_answer()->set_decision(decision);
    return frame;
}

// A cancel only asks for the stop. The turn still reports a terminal entry of its own, so the
// scripts go on reading after they send this.
AgentDown cancel_frame(uint64_t turn_id) {
    AgentDown frame;
    frame.mutable_turn_cancel()->set_turn_id(turn_id);
    return frame;
}

// Reads the Mac's frames until the turn's terminal entry; its events on the way are given to `seen`.
std::optional<AgentTurnEvent> read_turn(AgentPeer& peer, uint64_t turn_id,
                                        const std::function<void(const AgentTurnEvent&)>& seen = {}) {
    // Frames of other kinds and of other turns are dropped on the way, so a script has to read its
    // turns in the order they end. The callback runs before the terminal check and sees the last
    // entry too.
    while (auto frame = peer.read()) {
        if (!frame->has_turn_event() || frame->turn_event().turn_id() != turn_id) continue;
        if (seen) seen(frame->turn_event());
        // The service answers at once: the session's next turn may come before the ended turn's task has
        // let go of it.
        if (is_terminal(frame->turn_event())) return frame->turn_event();
    }
    // No more frames came and the turn had not ended; callers test the optional before they look
    // into it.
    return std::nullopt;
}

// One session with a transcript and a project folder in a temporary home, and a runner that starts
// the fake CLI. The constructor leaves everything ready for run_once; a test may still change the
// transcript's age, the timings or the fake's behaviour before it.
class HostEndToEnd : public link_test::LinkFixture {
protected:
    // The CLI lookup reaches m_fake through `this`, so it must not run once the fixture is gone;
    // the destructor waits for the hosts and takes the resume task away before the members go.
    HostEndToEnd() {
        m_runner.locate_cli = [this]() -> std::optional<std::string> { return m_fake.installed().string(); };
        m_runner.wait_step = 50ms;
        // Long enough for a script's next resume to find the host still waiting, and short enough
        // for a host to end by itself while the destructor waits.
        m_runner.host_timing.idle_shutdown = 1500ms;
        m_runner.host_timing.grace = 300ms;
        // Zero puts no gap between bookings, so each rise of the token count goes upward; the
        // token test sets an hour to see the other side.
        m_runner.host_timing.tokens_every = 0ms;
        claude_run_resume::install_resume_runner(m_runner);
        fs::create_directories(m_home.path() / "proj");
        // A minute without writing makes the session count as still. With five seconds a resume
        // would wait for another CLI first, as ASessionAnotherCliWritesIsWaitedFor shows.
        write_transcript(std::chrono::seconds(60));
    }
    // Hosts outlive the connection that started them and end after their idle time, so they are
    // waited for while the fake CLI and the home folder still exist. The result of the wait is
    // dropped because the check after it reports the number left.
    ~HostEndToEnd() override {
        (void)test_support::eventually([] { return claude_run_host_task::running_hosts() == 0; });
        EXPECT_EQ(claude_run_host_task::running_hosts(), 0u);
        claude_run::set_resume_task({});
        // A test may have put in an entry with no thread behind it, which waiting for running
        // hosts would not remove.
        claude_run_host::lock_hosts()->hosts.clear();
    }

    // The session's transcript, last written `age` ago.
    void write_transcript(std::chrono::seconds age) {
        // The cwd in this line is the folder the tests expect the CLI to start in, and the file's
        // name carries the session id. The timestamp is fixed; the session's age comes from the
        // file times set below.
        nlohmann::json line = {{"type", "user"},
                               {"cwd", (m_home.path() / "proj").string()},
                               {"sessionId", session},
                               {"uuid", "u1"},
                               {"timestamp", "2026-01-01T00:00:00.000Z"},
                               {"message", {{"role", "user"}, {"content", "hi"}}}};
        fs::path file =
            m_home.write(fs::path(".claude/projects/-proj") / (std::string(session) + ".jsonl"), line.dump() + "\n");
        auto when = std::chrono::system_clock::now() - age;
        // utimes takes the access time first and the modification time second, each split into
        // seconds and microseconds: 12'345'678 microseconds become 12 seconds and 345'678. Both
        // get the same moment.
        timeval times[2];
        for (auto& t : times) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
            t.tv_sec = us / 1'000'000;
            t.tv_usec = us % 1'000'000;
        }
        ::utimes(file.c_str(), times);
    }

    // Runs one connection with the script and waits until no turn runs and no host is left.
    void run_once(FakeAgentService::Script script) {
        // The service is a local, so its frames have to be copied into the fixture before this
        // method returns. The script may capture a test's variables by reference, because the
        // connection it serves is awaited here.
        FakeAgentService service(std::move(script));
        auto connection = start(prep_for(service), env(std::chrono::seconds(1)));
        link_test::await(connection, std::chrono::seconds(60));
        (void)test_support::eventually([] { return claude_run::running_turn_ids().empty(); });
        // Turns are what has to be over at this point; an idle host may still be waiting for its
        // session's next turn, and the exit test counts on finding one.
        EXPECT_TRUE(claude_run::running_turn_ids().empty());
        // A test may call run_once more than once with the same turn ids, so events of an earlier
        // run must not mix with the new ones.
        m_events.clear();
        for (const auto& frame : service.received_of(AgentUp::kTurnEvent)) m_events.push_back(frame.turn_event());
        m_received = service.received_of(AgentUp::kSessionTasks);
    }

    // Keeps the order in which the service received the events, which expect_numbered_once
    // compares with their numbers.
    std::vector<AgentTurnEvent> events(uint64_t turn_id) const {
        std::vector<AgentTurnEvent> out;
        for (const auto& event : m_events)
            if (event.turn_id() == turn_id) out.push_back(event);
        return out;
    }

    // Numbers start at 1 for each turn and rise by one: three events must carry 1, 2 and 3. A
    // lost, repeated or swapped event breaks the match at its place, and a second terminal entry
    // fails the count.
    static void expect_numbered_once(const std::vector<AgentTurnEvent>& events) {
        for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq(), i + 1) << events[i].DebugString();
        EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal), 1);
    }

    // The base class is built before this member, so m_home already exists when its path is read
    // here.
    test_support::FakeClaude m_fake{m_home.path()};
    // How resumes run, as the agent plugin installs it: the fake CLI and short waits.
    claude_run_resume::ResumeRunner m_runner;
    // Events of all turns from the last run_once, in order of arrival; events() picks out one
    // turn.
    std::vector<AgentTurnEvent> m_events;
    std::vector<AgentUp> m_received;
};

// The second resume comes while the first turn's host is idle, so it must be handed to the running
// CLI and not start another. After that the host is left alone until its idle time has passed.
TEST_F(HostEndToEnd, TwoTurnsRunOnOneHostAndItShutsDownWhenIdle) {
    std::optional<AgentTurnEvent> first, second;
    run_once([&](AgentPeer& peer) {
        // A script that gets no hello returns at once and leaves its results empty, which the
        // assertions after run_once then report.
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "hello", [](auto& r) { r.set_model("opus"); }));
        first = read_turn(peer, 1);
        peer.send(resume_frame(2, "again"));
        second = read_turn(peer, 2);
        peer.close();
    });
    ASSERT_TRUE(first && first->has_end()) << (first ? first->DebugString() : "none");
    EXPECT_EQ(first->end().result(), "echo: hello");
    EXPECT_EQ(first->end().session_id(), session);
    ASSERT_TRUE(second && second->has_end()) << (second ? second->DebugString() : "none");
    EXPECT_EQ(second->end().result(), "echo: again");
    expect_numbered_once(events(1));
    expect_numbered_once(events(2));

    // These records are a snapshot. The exit status is read afresh further down, because the CLI
    // may still be running now.
    auto calls = m_fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);  // one CLI for both turns
    EXPECT_EQ(calls[0].cwd, (m_home.path() / "proj").string());
    auto& argv = calls[0].argv;
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "opus"), argv.end());
    // The whole input is compared: one JSON message a line, in the order of the turns, with
    // nothing written between them.
    EXPECT_EQ(calls[0].stdin_text, R"({"message":{"content":"hello","role":"user"},"type":"user"})"
                                   "\n"
                                   R"({"message":{"content":"again","role":"user"},"type":"user"})"
                                   "\n");
    // The idle host closed the CLI's input, and the CLI ended on it.
    (void)test_support::eventually([&] { return m_fake.calls("print")[0].exit_status.has_value(); });
    EXPECT_EQ(m_fake.calls("print")[0].exit_status, 0);
    // The CLI notes its status just before it exits; the host lets go of the session once it reaped it, and
    // before its thread ends.
    (void)test_support::eventually([] { return claude_run_host_task::running_hosts() == 0; });
    EXPECT_EQ(claude_run_host_task::running_hosts(), 0u);
    EXPECT_FALSE(claude_run_host::is_hosted(session));
    // The model asked for is kept for the session.
    EXPECT_EQ(claude_host_state::session_run_settings(session).model, "opus");
}

// The other way for a host to end: with an hour of idle time it is still there after the run, and
// the exit has to end it.
TEST_F(HostEndToEnd, TheExitShutsAnIdleHostDownAndJoinsTheRunThreads) {
    m_runner.host_timing.idle_shutdown = std::chrono::hours(1);  // only the exit ends the host in time
    claude_run_resume::install_resume_runner(m_runner);
    std::optional<AgentTurnEvent> first;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "hello"));
        first = read_turn(peer, 1);
        peer.close();
    });
    ASSERT_TRUE(first && first->has_end()) << (first ? first->DebugString() : "none");
    EXPECT_EQ(claude_run_host_task::running_hosts(), 1u) << "the host waits for the session's next turn";

    // The shutdown has to come before the join: the idle host would not end by itself within the
    // join's limit.
    claude_run_host_task::shut_down_hosts();
    EXPECT_TRUE(claude_run::join_run_threads(test_support::wait_limit));
    EXPECT_EQ(claude_run_host_task::running_hosts(), 0u);
    EXPECT_FALSE(claude_run_host::is_hosted(session));
    // The host closed the CLI's input and reaped it before its thread ended.
    ASSERT_EQ(m_fake.calls("print").size(), 1u);
    EXPECT_EQ(m_fake.calls("print")[0].exit_status, 0);
}

// The hold on the machine has to begin with the turn's CLI and be gone after the turn, and the
// link's own list of awake sessions has to be empty of the session again.
TEST_F(HostEndToEnd, AKeptAwakeSessionHoldsTheMachineAwakeWhileItsTurnRuns) {
    // The test keeps its own share of the layer, so the records can still be read after the link
    // has been given no layer at all.
    auto layer = std::make_shared<platform::keep_awake::FakeKeepAwake>();
    claude_link_awake::setup(layer);
    // The session is marked before its resume arrives, so the turn finds the wish already kept.
    claude_host_state::host_state_lock()->kept.awake.edit() = {session};
    std::vector<platform::keep_awake::FakeKeepAwake::Record> during;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        // HANG makes the fake CLI say something and then stay in its turn until it is interrupted,
        // which leaves time to look at the records in between.
        peer.send(resume_frame(1, "HANG"));
        (void)read_turn(peer, 1, [&](const AgentTurnEvent& event) {
            // Once a snapshot holds a record, later texts neither replace it nor cancel again.
            if (!event.has_text() || !during.empty()) return;
            during = layer->records();
            peer.send(cancel_frame(1));
        });
        peer.close();
    });
    claude_link_awake::setup(nullptr);
    ASSERT_EQ(during.size(), 1u);
    // The hold is tied to the CLI's process, not to the program that started it.
    EXPECT_EQ(during[0].pid, static_cast<uint32_t>(m_fake.calls("print").at(0).pid));
    EXPECT_FALSE(during[0].killed);
    auto after = layer->records();
    // Still one record, so no second hold was started for the same turn.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].killed);
    EXPECT_FALSE(claude_link_awake::lock_awake()->sessions.contains(session));
}

// Three turns of one session ask the same question and get three answers. Each answer is checked
// in three places: the CLI's result, the decision booked upward and the line written to the CLI.
TEST_F(HostEndToEnd, PermissionAsksAreAnsweredAllowAndDeny) {
    std::vector<std::string> results;
    std::vector<AgentTurnEvent> asks;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        uint64_t turn = 1;
        // The words are matched exactly: "Allow" with a capital is not a permission, so the second
        // turn ends as "denied".
        for (const char* decision : {"allow", "Allow", "allow_always"}) {
            peer.send(resume_frame(turn, "ASK please"));
            auto end = read_turn(peer, turn, [&](const AgentTurnEvent& event) {
                if (!event.has_ask()) return;
                asks.push_back(event);
                peer.send(answer_frame(turn + 100, event.ask().id(), "allow"));  // another turn's: ignored
                peer.send(answer_frame(turn, event.ask().id(), decision));
            });
            results.push_back(end && end->has_end() ? end->end().result() : "none");
            ++turn;
        }
        peer.close();
    });
    EXPECT_EQ(results, (std::vector<std::string>{"allowed", "denied", "allowed"}));
    ASSERT_EQ(asks.size(), 3u);
    EXPECT_EQ(asks[0].ask().id(), "ask-1");
    EXPECT_EQ(asks[0].ask().tool(), "Bash");
    EXPECT_EQ(asks[0].ask().description(), "List the files");
    EXPECT_EQ(asks[0].ask().command(), "ls -la");
    std::vector<std::string> decisions;
    for (const auto& event : m_events)
        if (event.has_decision()) decisions.push_back(event.decision().decision());
    // What is booked is the decision that took effect, not the word received: "Allow" goes upward
    // as "deny", while "allow_always" keeps its name.
    EXPECT_EQ(decisions, (std::vector<std::string>{"allow", "deny", "allow_always"}));
    // The turns shared the first CLI, so its input holds both the refusal of turn 2 and the
    // lasting permission of turn 3.
    std::string in = m_fake.calls("print").at(0).stdin_text;
    EXPECT_NE(in.find(R"("response":{"behavior":"deny","message":"The person did not allow it."})"), std::string::npos);
    EXPECT_NE(in.find(R"("updatedPermissions":[{"type":"addRules"}])"), std::string::npos);
    for (uint64_t turn = 1; turn <= 3; ++turn) expect_numbered_once(events(turn));
}

TEST_F(HostEndToEnd, AnAskLeftUnansweredIsDeniedWhenItExpires) {
    // No answer is sent while the turn runs, so this expiry is what lets it go on.
    m_runner.host_timing.ask_expiry = 300ms;
    claude_run_resume::install_resume_runner(m_runner);
    std::optional<AgentTurnEvent> end;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "ASK"));
        end = read_turn(peer, 1);
        // An answer after the expiry changes nothing.
        peer.send(answer_frame(1, "ask-1", "allow"));
        peer.close();
    });
    ASSERT_TRUE(end && end->has_end()) << (end ? end->DebugString() : "none");
    EXPECT_EQ(end->end().result(), "denied");
    auto all = events(1);
    // The expiry is booked as a decision with the ask's id, in the same form as an answer from a
    // person.
    auto decision = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.has_decision(); });
    ASSERT_NE(decision, all.end());
    EXPECT_EQ(decision->decision().id(), "ask-1");
    EXPECT_EQ(decision->decision().decision(), "deny");
    expect_numbered_once(all);
}

// A cancel arrives where an answer was due. The ask must not stay open in the turn's events, so
// its refusal has to be booked before the terminal entry.
TEST_F(HostEndToEnd, AnUnansweredAskIsDeniedWhenItsTurnIsCancelled) {
    std::optional<AgentTurnEvent> end;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "ASK"));
        end = read_turn(peer, 1, [&](const AgentTurnEvent& event) {
            if (event.has_ask()) peer.send(cancel_frame(1));
        });
        peer.close();
    });
    ASSERT_TRUE(end && end->has_end()) << (end ? end->DebugString() : "none");
    EXPECT_TRUE(end->end().stopped());
    auto all = events(1);
    // Guards the index below, since size() - 2 would wrap round on a list of one or none.
    ASSERT_GE(all.size(), 2u);
    // The interrupt ended the turn: the open ask goes upward as denied before the end.
    EXPECT_TRUE(all[all.size() - 2].has_decision());
    EXPECT_EQ(all[all.size() - 2].decision().decision(), "deny");
    // The CLI was asked to stop through its input, not merely killed.
    EXPECT_NE(m_fake.calls("print").at(0).stdin_text.find(claude_run_host_task::interrupt_line), std::string::npos);
}

// The prompt and the added input each owe a result. The turn must not end at the first one, so its
// end has to carry the answer to "two".
TEST_F(HostEndToEnd, MoreInputNeedsAResultOfItsOwn) {
    std::optional<AgentTurnEvent> end;
    std::vector<std::string> texts;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "PAIR one"));
        // The input goes to the host that holds turn 1 once it is held.
        EXPECT_TRUE(test_support::eventually([] { return claude_run_host::is_hosted(session); }));
        peer.send(input_frame(1, "two"));
        end = read_turn(peer, 1, [&](const AgentTurnEvent& event) {
            if (event.has_text()) texts.push_back(event.text().text());
        });
        peer.close();
    });
    ASSERT_TRUE(end && end->has_end()) << (end ? end->DebugString() : "none");
    EXPECT_EQ(end->end().result(), "echo: two");
    expect_numbered_once(events(1));
}

TEST_F(HostEndToEnd, TokenCountsAreBookedOnlyWhenTheyRoseAndNotTooOften) {
    // The same turn runs under both gaps. With none, the counts 7 and 14 are both booked; with an
    // hour between bookings, 7 goes out and 14 comes too soon.
    struct Case {
        std::chrono::milliseconds every;
        std::vector<uint64_t> counts;
    } cases[] = {{0ms, {7, 14}}, {std::chrono::hours(1), {7}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.every.count());
        m_runner.host_timing.tokens_every = c.every;
        claude_run_resume::install_resume_runner(m_runner);
        // Both cases use turn 1, so what the link keeps from the first case is dropped before the
        // second begins.
        claude_link_state::reset_link_state();
        run_once([&](AgentPeer& peer) {
            if (!peer.read_until(AgentUp::kHello)) return;
            peer.send(FakeAgentService::welcome());
            peer.send(resume_frame(1, "PAIR one"));
            EXPECT_TRUE(test_support::eventually([] { return claude_run_host::is_hosted(session); }));
            peer.send(input_frame(1, "two"));
            (void)read_turn(peer, 1);
            peer.close();
        });
        std::vector<uint64_t> counts;
        for (const auto& event : events(1))
            if (event.has_tokens()) counts.push_back(event.tokens().output_tokens());
        EXPECT_EQ(counts, c.counts);
        // The old host must be gone before the next case: the session would still count as hosted,
        // and the resume could land on a host with the earlier gap.
        EXPECT_TRUE(test_support::eventually([] { return claude_run_host_task::running_hosts() == 0; }));
    }
}

TEST_F(HostEndToEnd, ACancelledTurnOfACliThatIgnoresInterruptsEndsItsHost) {
    // The presence of this file, even empty, makes the fake CLI take no notice of interrupts.
    m_fake.file("ignore-interrupt", "");
    std::optional<AgentTurnEvent> end;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "HANG"));
        end = read_turn(peer, 1, [&](const AgentTurnEvent& event) {
            if (!event.has_text()) return;
            peer.send(cancel_frame(1));
            peer.send(input_frame(1, "too late"));  // the turn is stopping: never written
        });
        peer.close();
    });
    ASSERT_TRUE(end && end->has_end()) << (end ? end->DebugString() : "none");
    // A CLI ended by force still gives a stopped end and no failure, because the turn was
    // cancelled.
    EXPECT_TRUE(end->end().stopped());
    auto calls = m_fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    // The whole process group has to go, so that no child of the CLI is left running.
    EXPECT_TRUE(test_support::process_group_gone_within(calls[0].pgid));
    EXPECT_EQ(calls[0].stdin_text.find("too late"), std::string::npos) << calls[0].stdin_text;
}

// The counterpart of the CLI that ignores interrupts: one that obeys ends its turn and keeps its
// process, so the next resume needs no new CLI.
TEST_F(HostEndToEnd, AnInterruptedTurnEndsStoppedAndTheHostTakesTheNext) {
    std::optional<AgentTurnEvent> first, second;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "HANG"));
        first = read_turn(peer, 1, [&](const AgentTurnEvent& event) {
            if (event.has_text()) peer.send(cancel_frame(1));
        });
        peer.send(resume_frame(2, "next"));
        second = read_turn(peer, 2);
        peer.close();
    });
    ASSERT_TRUE(first && first->has_end());
    EXPECT_TRUE(first->end().stopped());
    EXPECT_EQ(first->end().result(), "interrupted");
    ASSERT_TRUE(second && second->has_end());
    EXPECT_EQ(second->end().result(), "echo: next");
    EXPECT_EQ(m_fake.calls("print").size(), 1u);
}

// The death of the CLI ends its host as well. The failure must carry the CLI's own "boom", and the
// session must be free for a resume sent right after it.
TEST_F(HostEndToEnd, ACliThatDiesMidTurnFailsTheTurnWithItsOwnWords) {
    std::optional<AgentTurnEvent> first, second;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "GARBAGE then DIE"));
        first = read_turn(peer, 1);
        peer.send(resume_frame(2, "after"));
        second = read_turn(peer, 2);
        peer.close();
    });
    ASSERT_TRUE(first && first->has_failure()) << (first ? first->DebugString() : "none");
    EXPECT_NE(first->failure().text().find("boom"), std::string::npos) << first->failure().text();
    // A new host takes the next turn, in the session's folder.
    ASSERT_TRUE(second && second->has_end()) << (second ? second->DebugString() : "none");
    auto calls = m_fake.calls("print");
    // Two calls, one for each turn: the dead CLI cannot be used again.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].cwd, (m_home.path() / "proj").string());
}

TEST_F(HostEndToEnd, StandardErrorCountsOnlyForTheTurnItCameIn) {
    std::optional<AgentTurnEvent> first, second;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        // NOISE writes to standard error in a turn that still ends well; DIE then fails the next
        // turn, whose words must come from that turn alone.
        peer.send(resume_frame(1, "NOISE"));
        first = read_turn(peer, 1);
        peer.send(resume_frame(2, "DIE"));
        second = read_turn(peer, 2);
        peer.close();
    });
    ASSERT_TRUE(first && first->has_end()) << (first ? first->DebugString() : "none");
    ASSERT_TRUE(second && second->has_failure()) << (second ? second->DebugString() : "none");
    // The first turn's words on standard error do not make the second one's failure an overload.
    EXPECT_EQ(second->failure().code(), 1) << second->failure().text();
    EXPECT_EQ(second->failure().text().find("overloaded"), std::string::npos) << second->failure().text();
}

// Two waits overlap here, the open ask's and the cancelled turn's. The earlier one, the stop, has
// to win even though the CLI gives no reply to either.
TEST_F(HostEndToEnd, AnOpenAskDoesNotHoldOffTheStopOfACancelledTurn) {
    m_fake.file("ignore-interrupt", "");
    std::optional<AgentTurnEvent> end;
    // Taken before the connection starts, so the limit below covers the whole run and is meant to
    // be loose.
    auto started = std::chrono::steady_clock::now();
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "ASK"));
        end = read_turn(peer, 1, [&](const AgentTurnEvent& event) {
            if (event.has_ask()) peer.send(cancel_frame(1));
        });
        peer.close();
    });
    ASSERT_TRUE(end && end->has_end()) << (end ? end->DebugString() : "none");
    EXPECT_TRUE(end->end().stopped());
    // The CLI ignored the interrupt and was ended at the stop deadline, not at the ask's far later expiry.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    auto calls = m_fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(test_support::process_group_gone_within(calls[0].pgid));
}

// The entry put in below answers each message with false. The resume must then start a host of its
// own and not fail the turn or wait for the old one.
TEST_F(HostEndToEnd, AHostThatWentAwayGivesWayToANewOneInTheSessionsFolder) {
    // An entry whose host no longer takes messages, as one on its way out.
    claude_run_host::lock_hosts()->hosts.push_back(
        {session, std::nullopt, [](claude_run_host::HostInput&&) { return false; }, claude_run_host::next_host_id()});
    std::optional<AgentTurnEvent> end;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "hello"));
        end = read_turn(peer, 1);
        peer.close();
    });
    ASSERT_TRUE(end && end->has_end()) << (end ? end->DebugString() : "none");
    EXPECT_EQ(end->end().result(), "echo: hello");
    auto calls = m_fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cwd, (m_home.path() / "proj").string());
}

// While turns resume, the session's folder trades names again and again with a link to a folder outside the
// home folder: a resume whose check meets the link fails, and every CLI that starts works in the folder that
// was checked, whatever its name by then, never where the link leads. Each turn ends its CLI, so that each
// resume starts one.
TEST_F(HostEndToEnd, EveryResumedCliStartsInTheCheckedFolderWhileItsNameIsSwappedForALink) {
    const fs::path proj = m_home.path() / "proj";
    // Begins as the link and trades with proj, so at any moment one of the two names is the real
    // folder and the other leads outside.
    const fs::path aside = m_home.path() / "proj-aside";
    test_support::TempFolder outside("outside-home");
    fs::create_directory_symlink(outside.path(), aside);
    // RENAME_EXCHANGE swaps both names in one step. Two plain renames would leave a moment without
    // a folder, and resumes would fail for that reason instead of meeting the link.
    auto exchange = [&] { return ::renameat2(AT_FDCWD, proj.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0; };
    // Read by the swapping thread while the test's thread clears it, hence atomic.
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        while (swapping) exchange();
    });
    constexpr uint64_t resumes = 40;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        for (uint64_t turn = 1; turn <= resumes; ++turn) {
            peer.send(resume_frame(turn, "DIE"));
            // A resume refused at the check also gives a terminal entry and the loop goes on; it
            // breaks off when no entry comes at all.
            if (!read_turn(peer, turn)) break;
            // The next resume of the session waits for this one's task to let go of it.
            (void)test_support::eventually([] { return claude_run::running_turn_ids().empty(); });
        }
        peer.close();
    });
    // The thread is stopped and joined before the assertions, since one of them may leave the test
    // early and destroying a joinable thread ends the program.
    swapping = false;
    swapper.join();
    // After an odd number of swaps the link holds proj's name; one more swap gives the name back
    // to the real folder.
    if (fs::is_symlink(proj)) EXPECT_TRUE(exchange());

    const auto calls = m_fake.calls("print");
    // Without a single call the loop below would pass having checked nothing.
    ASSERT_FALSE(calls.empty()) << "no resume got past the check";
    int outside_cwd = 0;
    // The checked folder may bear either name when the CLI notes where it is, so both count as
    // right; a third path means that the link was followed.
    for (const auto& call : calls)
        if (call.cwd != proj.string() && call.cwd != aside.string()) ++outside_cwd;
    EXPECT_EQ(outside_cwd, 0) << "of " << calls.size() << " CLIs";
    // How many resumes get past the check depends on timing, so the number is printed and not
    // tested.
    std::printf("%zu of %llu resumes started their CLI\n", calls.size(), static_cast<unsigned long long>(resumes));
}

TEST_F(HostEndToEnd, BadResumesFailWithTheirWords) {
    struct Case {
        AgentDown frame;
        int32_t code;
        const char* text;
    };
    // An id of 65 letters, one with a slash, one with a leading hyphen, a plain one that has no
    // transcript, and a prompt of white space alone. Each case has its own turn id, by which its
    // events are found later.
    std::vector<Case> cases = {
        {resume_frame(1, "x", [](auto& r) { r.set_session_id(std::string(65, 'a')); }), 8, "unknown_session"},
        {resume_frame(2, "x", [](auto& r) { r.set_session_id("a/b"); }), 8, "unknown_session"},
        {resume_frame(3, "x", [](auto& r) { r.set_session_id("-abc"); }), 8, "unknown_session"},
        {resume_frame(4, "x", [](auto& r) { r.set_session_id("abc"); }), 8, "unknown_session"},
        {resume_frame(5, " \n\t"), 8, "the resume has no prompt"},
    };
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        for (const auto& c : cases) {
            peer.send(c.frame);
            (void)read_turn(peer, c.frame.resume().turn_id());
        }
        peer.close();
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto all = events(c.frame.resume().turn_id());
        // The failure is the turn's one event: a refused resume books nothing before it.
        ASSERT_EQ(all.size(), 1u);
        ASSERT_TRUE(all[0].has_failure());
        EXPECT_EQ(all[0].failure().code(), c.code);
        EXPECT_EQ(all[0].failure().text(), c.text);
    }
    // Each refusal has to come before a CLI is started.
    EXPECT_TRUE(m_fake.calls("print").empty());
}

TEST_F(HostEndToEnd, ASessionAnotherCliWritesIsWaitedFor) {
    // Replaces the constructor's transcript with one written five seconds ago, which looks like a
    // session still in use.
    write_transcript(std::chrono::seconds(5));
    std::optional<AgentTurnEvent> stopped, late;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "x"));
        // The wait shows itself as a tool entry, so the cancel reaches the turn while it is still
        // waiting.
        stopped = read_turn(peer, 1, [&](const AgentTurnEvent& event) {
            if (event.has_tool()) peer.send(cancel_frame(1));
        });
        // The one-second deadline runs out before the transcript counts as still, so this turn
        // fails with code 6.
        peer.send(resume_frame(2, "x", [](auto& r) { r.mutable_policy()->set_deadline_s(1); }));
        late = read_turn(peer, 2);
        peer.close();
    });
    auto first = events(1);
    // The wait's entry and the stopped end, with nothing from a CLI between them.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].tool().id(), "murmurly-wait");
    EXPECT_EQ(first[0].tool().status(), 1);
    ASSERT_TRUE(stopped && stopped->has_end());
    EXPECT_TRUE(stopped->end().stopped());
    ASSERT_TRUE(late && late->has_failure());
    EXPECT_EQ(late->failure().code(), 6);
    EXPECT_EQ(late->failure().text(), "the session's other claude never went still");
    EXPECT_NE(
        log().find(fmt::format("claude: session {} written by another claude now: waiting till it is still", session)),
        std::string::npos);
    EXPECT_TRUE(m_fake.calls("print").empty());
}

TEST_F(HostEndToEnd, AForkIsHostedUnderItsNewSessionOnceTheCliNamesIt) {
    std::optional<AgentTurnEvent> end;
    // Both flags start with the value that fails the test, so a script that returns early cannot
    // pass.
    bool renamed = false;
    bool still_fork_key = true;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        // Until the CLI names the new session the host is kept under a key made from the turn,
        // here "fork-9" for turn 9.
        peer.send(resume_frame(9, "fork it", [](auto& r) { r.set_fork(true); }));
        end = read_turn(peer, 9);
        // The idle host is found under the forked session's id, no longer under its turn.
        if (end && end->has_end()) renamed = claude_run_host::is_hosted(end->end().session_id());
        // Both lookups are made inside the script, because the idle host lets go of its session
        // after 1.5 seconds and could be gone once run_once returns.
        still_fork_key = claude_run_host::is_hosted("fork-9");
        peer.close();
    });
    ASSERT_TRUE(end && end->has_end()) << (end ? end->DebugString() : "none");
    std::string forked = end->end().session_id();
    EXPECT_TRUE(forked.starts_with("f0f0f0f0-")) << forked;
    EXPECT_TRUE(renamed);
    EXPECT_FALSE(still_fork_key);
    auto calls = m_fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(std::find(calls[0].argv.begin(), calls[0].argv.end(), "--fork-session"), calls[0].argv.end());
}

// The first turn's file comes from the kept origin and is fetched; the second one's address lies
// elsewhere, so that turn fails without its prompt being run.
TEST_F(HostEndToEnd, AFileFromTheBackendReachesTheCli) {
    test_support::HttpServer backend;
    backend.route("GET", "/files/7", [](const auto&) {
        return test_support::HttpResponse{200, "text/plain", "file body", {}};
    });
    // Has to be set before the resumes, as the attachment's address is held against it.
    claude_attach::keep_backend_origin(backend.origin());
    std::optional<AgentTurnEvent> end, refused;
    run_once([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(resume_frame(1, "read this", [&](auto& r) {
            auto* file = r.add_attachments();
            file->set_url(backend.origin() + "/files/7");
            file->set_name("notes.txt");
            file->set_mime("text/plain");
        }));
        end = read_turn(peer, 1);
        peer.send(resume_frame(2, "and this", [&](auto& r) {
            auto* file = r.add_attachments();
            file->set_url("https://elsewhere.example/files/7");
            file->set_name("notes.txt");
        }));
        refused = read_turn(peer, 2);
        peer.close();
    });
    // The origin is kept outside the fixture, so it is cleared before the assertions, which may
    // leave the test early.
    claude_attach::keep_backend_origin("");
    ASSERT_TRUE(end && end->has_end()) << (end ? end->DebugString() : "none");
    // The echo shows the whole message the CLI got: the prompt, then the file's name and its text
    // in a fenced block.
    EXPECT_EQ(end->end().result(), "echo: read this\nnotes.txt:\n```\nfile body\n```");
    ASSERT_TRUE(refused && refused->has_failure());
    EXPECT_EQ(refused->failure().code(), 8);
    EXPECT_EQ(refused->failure().text(), "attachment");
}

}  // namespace
