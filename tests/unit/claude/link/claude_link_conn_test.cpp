/*
 * Runs the link's connection against a fake service and checks how it starts, what it sends and
 * with which code it ends. A test scripts the service's side, starts the connection, waits for
 * frames that show how far it has got, and then usually ends it with the link kick and awaits the
 * end code. The order matters: the hello goes out first, the welcome sets the limits and triggers
 * resending, and then the online loop reacts to kicks, heartbeats and incoming frames. Link state,
 * turn list and kicks are shared by the process, so tests that connect repeatedly reset them
 * between rounds.
 */
#include "unit/claude/link/link_fixture.hpp"

#include "claude/zephyn/zephyn_link.hpp"

using claude_proto::AgentDown;
using claude_proto::AgentUp;
using link_test::await;
using test_support::AgentPeer;
using test_support::FakeAgentService;

namespace {

using claude_link_conn::End;

class LinkConnection : public link_test::LinkFixture {};

// Builds a text event whose content rarely matters, hence the default. The frame size test passes
// an empty text and grows it afterwards.
claude_proto::AgentTurnEvent text_event(uint64_t turn_id, uint32_t seq, std::string text = "piece") {
    claude_proto::AgentTurnEvent event;
    event.set_turn_id(turn_id);
    event.set_seq(seq);
    event.mutable_text()->set_key("m:0");
    event.mutable_text()->set_text(std::move(text));
    return event;
}

// Each case scripts one way for a connection to end and names the code it must give. The same
// event can count differently by phase: a drop before the welcome is Failed, one after it is Lost.
TEST_F(LinkConnection, EndCodesOfTheUpgradeGreetingAndOnlineLoop) {
    struct Case {
        const char* name;
        // 101 lets the upgrade succeed, other codes refuse it, and 0 leaves it without an answer.
        int upgrade_status;
        FakeAgentService::Script script;
        End code;
    };
    // The returned script outlives this call, so it holds its own copy of the callback. The
    // callback is skipped if the hello never arrives.
    auto hello_then = [](std::function<void(AgentPeer&)> then) {
        return [then](AgentPeer& peer) {
            if (peer.read_until(AgentUp::kHello)) then(peer);
        };
    };
    auto welcomed_then = [&](std::function<void(AgentPeer&)> then) {
        return hello_then([then](AgentPeer& peer) {
            peer.send(FakeAgentService::welcome());
            then(peer);
        });
    };
    // Keeps reading without ever replying, so the connection has to give up by its own time limit.
    auto silent = [](AgentPeer& peer) {
        while (peer.read()) {
        }
    };
    // Bye codes 1 to 4 have an end code each, while 0 and the unknown 7 both fall back to Lost.
    std::vector<Case> cases = {
        {"401 at the upgrade", 401, silent, End::UnknownToken},
        {"404 at the upgrade", 404, silent, End::ServiceOff},
        {"500 at the upgrade", 500, silent, End::Failed},
        {"no answer to the upgrade", 0, silent, End::Failed},
        {"no welcome", 101, silent, End::Failed},
        {"dropped before the welcome", 101, hello_then([](AgentPeer& peer) { peer.drop(); }), End::Failed},
        {"bye 0 before the welcome", 101, hello_then([](AgentPeer& peer) { peer.send(FakeAgentService::bye(0)); }),
         End::Lost},
        {"bye 1 before the welcome", 101, hello_then([](AgentPeer& peer) { peer.send(FakeAgentService::bye(1)); }),
         End::Disconnected},
        {"bye 2 before the welcome", 101, hello_then([](AgentPeer& peer) { peer.send(FakeAgentService::bye(2)); }),
         End::Replaced},
        {"bye 3 before the welcome", 101, hello_then([](AgentPeer& peer) { peer.send(FakeAgentService::bye(3)); }),
         End::ServiceOff},
        {"bye 4 after the welcome", 101, welcomed_then([](AgentPeer& peer) { peer.send(FakeAgentService::bye(4)); }),
         End::Restart},
        {"bye 7 after the welcome", 101, welcomed_then([](AgentPeer& peer) { peer.send(FakeAgentService::bye(7)); }),
         End::Lost},
        {"dropped after the welcome", 101, welcomed_then([](AgentPeer& peer) { peer.drop(); }), End::Lost},
        {"closed after the welcome", 101, welcomed_then([](AgentPeer& peer) { peer.close(); }), End::Lost},
        {"half a frame, then dropped", 101, welcomed_then([](AgentPeer& peer) {
             // The length is passed explicitly because the literal contains a zero byte, where a
             // plain C string would stop.
             peer.send_raw(std::string("\x82\x7e\x01\x00partial", 11));
             peer.drop();
         }),
         End::Lost},
        {"garbage, a text and an empty message, then bye 2", 101, welcomed_then([](AgentPeer& peer) {
             // The three odd messages have to be skipped without ending the connection. Only then
             // is the bye behind them read, which turns the result into Replaced instead of Lost.
             peer.send_bytes(std::string("\xff\xff\xff\xff\x0f", 5));
             peer.send_bytes("");
             peer.send_raw(std::string("\x81\x02hi", 4));
             peer.send(FakeAgentService::bye(2));
             peer.serve();
         }),
         End::Replaced},
        {"a message past the incoming limit", 101, welcomed_then([](AgentPeer& peer) {
             // 70000 bytes are past the 65536 that the loop below sets as the incoming limit.
             peer.send_bytes(std::string(70000, '\x08'));
             peer.serve();
         }),
         End::Lost},
    };
    for (auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Cases share the process-wide link state, so each one starts from a clean record.
        link_test::reset_link_records();
        FakeAgentService service(each.script, each.upgrade_status);
        auto env = this->env();
        env.max_incoming_bytes = 65536;
        auto done = start(prep_for(service), env);
        EXPECT_EQ(await(done), each.code);
        // Both flags have to be down after any ending, including the cases that never got as far
        // as a welcome.
        EXPECT_FALSE(claude_link_state::on_the_line().load());
        EXPECT_FALSE(claude_link_state::lock_link()->online);
        service.stop();
    }
}

TEST_F(LinkConnection, UpgradeCarriesTheBearerTokenAndTheHelloComesFirst) {
    FakeAgentService service(FakeAgentService::welcoming());
    auto prep = prep_for(service);
    prep.hello.add_running(3);
    auto done = start(prep, env());
    // The first state frame shows that the welcome has been handled, so the kick reaches a
    // connection that is online and both log lines are written.
    ASSERT_TRUE(service.wait_for_count(AgentUp::kState, 1));
    claude_link::link_kick().notify();
    EXPECT_EQ(await(done), End::Kicked);

    // Comparing the whole list also proves that there was exactly one upgrade request.
    EXPECT_EQ(service.authorizations(), std::vector<std::string>{"Bearer mmd-secret"});
    auto frames = service.received();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().frame.has_hello());
    EXPECT_EQ(frames.front().frame.hello().device_id(), 7u);
    EXPECT_EQ(frames.front().frame.hello().running_size(), 1);
    EXPECT_NE(log().find("claude link: on the line"), std::string::npos);
    EXPECT_NE(log().find("claude link: off the line"), std::string::npos);
}

// No assistant's ask outlives the connection that brought it: at its end the running call is marked
// stopped (its job then sends nothing) and every other call is forgotten.
TEST_F(LinkConnection, TheAssistantsCallsEndWithTheirConnection) {
    {
        // Sets up one call in each stage: running, answered and only partly received. The block
        // releases the table's lock before the connection starts, because the sweep at its end
        // needs it.
        auto table = zephyn_link::lock_pending();
        table->clear();
        (*table)[1].running = true;
        (*table)[2].answer = "kept";
        (*table)[3].request = "half";
    }
    FakeAgentService service(FakeAgentService::welcoming());
    int ended = 0;
    auto conn = env();
    // Replaces the fixture's end hook with one that also counts, since the sweep has to run once
    // per connection.
    conn.ended = [&] {
        ++ended;
        zephyn_link::end_of_connection();
    };
    auto done = start(prep_for(service), conn);
    ASSERT_TRUE(service.wait_for_count(AgentUp::kState, 1));
    EXPECT_EQ(zephyn_link::lock_pending()->size(), 3u) << "nothing is swept while the connection lasts";
    claude_link::link_kick().notify();
    EXPECT_EQ(await(done), End::Kicked);
    EXPECT_EQ(ended, 1);
    auto table = zephyn_link::lock_pending();
    ASSERT_EQ(table->size(), 1u);
    EXPECT_TRUE(table->at(1).stopped);
    // The table is shared by the process, so the stopped call must not stay behind for other
    // tests.
    table->clear();
}

// A kick is remembered until somebody takes it, so one given before the start is not lost. The
// connection is still made, as the count of one shows, and then ends as Kicked instead of waiting
// for a second kick.
TEST_F(LinkConnection, AKickGivenBeforeTheWelcomeEndsTheConnectionAtItsFirstWait) {
    FakeAgentService service(FakeAgentService::welcoming());
    claude_link::link_kick().notify();
    auto done = start(prep_for(service), env());
    EXPECT_EQ(await(done), End::Kicked);
    EXPECT_EQ(service.connections(), 1);
}

TEST_F(LinkConnection, HeartbeatsKeepAnAnsweredConnectionAlive) {
    FakeAgentService service(FakeAgentService::welcoming(FakeAgentService::welcome(5)));
    // Turn 11 is entered as running so that the heartbeats have something to report. The first
    // beat must list exactly this id.
    claude_run::lock_turns()->turns.push_back({"s-1", std::make_shared<kick::Kick>(), 11});
    auto done = start(prep_for(service), env(std::chrono::milliseconds(10)));
    // 12 ticks of 5 s are 60 s: past the 45 s rule, so only the answers keep it up.
    ASSERT_TRUE(service.wait_for_count(AgentUp::kHeartbeat, 12));
    claude_link::link_kick().notify();
    EXPECT_EQ(await(done), End::Kicked);
    auto beats = service.received_of(AgentUp::kHeartbeat);
    ASSERT_FALSE(beats.empty());
    ASSERT_EQ(beats.front().heartbeat().running_size(), 1);
    EXPECT_EQ(beats.front().heartbeat().running(0), 11u);
}

// The service welcomes but leaves heartbeats unanswered, which is what the false below asks for.
// Liveness is judged only at a tick, so the connection can outlast its limit by nearly one period:
// with 30 s it ends at 60, not at 45.
TEST_F(LinkConnection, SilenceEndsTheConnectionAtTheFirstTickPastTheLivenessLimit) {
    struct Case {
        const char* name;
        uint32_t heartbeat_s;
        size_t fewest_beats;  // heartbeats sent before the tick that ends it
        size_t most_beats;
    };
    // 5 s: ticks at 5..40 send, the tick at 45 ends (a late tick may end it one earlier). 30 s: the tick
    // at 30 sends, the one at 60 ends (the limit is 45). 50 s: the limit is 65, so the tick at 50 sends
    // and the one at 100 ends.
    std::vector<Case> cases = {{"5 s", 5, 7, 8}, {"30 s", 30, 1, 1}, {"50 s", 50, 1, 1}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        link_test::reset_link_records();
        FakeAgentService service(FakeAgentService::welcoming(FakeAgentService::welcome(each.heartbeat_s), false));
        auto done = start(prep_for(service), env(std::chrono::milliseconds(20)));
        EXPECT_EQ(await(done), End::Lost);
        // Counting starts once the service has seen the end, so that heartbeats still on their way
        // are included.
        ASSERT_TRUE(service.wait_for_ended(1));
        size_t beats = service.received_of(AgentUp::kHeartbeat).size();
        EXPECT_GE(beats, each.fewest_beats);
        EXPECT_LE(beats, each.most_beats);
        service.stop();
    }
}

TEST_F(LinkConnection, FramesPastTheServersLimitAreLoggedAndDropped) {
    FakeAgentService service(FakeAgentService::welcoming(FakeAgentService::welcome(15, 1024)));
    // Two frames: one of exactly 1,024 bytes and one of 1,025.
    auto sized = [](size_t bytes) {
        AgentUp frame;
        *frame.mutable_turn_event() = text_event(9, 1, "");
        std::string text;
        // Adds one byte at a time until the encoded frame reaches the wanted size. A length prefix
        // grows by a byte when its content passes 127 bytes, which could skip a size, but that
        // lies far below 1024, so both targets are hit exactly. The assertions after it confirm
        // this.
        while (claude_proto::up_len(frame) < bytes) {
            text += 'x';
            frame.mutable_turn_event()->mutable_text()->set_text(text);
        }
        return frame;
    };
    AgentUp fits = sized(1024), over = sized(1025);
    ASSERT_EQ(claude_proto::up_len(fits), 1024u);
    ASSERT_EQ(claude_proto::up_len(over), 1025u);

    auto done = start(prep_for(service), env());
    ASSERT_TRUE(service.wait_for_count(AgentUp::kState, 1));
    {
        auto state = claude_link_state::lock_link();
        EXPECT_EQ(state->max_frame_bytes, 1024u);
        // The oversized frame is queued first. Once the fitting one has arrived, the loop must
        // already have dealt with the other, so its absence is a result and not a matter of
        // timing.
        state->pending.push_back(over);
        state->pending.push_back(fits);
    }
    // Frames put straight into pending wake nobody, so the loop needs this kick to look at its
    // queue. The lock has been released by then.
    claude_link_state::state_kick().notify();
    ASSERT_TRUE(service.wait_for_count(AgentUp::kTurnEvent, 1));
    claude_link::link_kick().notify();
    EXPECT_EQ(await(done), End::Kicked);
    auto events = service.received_of(AgentUp::kTurnEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(claude_proto::up_len(events.front()), 1024u);
    EXPECT_NE(log().find("claude link: a frame of 1025 bytes over the server's 1024: not sent"), std::string::npos);
}

// The marks say what the service already has. Turn 5 is marked at 2, so 3 and 4 are sent again.
// Turn 6 is marked at its last entry and turn 7 has no mark, so both leave the book. Among the
// running turns, 8 is marked and goes on, while 9 is not and is stopped.
TEST_F(LinkConnection, TheWelcomeResendsBookedEventsAfterTheResumeMarksAndStopsUnmarkedTurns) {
    // Booked while offline, so these events are only kept and none is queued yet. Whatever the
    // service receives later comes from the replay.
    for (uint32_t seq = 1; seq <= 4; ++seq) claude_link_book::book(text_event(5, seq));
    for (uint32_t seq = 1; seq <= 2; ++seq) claude_link_book::book(text_event(6, seq));
    claude_link_book::book(text_event(7, 1));
    auto stop_8 = std::make_shared<kick::Kick>(), stop_9 = std::make_shared<kick::Kick>();
    claude_run::lock_turns()->turns.push_back({"s-8", stop_8, 8});
    claude_run::lock_turns()->turns.push_back({"s-9", stop_9, 9});

    FakeAgentService service(FakeAgentService::welcoming(FakeAgentService::welcome(15, 0, {{5, 2}, {6, 2}, {8, 0}})));
    auto prep = prep_for(service);
    // Only turns named in the hello can be judged by a missing mark, so the hello has to list
    // them.
    for (uint64_t id : {5, 6, 7, 8, 9}) prep.hello.add_running(id);
    auto done = start(prep, env());
    ASSERT_TRUE(service.wait_for_count(AgentUp::kTurnEvent, 2));
    {
        auto state = claude_link_state::lock_link();
        ASSERT_EQ(state->book.size(), 1u);
        ASSERT_TRUE(state->book.contains(5));
        EXPECT_EQ(state->book.at(5).size(), 2u);
        // Replayed entries count as sent again, so a later heartbeat can mark them and its answer
        // can prune them.
        EXPECT_EQ(state->sent.at(5), 4u);
    }
    claude_link::link_kick().notify();
    EXPECT_EQ(await(done), End::Kicked);

    auto events = service.received_of(AgentUp::kTurnEvent);
    // Checked again after the end, so that a late extra event, for example from turn 6 or 7, would
    // show up.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].turn_event().seq(), 3u);
    EXPECT_EQ(events[1].turn_event().seq(), 4u);
    // Turn 9 ran, was in the hello and has no mark: stopped with reason 3; turn 8 has a mark.
    EXPECT_TRUE(stop_9->try_take());
    EXPECT_FALSE(stop_8->try_take());
    EXPECT_NE(log().find("claude turn 9 stopped: 3"), std::string::npos);
    // The book survives the end of the connection.
    EXPECT_TRUE(claude_link_state::lock_link()->book.contains(5));
}

TEST_F(LinkConnection, StatusAndStateChangesAreSentWhileOnline) {
    FakeAgentService service(FakeAgentService::welcoming());
    auto env = this->env();
    std::atomic<int> status_jobs{0};
    // Stands in for the real status lookup and counts its runs. One change of the flag must lead
    // to one lookup, however often the loop wakes.
    env.cli_status = [&] {
        ++status_jobs;
        claude_proto::AgentCliStatus status;
        status.set_found(true);
        status.set_version("2.1.0");
        return status;
    };
    auto done = start(prep_for(service), env);
    ASSERT_TRUE(service.wait_for_count(AgentUp::kState, 1));
    // The flag is set before the state change is announced, so it is already up when the loop
    // reacts.
    claude_link::cli_status_changed().store(true);
    claude_link_state::mark_state_changed();
    ASSERT_TRUE(service.wait_for_count(AgentUp::kCliStatus, 1));
    // The first state frame belongs to the welcome, so the change made here has to produce the
    // second.
    ASSERT_TRUE(service.wait_for_count(AgentUp::kState, 2));
    claude_link::link_kick().notify();
    EXPECT_EQ(await(done), End::Kicked);
    EXPECT_EQ(service.received_of(AgentUp::kCliStatus).front().cli_status().version(), "2.1.0");
    EXPECT_EQ(status_jobs.load(), 1);
    auto state = service.received_of(AgentUp::kState).front().state();
    EXPECT_EQ(state.mode(), "default");
    EXPECT_EQ(state.models_size(), 5);
}

TEST_F(LinkConnection, AnsweredHeartbeatsPruneTheBook) {
    FakeAgentService service(FakeAgentService::welcoming(FakeAgentService::welcome(5)));
    auto done = start(prep_for(service), env(std::chrono::milliseconds(10)));
    // Waits until the link is online. Events booked before that would only be kept and would not
    // be queued at once.
    ASSERT_TRUE(service.wait_for_count(AgentUp::kState, 1));
    // Booked as a running turn books them, each waking the sender; the book numbers them 1 to 3.
    claude_link_book::TurnSeq turn{21};
    for (uint32_t seq = 1; seq <= 3; ++seq) claude_link_book::book_next(turn, text_event(21, seq));
    ASSERT_TRUE(service.wait_for_count(AgentUp::kTurnEvent, 3));
    // A heartbeat after the events carries their mark; its answer drops them from the book.
    size_t beats = service.received_of(AgentUp::kHeartbeat).size();
    // Two more heartbeats are needed. The next one carries the mark of the three events, but its
    // answer may still be on the way when the service counts it. By the time another one arrives,
    // that answer has had a whole period to prune the book.
    ASSERT_TRUE(service.wait_for_count(AgentUp::kHeartbeat, beats + 2));
    claude_link::link_kick().notify();
    EXPECT_EQ(await(done), End::Kicked);
    auto state = claude_link_state::lock_link();
    EXPECT_FALSE(state->book.contains(21));
}

TEST_F(LinkConnection, NothingQueuedBeforeAnUnpairingLeavesAfterIt) {
    // The answer is queued and the unpairing's link steps run (drop what the link holds, kick it) before
    // the loop looks at its queue again; which event it looks at first is random, so several rounds.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        link_test::reset_link_records();
        FakeAgentService service([](AgentPeer& peer) {
            if (!peer.read_until(AgentUp::kHello)) return;
            peer.send(FakeAgentService::welcome());
            AgentDown ask;
            ask.mutable_sessions_ask()->set_ask_id(3);
            peer.send(ask);
            peer.serve();
        });
        auto env = this->env();
        // The original handler is copied into the capture before it is replaced, so other frames
        // still go through it. Captured by reference, the wrapper would call itself without end.
        env.dispatch = [inner = env.dispatch](AgentDown frame, claude_link_conn::SteadyTime& last_heard,
                                              claude_link_conn::LinkContext& link,
                                              claude_link_conn::WatchContext& watch) -> std::optional<End> {
            if (!frame.has_sessions_ask()) return inner(std::move(frame), last_heard, link, watch);
            AgentUp answer;
            answer.mutable_sessions_answer()->set_ask_id(frame.sessions_ask().ask_id());
            // The order is the point of the test: the answer is queued, the reset drops it, and
            // the kick ends the connection. Returning no end code leaves the ending to the kick.
            link.sender().send(answer);
            claude_link_state::reset_link_state();
            claude_link::link_kick().notify();
            return std::nullopt;
        };
        auto done = start(prep_for(service), env);
        EXPECT_EQ(await(done), End::Kicked);
        // The service's side must have finished before the absence of an answer means anything,
        // since a frame could still be in transit.
        ASSERT_TRUE(service.wait_for_ended(1, test_support::wait_limit));
        EXPECT_TRUE(service.received_of(AgentUp::kSessionsAnswer).empty());
        service.stop();
    }
}

TEST_F(LinkConnection, ACloseThatIsNeverAnsweredTakesAtMostItsTwoSeconds) {
    // The service welcomes and then never reads again, so the Close handshake never completes.
    std::promise<void> release;
    // The script is stored as a copyable function, and a plain future cannot be copied, so a
    // shared one is captured.
    auto released = release.get_future().share();
    FakeAgentService service([released](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        released.wait();
    });
    auto done = start(prep_for(service), env(std::chrono::milliseconds(50)));
    // One received frame is enough, as it is the hello, after which the script sends its welcome
    // and stops reading.
    ASSERT_TRUE(service.wait_for([](const auto& frames) { return frames.size() >= 1; }));
    claude_link::link_kick().notify();
    EXPECT_EQ(await(done), End::Kicked);
    // Released only after the connection has ended, so the peer stays unresponsive for the whole
    // close. The script can then return before the service is torn down.
    release.set_value();
}

// Checks the pure functions that turn a welcome into limits and periods, with values on both sides
// of each boundary.
TEST(LinkTimes, WelcomeLimitsAndPeriods) {
    struct Case {
        const char* name;
        std::optional<uint32_t> max_frame_bytes;
        uint32_t heartbeat_s;
        uint64_t limit;
        int64_t period;
    };
    // A frame limit counts from 1024 upwards, and anything below it gives 65536, as does 2^31,
    // which is negative when read as a signed 32-bit number. A heartbeat period counts from 5 to
    // 60 s, so 4, 61 and 0 all give 15.
    std::vector<Case> cases = {
        {"no limits", std::nullopt, 4, 65536, 15},
        {"1,023", 1023, 5, 65536, 5},
        {"1,024", 1024, 60, 1024, 60},
        {"2^31 reads negative", 0x80000000u, 61, 65536, 15},
        {"zero period", 0, 0, 65536, 15},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        claude_proto::AgentWelcome welcome;
        // Without a value the limits message is not created at all, which covers a welcome that
        // carries none.
        if (each.max_frame_bytes) welcome.mutable_limits()->set_max_frame_bytes(*each.max_frame_bytes);
        welcome.set_heartbeat_s(each.heartbeat_s);
        EXPECT_EQ(claude_link_conn::frame_limit(welcome), each.limit);
        EXPECT_EQ(claude_link_conn::heartbeat_period_s(welcome), each.period);
    }
    // The limit is the period plus 15 s but never less than 45 s. Periods of 5 and 30 therefore
    // both give 45, while 45 gives 60 and 60 gives 75.
    EXPECT_EQ(claude_link_conn::liveness_limit_s(5), 45);
    EXPECT_EQ(claude_link_conn::liveness_limit_s(30), 45);
    EXPECT_EQ(claude_link_conn::liveness_limit_s(45), 60);
    EXPECT_EQ(claude_link_conn::liveness_limit_s(60), 75);
}

}  // namespace
